/*
 * Checks the lease heartbeat: the renewal interval derived from a lease, the monitor that measures
 * monotonic time since the last renewal, and `renew_lease`, which extends a lease only while it
 * still names the holder and logs each failure. Threaded tests spawn heartbeats and see renewals
 * land in a real SQLite journal, driven by a manual clock so that expiry times can be predicted.
 * `StallableJournal` holds renewals back to show that one journal's stalled store delays only its
 * own flows, with each journal renewed on a thread of its own. Dropping the last handle for a
 * journal ends that journal's thread.
 */
#include "flow/heartbeat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/eventually.h"
#include "flow_test_util.h"
#include "forwarding_journal.h"

namespace vorn::flow::testing {
namespace {

using ::vorn::testing::eventually;

// Halving rounds down and is raised to at least 1 ms, so leases of 0 to 3 ms all give 1; the
// largest lease is capped at 86'400'000 ms instead of half its value.
TEST(HeartbeatIntervalTest, IsHalfTheLeaseAtLeastOneMillisecond) {
  struct Case {
    std::uint64_t lease, interval;
  };
  for (const Case& c : std::vector<Case>{{0, 1},
                                         {1, 1},
                                         {2, 1},
                                         {3, 1},
                                         {30'000, 15'000},
                                         {std::numeric_limits<std::uint64_t>::max(), 86'400'000}}) {
    EXPECT_EQ(heartbeat_interval_ms(c.lease), c.interval) << c.lease;
  }
}

TEST(LeaseHeartbeatMonitorTest, MeasuresMonotonicTimeSinceTheLastRenewal) {
  auto clock = std::make_shared<ManualClock>();
  LeaseHeartbeatMonitor monitor(clock);
  EXPECT_EQ(monitor.ms_since_renewal(), 0u);
  clock->advance_monotonic(250);
  EXPECT_EQ(monitor.ms_since_renewal(), 250u);
  // Moving the wall clock by a million ms leaves the reading at 250, so only the monotonic reading
  // counts.
  clock->advance_wall(1'000'000);  // the wall clock is not what it measures
  EXPECT_EQ(monitor.ms_since_renewal(), 250u);
  monitor.mark_renewed();
  EXPECT_EQ(monitor.ms_since_renewal(), 0u);
  clock->advance_monotonic(7);
  EXPECT_EQ(monitor.ms_since_renewal(), 7u);
}

// A real journal whose lease renewals wait while it is stalled, as on a database frozen
// or locked by another connection; every other operation passes straight through.
class StallableJournal final : public ForwardingJournal {
 public:
  using ForwardingJournal::ForwardingJournal;

  void stall() {
    std::lock_guard lock(mu_);
    stalled_ = true;
  }
  void resume() {
    {
      std::lock_guard lock(mu_);
      stalled_ = false;
    }
    cv_.notify_all();
  }
  // Waits up to ten seconds for a renewal to be held by the stall.
  bool renewal_stalled() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ > 0; });
  }
  // Waits up to ten seconds for `n` renewals to have completed.
  bool renewed(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return renewals_ >= n; });
  }

  Result<std::vector<journal::FlowId>, journal::Error> renew_leases(
      const journal::ProcessId& holder, std::uint64_t ttl_ms,
      const std::vector<journal::FlowId>& flow_ids) override {
    {
      // The lock is released while waiting, which lets stall(), resume() and the waiting helpers
      // run; `held_` counts the renewals now stopped at this point.
      std::unique_lock lock(mu_);
      ++held_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !stalled_; });
      --held_;
    }
    // The real renewal runs outside the lock, so a slow store does not block stall() or resume().
    auto renewed = inner_->renew_leases(holder, ttl_ms, flow_ids);
    {
      std::lock_guard lock(mu_);
      ++renewals_;
    }
    cv_.notify_all();
    return renewed;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stalled_ = false;
  int held_ = 0;
  int renewals_ = 0;
};

class HeartbeatTest : public FlowTest {
 protected:
  HeartbeatTest() {
    // Each test starts with one running flow at `kFlowId` in the real journal.
    EXPECT_TRUE(journal_->begin_flow({kFlowId, "py:app:main", "a1", std::nullopt}).ok());
  }
};

