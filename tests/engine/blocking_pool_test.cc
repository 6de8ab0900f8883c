/*
 * Tests a pool that runs posted jobs on threads grouped into lanes, each lane keyed by a pointer;
 * the address of a local int stands for a journal here. Gate holds jobs blocked until its promise
 * is set, so a test can keep threads busy on purpose, and eventually polls a condition so checks
 * on other threads' progress don't race. The first test shows that a lane stuck at its per-lane
 * limit still leaves threads for other lanes. The second shows that jobs of one lane start in
 * order and that jobs posted after stop_and_join never run.
 */
#include "engine/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn {
namespace {

using namespace std::chrono_literals;

// A job that blocks until released, recording that it started.
struct Gate {
  std::promise<void> open;
  // Every copy of the job waits on this one shared future, so a single set_value releases all
  // blocked jobs at once.
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> started{0};

  std::function<void()> job() {
    return [this] {
      ++started;
      opened.wait();
    };
  }
};

template <class Pred>
bool eventually(Pred pred) {
  // The ten-second bound turns a hang into a failed assertion instead of a stuck test run.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(BlockingPoolTest, AStalledLaneHoldsOnlyItsShareOfTheThreads) {
  BlockingPool pool(/*max_threads=*/3, /*per_lane=*/2);
  // Two distinct objects have two distinct addresses, so they key two lanes; their values play no
  // part.
  const int stalled_journal = 0, other_journal = 0;
  Gate stall;
  for (int i = 0; i < 3; ++i) pool.post(&stalled_journal, stall.job());
  // With per_lane 2, only two of the three stalled jobs may start, and the third stays queued.
  ASSERT_TRUE(eventually([&] { return stall.started == 2; }));
  // The third job of the stalled lane waits for its turn; another lane's job runs now.
  std::promise<bool> ran;
  pool.post(&other_journal, [&] { ran.set_value(BlockingPool::running_lane(&other_journal)); });
  auto other = ran.get_future();
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(other.get());
  EXPECT_EQ(stall.started, 2);
  // The two blocked jobs plus the one for the other lane need no more than max_threads 3.
  EXPECT_LE(pool.thread_count(), 3u);
  stall.open.set_value();
  EXPECT_TRUE(eventually([&] { return stall.started == 3; }));
  // This is false here because the test body is not running on a pool thread.
  EXPECT_FALSE(BlockingPool::running_lane(&stalled_journal));  // not on a pool thread
  EXPECT_TRUE(pool.stop_and_join());
}

TEST(BlockingPoolTest, JobsOfALaneStartInOrderAndNoneAfterStop) {
  // per_lane 1 lets only one job of the lane run at a time, so the order of pushes is the order of
  // starts.
  BlockingPool pool(4, 1);
  const int journal = 0;
  Gate first;
  std::mutex mu;
  std::vector<int> order;
  pool.post(&journal, first.job());
  for (int i = 1; i <= 3; ++i) {
    pool.post(&journal, [&, i] {
      std::lock_guard l(mu);
      order.push_back(i);
    });
  }
  ASSERT_TRUE(eventually([&] { return first.started == 1; }));
  first.open.set_value();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return order.size() == 3;
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  EXPECT_TRUE(pool.stop_and_join());
  auto dropped = std::make_shared<int>(0);
  pool.post(&journal, [dropped] { ++*dropped; });  // stopped: destroyed unrun
  EXPECT_EQ(*dropped, 0);
  // A use_count of 1 shows that the pool holds no copy of the captured pointer once the job is
  // dropped.
  EXPECT_EQ(dropped.use_count(), 1);
}

}  // namespace
}  // namespace vorn
