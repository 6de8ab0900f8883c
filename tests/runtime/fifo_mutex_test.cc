/*
 * Tests FifoMutex, a mutex that mixes two kinds of waiter in one queue: blocking threads that call
 * lock, and asynchronous waiters that call lock_or_enqueue and are told through granted(). Each
 * test builds a queue in a known order, then unlocks step by step. It checks who gets the mutex
 * next, that withdrawn or abandoned waiters are skipped, and that the mutex is free at the end.
 * The test thread waits on eventually for other threads to reach the queue before it acts.
 */
#include "runtime/fifo_mutex.h"
#include "../support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vorn {
namespace {

using ::vorn::testing::eventually;

// An asynchronous waiter that records when it is granted, into a shared log.
struct LoggingWaiter final : FifoMutex::Waiter {
  LoggingWaiter(std::string name, std::vector<std::string>* log, std::mutex* log_mu)
      : name(std::move(name)), log(log), log_mu(log_mu) {}
  // This may run on whichever thread unlocks, not only the test's, so the shared log is locked.
  void granted() override {
    std::lock_guard l(*log_mu);
    log->push_back(name);
  }
  std::string name;
  std::vector<std::string>* log;
  std::mutex* log_mu;
};

TEST(FifoMutexTest, ThreadsAndAsynchronousWaitersAreGrantedInRequestOrder) {
  FifoMutex m;
  std::mutex log_mu;
  std::vector<std::string> log;
  m.lock();
  EXPECT_TRUE(m.held_by_this_thread());
  EXPECT_FALSE(m.held_asynchronously());

  LoggingWaiter a("async-1", &log, &log_mu);
  // False means the waiter was queued, not granted; it takes the mutex later through granted().
  ASSERT_FALSE(m.lock_or_enqueue(a));
  std::thread t([&] {
    m.lock();
    {
      std::lock_guard l(log_mu);
      log.push_back("thread");
    }
    EXPECT_TRUE(m.held_by_this_thread());
    m.unlock();
  });
  // Wait until the thread is queued behind async-1, so async-2 is surely third; without this the
  // thread and async-2 race for their places.
  ASSERT_TRUE(eventually([&] { return m.queue_length() == 2; }));
  LoggingWaiter b("async-2", &log, &log_mu);
  ASSERT_FALSE(m.lock_or_enqueue(b));

  m.unlock();  // to async-1
  // A grant to an asynchronous waiter leaves no owning thread; any thread may then unlock on its
  // behalf, as the test does here.
  EXPECT_FALSE(m.held_by_this_thread());
  EXPECT_TRUE(m.held_asynchronously());
  m.unlock();  // async-1 done: to the thread, which then hands over to async-2
  t.join();
  // The thread's own unlock granted it to async-2, so it is still held.
  EXPECT_TRUE(m.held_asynchronously());
  m.unlock();  // async-2 done
  EXPECT_TRUE(m.try_lock());
  m.unlock();
  EXPECT_EQ(log, (std::vector<std::string>{"async-1", "thread", "async-2"}));
}

TEST(FifoMutexTest, WithdrawnWaitersAreSkippedAndGrantedOnesCannotWithdraw) {
  FifoMutex m;
  std::mutex log_mu;
  std::vector<std::string> log;
  LoggingWaiter first("first", &log, &log_mu), second("second", &log, &log_mu),
      third("third", &log, &log_mu);
  ASSERT_TRUE(m.lock_or_enqueue(first));  // free: owned at once, granted() not called
  ASSERT_FALSE(m.lock_or_enqueue(second));
  ASSERT_FALSE(m.lock_or_enqueue(third));
  // Withdrawal succeeds only while the waiter is still queued; a second try finds it gone.
  EXPECT_TRUE(m.withdraw(second));
  EXPECT_FALSE(m.withdraw(second));
  // Skips the withdrawn second and grants third, so only third is logged.
  m.unlock();
  EXPECT_FALSE(m.withdraw(third));  // already granted: its owner must unlock
  m.unlock();
  EXPECT_TRUE(m.try_lock());
  m.unlock();
  EXPECT_EQ(log, std::vector<std::string>{"third"});
}

TEST(FifoMutexTest, ManyThreadsNeverOverlap) {
  FifoMutex m;
  int inside = 0, max_inside = 0, total = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 2000; ++j) {
        m.lock();
        // The counters are plain ints, changed only inside the lock; max_inside above 1 would mean
        // two threads were inside at once.
        FifoMutexGuard g(&m);
        max_inside = std::max(max_inside, ++inside);
        ++total;
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(total, 8000);
}

TEST(FifoMutexTest, AWaitEndedByItsCheckLeavesTheQueueAndAGrantIsHandedOn) {
  struct Stop {};
  FifoMutex m;
  m.lock();
  std::atomic<int> checks{0};
  std::atomic<bool> stopped{false};
  std::thread waiter([&] {
    try {
      // The check runs about every millisecond while waiting; here it throws on its third run.
      m.lock_checking(
          [&] {
            if (++checks == 3) throw Stop{};
          },
          std::chrono::milliseconds(1));
    } catch (const Stop&) {
      stopped = true;
    }
  });
  waiter.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(m.queue_length(), 0u);
  m.unlock();
  EXPECT_TRUE(m.try_lock());  // nobody was left holding it
  m.unlock();

  // A check that throws after the mutex was granted hands it on instead of keeping it.
  m.lock();
  std::atomic<bool> release{false};
  std::thread late([&] {
    try {
      m.lock_checking(
          [&] {
            // The first check only sets the flag that lets the test unlock; every later check
            // throws, whether or not the grant has come.
            if (release) throw Stop{};
            release = true;
          },
          std::chrono::milliseconds(1));
      m.unlock();
    } catch (const Stop&) {
    }
  });
  ASSERT_TRUE(eventually([&] { return release.load(); }));
  m.unlock();
  late.join();
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

}  // namespace
}  // namespace vorn