// A renewal never takes a flow: only a lease that still names the holder is renewed,
// lapsed or not.
TEST_F(HeartbeatTest, RenewalMarksTheMonitorOnlyWhenTheLeaseIsHeld) {
  enum class Setup { kOwnLease, kOwnLapsedLease, kFree, kOtherHoldersLapsedLease, kCompleted };
  struct Case {
    Setup setup;
    bool renewed;
  };
  for (const Case& c : std::vector<Case>{{Setup::kOwnLease, true},
                                         {Setup::kOwnLapsedLease, true},
                                         {Setup::kFree, false},
                                         {Setup::kOtherHoldersLapsedLease, false},
                                         {Setup::kCompleted, false}}) {
    SCOPED_TRACE(static_cast<int>(c.setup));
    // The cases share one row, so each starts by setting it back to running before building its
    // own lease.
    ASSERT_TRUE(journal_->complete_flow(kFlowId, journal::FlowStatus::kRunning));
    if (c.setup == Setup::kOwnLease) {
      ASSERT_TRUE(*journal_->acquire_lease(kFlowId, "pid-1", 10));
    }
    if (c.setup == Setup::kOwnLapsedLease || c.setup == Setup::kOtherHoldersLapsedLease) {
      ASSERT_TRUE(*journal_->acquire_lease(
          kFlowId, c.setup == Setup::kOwnLapsedLease ? "pid-1" : "pid-2", 10));
      // 11 ms past a 10 ms lease, so the lease is lapsed while still naming its holder.
      clock_->advance_wall(11);
    }
    if (c.setup == Setup::kCompleted) {
      // Completed is final, so this case runs last on the shared row.
      ASSERT_TRUE(*journal_->acquire_lease(kFlowId, "pid-1", 10));
      ASSERT_TRUE(journal_->complete_flow(kFlowId, journal::FlowStatus::kCompleted));
    }
    const journal::FlowDescriptor before = flow_row();

    LeaseHeartbeatMonitor monitor(clock_);
    // The monitor starts at 0; after 100 ms a renewal brings it back to 0, and a refusal leaves it
    // at 100.
    clock_->advance_monotonic(100);
    EXPECT_EQ(renew_lease(*journal_, kFlowId, "pid-1", kLease, monitor), c.renewed);
    EXPECT_EQ(monitor.ms_since_renewal(), c.renewed ? 0u : 100u);
    if (c.renewed) {
      EXPECT_EQ(flow_row().lease_holder, "pid-1");
      // A renewal sets the expiry from the current wall reading plus the full lease, whatever the
      // old expiry was.
      EXPECT_EQ(flow_row().lease_expires, clock_->wall_ms() + static_cast<std::int64_t>(kLease));
    } else {
      // A refused renewal must leave every column of the row as it was, not just the holder.
      EXPECT_EQ(flow_row(), before);
    }
  }
}

TEST_F(HeartbeatTest, FailedRenewalsAreLoggedAndLeaveTheMonitorAlone) {
  LogCapture logs;
  // Another holder owns a live lease, so the renewal by "pid-1" is refused and logged as a lost
  // lease.
  ASSERT_TRUE(*journal_->acquire_lease(kFlowId, "pid-2", kLease));
  LeaseHeartbeatMonitor monitor(clock_);
  clock_->advance_monotonic(100);
  EXPECT_FALSE(renew_lease(*journal_, kFlowId, "pid-1", kLease, monitor));
  auto lost = logs.with_message("lease heartbeat: lease lost to another holder");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].level, log::Level::kWarn);
  EXPECT_EQ(lost[0].fields, (std::map<std::string, std::string>{{"flow", kFlowId}}));

  // Dropping the tables makes the next renewal fail inside the store, which is logged differently
  // from a lost lease.
  exec("DROP TABLE steps; DROP TABLE outbox; DROP TABLE flows");
  EXPECT_FALSE(renew_lease(*journal_, kFlowId, "pid-1", kLease, monitor));
  auto failed = logs.with_message("lease heartbeat renewal failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::kWarn);
  EXPECT_EQ(failed[0].fields["flow"], kFlowId);
  EXPECT_TRUE(failed[0].fields["error"].starts_with("journal storage error: "))
      << failed[0].fields["error"];
  // Neither a lost lease nor a storage failure marks the monitor, so it still reads the 100 ms
  // from before.
  EXPECT_EQ(monitor.ms_since_renewal(), 100u);
}

