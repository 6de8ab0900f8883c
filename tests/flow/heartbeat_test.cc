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

namespace vorn::flow::testing {
namespace {

using ::vorn::testing::eventually;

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
  FakeMonotonic monotonic;
  LeaseHeartbeatMonitor monitor(monotonic.now_fn());
  EXPECT_EQ(monitor.ms_since_renewal(), 0u);
  monotonic.advance(250);
  EXPECT_EQ(monitor.ms_since_renewal(), 250u);
  monitor.mark_renewed();
  EXPECT_EQ(monitor.ms_since_renewal(), 0u);
  monotonic.advance(7);
  EXPECT_EQ(monitor.ms_since_renewal(), 7u);
}

// A real journal whose lease renewals wait while it is stalled, as on a database frozen
// or locked by another connection; every other operation passes straight through.
class StallableJournal final : public journal::Journal {
 public:
  explicit StallableJournal(std::shared_ptr<journal::Journal> inner) : inner_(std::move(inner)) {}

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

  Result<bool, journal::Error> acquire_lease(const journal::FlowId& flow_id,
                                             const journal::ProcessId& holder,
                                             std::uint64_t ttl_ms) override {
    {
      std::unique_lock lock(mu_);
      ++held_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !stalled_; });
      --held_;
    }
    auto acquired = inner_->acquire_lease(flow_id, holder, ttl_ms);
    {
      std::lock_guard lock(mu_);
      ++renewals_;
    }
    cv_.notify_all();
    return acquired;
  }

  Result<journal::FlowId, journal::Error> begin_flow(const journal::NewFlow& flow) override {
    return inner_->begin_flow(flow);
  }
  Status<journal::Error> record_step(const journal::FlowId& flow_id, std::uint64_t seq,
                                     const journal::StepKey& step_key,
                                     const journal::StepOutcome& outcome) override {
    return inner_->record_step(flow_id, seq, step_key, outcome);
  }
  Result<bool, journal::Error> record_step_as(const journal::ProcessId& holder,
                                              const journal::FlowId& flow_id, std::uint64_t seq,
                                              const journal::StepKey& step_key,
                                              const journal::StepOutcome& outcome) override {
    return inner_->record_step_as(holder, flow_id, seq, step_key, outcome);
  }
  Result<std::optional<journal::StepOutcome>, journal::Error> lookup_step(
      const journal::FlowId& flow_id, std::uint64_t seq,
      const journal::StepKey& step_key) override {
    return inner_->lookup_step(flow_id, seq, step_key);
  }
  Result<std::optional<journal::KeyedStep>, journal::Error> step_at(const journal::FlowId& flow_id,
                                                                    std::uint64_t seq) override {
    return inner_->step_at(flow_id, seq);
  }
  Result<std::vector<journal::SeqStep>, journal::Error> steps_after(const journal::FlowId& flow_id,
                                                                    std::uint64_t after_seq,
                                                                    std::uint32_t limit) override {
    return inner_->steps_after(flow_id, after_seq, limit);
  }
  Result<std::optional<journal::FlowDescriptor>, journal::Error> get_flow(
      const journal::FlowId& flow_id) override {
    return inner_->get_flow(flow_id);
  }
  Result<std::optional<std::uint64_t>, journal::Error> last_seq(
      const journal::FlowId& flow_id) override {
    return inner_->last_seq(flow_id);
  }
  Status<journal::Error> complete_flow(const journal::FlowId& flow_id,
                                       journal::FlowStatus status) override {
    return inner_->complete_flow(flow_id, status);
  }
  Result<bool, journal::Error> complete_flow_as(const journal::ProcessId& holder,
                                                const journal::FlowId& flow_id,
                                                journal::FlowStatus status) override {
    return inner_->complete_flow_as(holder, flow_id, status);
  }
  Result<std::vector<journal::FlowDescriptor>, journal::Error> incomplete_flows(
      bool expired) override {
    return inner_->incomplete_flows(expired);
  }
  Status<journal::Error> put_cache(const journal::CacheKey& key, const journal::Bytes& value,
                                   std::uint64_t ttl_ms) override {
    return inner_->put_cache(key, value, ttl_ms);
  }
  Result<std::optional<journal::Bytes>, journal::Error> get_cache(
      const journal::CacheKey& key) override {
    return inner_->get_cache(key);
  }
  Result<std::vector<journal::FlowDescriptor>, journal::Error> flows_by_entrypoint(
      std::string_view entrypoint) override {
    return inner_->flows_by_entrypoint(entrypoint);
  }
  Result<std::vector<journal::KeyedStep>, journal::Error> steps_for_flow(
      const journal::FlowId& flow_id) override {
    return inner_->steps_for_flow(flow_id);
  }

 private:
  const std::shared_ptr<journal::Journal> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stalled_ = false;
  int held_ = 0;
  int renewals_ = 0;
};

class HeartbeatTest : public FlowTest {
 protected:
  HeartbeatTest() {
    EXPECT_TRUE(journal_->begin_flow({kFlowId, "py:app:main", "a1", std::nullopt}).ok());
  }
};

