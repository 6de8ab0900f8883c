#include "runtime/blocking_pool.h"
#include "../support/eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn {
namespace {

using ::vorn::testing::eventually;

using namespace std::chrono_literals;

// A job that blocks until released, recording that it started. Declared before the pool,
// with its Release after it, so that a failed assertion never leaves a job blocked while
// the pool joins its threads.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> started{0};
  std::once_flag once;

  void release() {
    std::call_once(once, [&] { open.set_value(); });
  }

  std::function<void()> job() {
    return [this] {
      ++started;
      opened.wait();
    };
  }
};

struct Release {
  Gate& gate;
  ~Release() { gate.release(); }
};

TEST(BlockingPoolTest, AStalledLaneHoldsOnlyItsShareOfTheThreads) {
  const int stalled_journal = 0, other_journal = 0;
  Gate stall;
  std::promise<bool> ran;
  BlockingPool pool(/*max_threads=*/3, /*per_lane=*/2);
  Release release_stall{stall};
  for (int i = 0; i < 3; ++i) pool.post(&stalled_journal, stall.job());
  ASSERT_TRUE(eventually([&] { return stall.started == 2; }));
  // The third job of the stalled lane waits for its turn; another lane's job runs now.
  pool.post(&other_journal, [&] { ran.set_value(BlockingPool::running_lane(&other_journal)); });
  auto other = ran.get_future();
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(other.get());
  EXPECT_EQ(stall.started, 2);
  EXPECT_LE(pool.thread_count(), 3u);
  stall.release();
  EXPECT_TRUE(eventually([&] { return stall.started == 3; }));
  EXPECT_FALSE(BlockingPool::running_lane(&stalled_journal));  // not on a pool thread
  EXPECT_TRUE(pool.stop_and_join());
}

// However many journals stall, each holding its share of the threads, the jobs of a
// healthy one still run; the threads added for that go once they find nothing to do.
TEST(BlockingPoolTest, AnyNumberOfStalledLanesLeaveOthersRunning) {
  constexpr std::size_t kMaxThreads = 4, kPerLane = 2, kQuickJobs = 8;
  for (std::size_t stalled_lanes : {1u, 2u, 3u, 5u}) {
    SCOPED_TRACE(std::to_string(stalled_lanes) + " stalled lanes");
    std::vector<int> stalled_journals(stalled_lanes);
    const int healthy_journal = 0;
    Gate stall;
    std::atomic<std::size_t> quick{0};
    BlockingPool pool(kMaxThreads, kPerLane);
    Release release_stall{stall};
    for (const int& journal : stalled_journals) {
      for (std::size_t i = 0; i <= kPerLane; ++i) pool.post(&journal, stall.job());
    }
    // The stalled lanes hold every thread there is, and one more of each lane left over.
    const std::size_t held =
        std::min(stalled_lanes * kPerLane, std::max(kMaxThreads, stalled_lanes));
    ASSERT_TRUE(eventually([&] { return stall.started >= static_cast<int>(held); }));
    for (std::size_t i = 0; i < kQuickJobs; ++i) {
      pool.post(&healthy_journal, [&] { ++quick; });
    }
    EXPECT_TRUE(eventually([&] { return quick == kQuickJobs; }));
    EXPECT_LE(pool.thread_count(), kMaxThreads + stalled_lanes + 1);
    stall.release();
    EXPECT_TRUE(eventually(
        [&] { return stall.started == static_cast<int>(stalled_lanes * (kPerLane + 1)); }));
    EXPECT_TRUE(eventually([&] { return pool.thread_count() <= kMaxThreads; }));
    EXPECT_TRUE(pool.stop_and_join());
  }
}

TEST(BlockingPoolTest, JobsOfALaneStartInOrderAndNoneAfterStop) {
  const int journal = 0;
  Gate first;
  std::mutex mu;
  std::vector<int> order;
  BlockingPool pool(4, 1);
  Release release_first{first};
  pool.post(&journal, first.job());
  for (int i = 1; i <= 3; ++i) {
    pool.post(&journal, [&, i] {
      std::lock_guard l(mu);
      order.push_back(i);
    });
  }
  ASSERT_TRUE(eventually([&] { return first.started == 1; }));
  first.release();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return order.size() == 3;
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  EXPECT_TRUE(pool.stop_and_join());
  auto dropped = std::make_shared<int>(0);
  pool.post(&journal, [dropped] { ++*dropped; });  // stopped: destroyed unrun
  EXPECT_EQ(*dropped, 0);
  EXPECT_EQ(dropped.use_count(), 1);
}

}  // namespace
}  // namespace vorn