TEST_F(HeartbeatTest, ThreadRenewsTheLeaseEveryIntervalUntilDropped) {
  // A 2 ms lease gives a 1 ms interval, so the thread renews at once in real time.
  ASSERT_TRUE(*journal_->acquire_lease(kFlowId, "pid-1", 2));
  auto monitor = std::make_shared<LeaseHeartbeatMonitor>(clock_);
  clock_->advance_monotonic(500);
  // Moving the wall clock makes the renewed expiry differ from the first one: kT0 + 1'000 + 2.
  clock_->advance_wall(1'000);
  auto heartbeat = spawn_heartbeat(journal_, kFlowId, "pid-1", 2, monitor);
  ASSERT_NE(heartbeat, nullptr);
  EXPECT_EQ(heartbeat_threads(), 1);

  // The interval is 1 ms of real time; wait for the renewal the thread will make.
  const std::int64_t renewed_until = kT0 + 1'000 + 2;
  // Polls for about ten seconds at most, stopping once the row and the monitor both show the
  // renewal.
  for (int i = 0; i < 10'000; ++i) {
    if (flow_row().lease_expires == renewed_until && monitor->ms_since_renewal() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(flow_row().lease_expires, renewed_until);
  EXPECT_EQ(monitor->ms_since_renewal(), 0u);

  heartbeat.reset();
  EXPECT_EQ(scheduled_heartbeats(), 0u);
}

TEST_F(HeartbeatTest, AStalledJournalDelaysOnlyTheRenewalsOfItsOwnFlows) {
  // A second journal in its own file with a flow of the same id, so the two heartbeats differ only
  // in their journal.
  auto other = journal::SqliteJournal::open(dir_.path() / "other.db", clock_);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE((*other)->begin_flow({kFlowId, "py:app:main", "a1", std::nullopt}).ok());
  auto stalled = std::make_shared<StallableJournal>(journal_);
  auto healthy = std::make_shared<StallableJournal>(std::move(other).value());
  // Leases of 2 ms: both flows are renewed every millisecond.
  stalled->stall();
  auto stuck = spawn_heartbeat(stalled, kFlowId, "pid-1", 2,
                               std::make_shared<LeaseHeartbeatMonitor>(clock_));
  // Declared after `stuck` and before `live`, so on an early exit `live` goes first, then the
  // stall is lifted, then `stuck` is dropped without waiting forever.
  struct Resume {
    StallableJournal& journal;
    ~Resume() { journal.resume(); }  // before the handles go: dropping one waits its renewal
  } resume{*stalled};
  ASSERT_NE(stuck, nullptr);
  ASSERT_TRUE(stalled->renewal_stalled());

  auto monitor = std::make_shared<LeaseHeartbeatMonitor>(clock_);
  clock_->advance_monotonic(500);
  ASSERT_TRUE(*healthy->acquire_lease(kFlowId, "pid-1", 2));
  auto live = spawn_heartbeat(healthy, kFlowId, "pid-1", 2, monitor);
  ASSERT_NE(live, nullptr);
  // The healthy journal's renewals go on, on a thread of their own.
  EXPECT_TRUE(healthy->renewed(3));
  EXPECT_EQ(monitor->ms_since_renewal(), 0u);
  EXPECT_EQ(heartbeat_threads(), 2);

  // Each journal's thread ends with its last flow.
  live.reset();
  EXPECT_EQ(flow::scheduled_heartbeats(healthy), 0u);
  EXPECT_TRUE(eventually([] { return heartbeat_threads() == 1; }));
  // Resumed before the drop, because dropping the handle waits for its held renewal to finish.
  stalled->resume();
  stuck.reset();
  EXPECT_EQ(scheduled_heartbeats(), 0u);
  EXPECT_TRUE(eventually([] { return heartbeat_threads() == 0; }));
}

TEST_F(HeartbeatTest, OneThreadRenewsTheLeasesOfEveryOpenFlow) {
  std::vector<std::unique_ptr<HeartbeatHandle>> heartbeats;
  for (int i = 0; i < 100; ++i) {
    const std::string flow_id = "py:app:main#" + std::to_string(i) + "#";
    ASSERT_TRUE(
        journal_->begin_flow({flow_id, "py:app:main", std::to_string(i), std::nullopt}).ok());
    // Monitors made without a clock; this test only counts threads and scheduled flows, so their
    // readings are never checked.
    heartbeats.push_back(spawn_heartbeat(journal_, flow_id, "pid-1", kLease,
                                         std::make_shared<LeaseHeartbeatMonitor>()));
    ASSERT_NE(heartbeats.back(), nullptr);
  }
  EXPECT_EQ(heartbeat_threads(), 1);
  EXPECT_EQ(scheduled_heartbeats(), 100u);
  // Dropping all hundred handles unschedules each flow; the thread ends only once the last one is
  // gone.
  heartbeats.clear();
  EXPECT_EQ(scheduled_heartbeats(), 0u);
  EXPECT_TRUE(eventually([] { return heartbeat_threads() == 0; }));  // joined with the last
}

}  // namespace
}  // namespace vorn::flow::testing