TEST_F(HeartbeatTest, RenewalMarksTheMonitorOnlyWhenTheLeaseIsHeld) {
  enum class Setup { kFree, kOwnLease, kOtherHoldersLiveLease, kCompleted };
  struct Case {
    Setup setup;
    bool renewed;
  };
  for (const Case& c : std::vector<Case>{{Setup::kFree, true},
                                         {Setup::kOwnLease, true},
                                         {Setup::kOtherHoldersLiveLease, false},
                                         {Setup::kCompleted, false}}) {
    SCOPED_TRACE(static_cast<int>(c.setup));
    ASSERT_TRUE(journal_->complete_flow(kFlowId, journal::FlowStatus::kRunning));
    if (c.setup == Setup::kOwnLease) {
      ASSERT_TRUE(*journal_->acquire_lease(kFlowId, "pid-1", 10));
    }
    if (c.setup == Setup::kOtherHoldersLiveLease) {
      ASSERT_TRUE(*journal_->acquire_lease(kFlowId, "pid-2", kLease));
    }
    if (c.setup == Setup::kCompleted) {
      // Completed is final, so this case runs last on the shared row.
      ASSERT_TRUE(journal_->complete_flow(kFlowId, journal::FlowStatus::kCompleted));
    }
    const journal::FlowDescriptor before = flow_row();

    LeaseHeartbeatMonitor monitor(monotonic_.now_fn());
    monotonic_.advance(100);
    EXPECT_EQ(renew_lease(*journal_, kFlowId, "pid-1", kLease, monitor), c.renewed);
    EXPECT_EQ(monitor.ms_since_renewal(), c.renewed ? 0u : 100u);
    if (c.renewed) {
      EXPECT_EQ(flow_row().lease_holder, "pid-1");
      EXPECT_EQ(flow_row().lease_expires, clock_->now_ms() + static_cast<std::int64_t>(kLease));
    } else {
      EXPECT_EQ(flow_row(), before);
    }
  }
}

TEST_F(HeartbeatTest, FailedRenewalsAreLoggedAndLeaveTheMonitorAlone) {
  LogCapture logs;
  ASSERT_TRUE(*journal_->acquire_lease(kFlowId, "pid-2", kLease));
  LeaseHeartbeatMonitor monitor(monotonic_.now_fn());
  monotonic_.advance(100);
  EXPECT_FALSE(renew_lease(*journal_, kFlowId, "pid-1", kLease, monitor));
  auto lost = logs.with_message("lease heartbeat: lease lost to another holder");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].level, log::Level::kWarn);
  EXPECT_EQ(lost[0].fields, (std::map<std::string, std::string>{{"flow", kFlowId}}));

  exec("DROP TABLE steps; DROP TABLE outbox; DROP TABLE flows");
  EXPECT_FALSE(renew_lease(*journal_, kFlowId, "pid-1", kLease, monitor));
  auto failed = logs.with_message("lease heartbeat renewal failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::kWarn);
  EXPECT_EQ(failed[0].fields["flow"], kFlowId);
  EXPECT_TRUE(failed[0].fields["error"].starts_with("journal storage error: "))
      << failed[0].fields["error"];
  EXPECT_EQ(monitor.ms_since_renewal(), 100u);
}

TEST_F(HeartbeatTest, ThreadRenewsTheLeaseEveryIntervalUntilDropped) {
  ASSERT_TRUE(*journal_->acquire_lease(kFlowId, "pid-1", 2));
  auto monitor = std::make_shared<LeaseHeartbeatMonitor>(monotonic_.now_fn());
  monotonic_.advance(500);
  clock_->advance(1'000);
  auto heartbeat = spawn_heartbeat(journal_, kFlowId, "pid-1", 2, monitor);
  ASSERT_NE(heartbeat, nullptr);
  EXPECT_EQ(heartbeat_threads(), 1);

  // The interval is 1 ms of real time; wait for the renewal the thread will make.
  const std::int64_t renewed_until = kT0 + 1'000 + 2;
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
  auto other = journal::SqliteJournal::open(dir_.path() / "other.db", clock_);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE((*other)->begin_flow({kFlowId, "py:app:main", "a1", std::nullopt}).ok());
  auto stalled = std::make_shared<StallableJournal>(journal_);
  auto healthy = std::make_shared<StallableJournal>(std::move(other).value());
  // Leases of 2 ms: both flows are renewed every millisecond.
  stalled->stall();
  auto stuck = spawn_heartbeat(stalled, kFlowId, "pid-1", 2,
                               std::make_shared<LeaseHeartbeatMonitor>(monotonic_.now_fn()));
  struct Resume {
    StallableJournal& journal;
    ~Resume() { journal.resume(); }  // before the handles go: dropping one waits its renewal
  } resume{*stalled};
  ASSERT_NE(stuck, nullptr);
  ASSERT_TRUE(stalled->renewal_stalled());

  auto monitor = std::make_shared<LeaseHeartbeatMonitor>(monotonic_.now_fn());
  monotonic_.advance(500);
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
    heartbeats.push_back(spawn_heartbeat(journal_, flow_id, "pid-1", kLease,
                                         std::make_shared<LeaseHeartbeatMonitor>()));
    ASSERT_NE(heartbeats.back(), nullptr);
  }
  EXPECT_EQ(heartbeat_threads(), 1);
  EXPECT_EQ(scheduled_heartbeats(), 100u);
  heartbeats.clear();
  EXPECT_EQ(scheduled_heartbeats(), 0u);
  EXPECT_TRUE(eventually([] { return heartbeat_threads() == 0; }));  // joined with the last
}

}  // namespace
}  // namespace vorn::flow::testing
