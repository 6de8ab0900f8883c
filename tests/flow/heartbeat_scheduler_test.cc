/*
 * Checks the heartbeat scheduler: several periodic tasks share one named worker thread, each run
 * at its own interval, and a task can be cancelled from outside, cancel itself, schedule new
 * tasks, or even destroy the scheduler. Promises and shared futures hand control between the test
 * thread and the worker so that each step happens in a known order. `threads_named` reads the
 * process's thread names to show when the worker thread exists and when it has ended. `eventually`
 * polls a condition, so the tests wait for real time to pass rather than for a fixed count of
 * ticks.
 */
#include "flow/heartbeat_scheduler.h"
#include "../support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vorn::flow {
namespace {

using ::vorn::testing::eventually;

using std::chrono::milliseconds;

// The threads of this process named `name`.
int threads_named(const std::string& name) {
  // Reads each thread's name from its comm file under /proc, so this only works on Linux; the
  // kernel cuts names to 15 characters, and the names used in these tests are shorter than that.
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string seen;
    std::getline(comm, seen);
    if (seen == name) ++count;
  }
  return count;
}

// In each test the scheduler is declared after what its tasks touch: it is destroyed (its
// thread joined) first.
TEST(HeartbeatSchedulerTest, RunsEachTaskAtItsOwnIntervalOnOneThread) {
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> fast{0}, other{0}, slow{0};
  HeartbeatScheduler scheduler("test-heartbeat");
  // Each counter lambda captures `n` and the set by reference; the atomics and the mutex are
  // declared before the scheduler, so they outlive the thread that runs the tasks.
  auto count = [&](std::atomic<int>& n) {
    return [&] {
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      ++n;
    };
  };
  ASSERT_NE(scheduler.schedule(milliseconds(1), count(fast)), 0u);
  ASSERT_NE(scheduler.schedule(milliseconds(2), count(other)), 0u);
  // An hour-long interval is used so this task never comes due during the test, which shows that a
  // task is not run when it is scheduled.
  ASSERT_NE(scheduler.schedule(std::chrono::hours(1), count(slow)), 0u);
  EXPECT_EQ(scheduler.scheduled(), 3u);
  EXPECT_TRUE(eventually([&] { return fast >= 5 && other >= 5; }));
  EXPECT_EQ(slow, 0);
  std::lock_guard lock(mu);
  // Every run of the three tasks was recorded on one thread, and that thread is not the test's
  // own, so the work happened on the scheduler's worker.
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(HeartbeatSchedulerTest, CancelFromAnotherThreadWaitsForTheRunInProgress) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  std::atomic<bool> ended{false};
  HeartbeatScheduler scheduler("test-heartbeat");
  const auto id = scheduler.schedule(milliseconds(1), [&, released] {
    if (++runs == 1) {
      entered.set_value();
      released.wait();
      // The pause after the release gives the canceller time to be inside cancel() while this run
      // is still going, so returning early would show up as `ended` still being false.
      std::this_thread::sleep_for(milliseconds(20));
      ended = true;
    }
  });
  entered.get_future().wait();
  std::thread canceller([&] {
    scheduler.cancel(id);
    EXPECT_TRUE(ended);  // returned only after the run in progress
  });
  release.set_value();
  canceller.join();
  EXPECT_EQ(scheduler.scheduled(), 0u);
  // Once cancel() has returned, no later run may start; a second look after 20 ms must see the
  // same count.
  const int seen = runs;
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(runs, seen);
}

TEST(HeartbeatSchedulerTest, ATaskMayCancelItselfAndScheduleOthers) {
  std::atomic<int> self_runs{0}, successor_runs{0};
  // Atomic because the test thread writes it after schedule() returns while the worker reads it;
  // the `ready` wait below keeps the first run from reading it before it is set.
  std::atomic<HeartbeatScheduler::Id> self{0};
  std::promise<void> scheduled;
  std::shared_future<void> ready = scheduled.get_future().share();
  HeartbeatScheduler scheduler("test-heartbeat");
  self = scheduler.schedule(milliseconds(1), [&, ready] {
    ready.wait();
    ++self_runs;
    // A cancel from inside the task's own run cannot wait for that run to end, since it is that
    // run, so it returns and the scheduler does not start the task again.
    scheduler.cancel(self);  // returns at once: this run is the last
    scheduler.schedule(milliseconds(1), [&] { ++successor_runs; });
  });
  scheduled.set_value();
  EXPECT_TRUE(eventually([&] { return successor_runs >= 3; }));
  EXPECT_EQ(self_runs, 1);
  EXPECT_EQ(scheduler.scheduled(), 1u);
}

TEST(HeartbeatSchedulerTest, ATaskMayDestroyItsScheduler) {
  // The last owner of a journal's scheduler may let go from a renewal (a logging handler
  // that closes the flow): the thread cannot join itself, so it ends by itself.
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  std::promise<void> scheduled, destroyed;
  std::shared_future<void> ready = scheduled.get_future().share();
  auto scheduler = std::make_unique<HeartbeatScheduler>("test-self-end");
  // The hour-long task owns `owned`, so `watch` expiring proves that this waiting task was
  // destroyed along with the scheduler.
  ASSERT_NE(scheduler->schedule(std::chrono::hours(1), [owned = std::move(owned)] {}), 0u);
  ASSERT_NE(scheduler->schedule(milliseconds(1),
                                [&, ready] {
                                  ready.wait();
                                  // Destroys the scheduler from its own worker thread; the worker
                                  // then ends by itself, which is why the thread count is polled
                                  // afterwards rather than checked at once.
                                  scheduler.reset();
                                  destroyed.set_value();
                                }),
            0u);
  EXPECT_EQ(threads_named("test-self-end"), 1);
  scheduled.set_value();
  destroyed.get_future().wait();
  EXPECT_TRUE(watch.expired());  // the waiting task was dropped with the scheduler
  EXPECT_TRUE(eventually([] { return threads_named("test-self-end") == 0; }));
}

TEST(HeartbeatSchedulerTest, DestructionDropsWaitingTasksAtOnce) {
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  const auto start = std::chrono::steady_clock::now();
  {
    HeartbeatScheduler scheduler("test-heartbeat");
    // The hour-long wait must not hold up destruction: the 10 s bound below fails if the
    // destructor waits for this task to come due.
    ASSERT_NE(scheduler.schedule(std::chrono::hours(1), [owned = std::move(owned)] {}), 0u);
    scheduler.cancel(12345);  // unknown: ignored
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace vorn::flow
