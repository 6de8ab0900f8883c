#ifndef VORN_TESTS_FLOW_FLOW_TEST_UTIL_H_
#define VORN_TESTS_FLOW_FLOW_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../support/log_capture.h"
#include "../support/raw_db.h"
#include "../support/temp_dir.h"
#include "api/log.h"
#include "api/records.h"
#include "engine/engine.h"
#include "events/event_sink.h"
#include "flow/flow_handle.h"
#include "flow/flow_manager.h"
#include "flow/heartbeat.h"
#include "journal/sqlite_journal.h"
#include "runtime/clock.h"
#include "runtime/current_thread_runtime.h"
#include "runtime/effect.h"

namespace vorn::flow::testing {

inline constexpr std::int64_t kT0 = 1'700'000'000'000;
inline constexpr std::uint64_t kLease = 30'000;

using vorn::testing::LogCapture;
using vorn::testing::RawDb;
using vorn::testing::TempDir;

// An effect that counts its calls and answers from a script (the last entry repeats).
class ScriptedEffect final : public Effect {
 public:
  explicit ScriptedEffect(std::vector<AttemptResult> script = {AttemptResult::success(Json{
                              {"ok", true}})})
      : script_(std::move(script)) {}

  AttemptResult call(const AttemptContext& /*context*/) override {
    ++calls;
    if (on_call) on_call();
    return script_[std::min<std::size_t>(calls - 1, script_.size() - 1)];
  }

  int calls = 0;
  std::function<void()> on_call;  // runs inside each attempt

 private:
  std::vector<AttemptResult> script_;
};

// A runtime whose effect attempts suspend the calling coroutine until finish() runs
// them, as an asynchronous runtime would; sleeps complete at once.
class SuspendingRuntime final : public Runtime {
 public:
  Instant now() const override { return now_; }
  bool sleep_inline(std::uint64_t) override { return true; }
  void resume_after(std::uint64_t, std::coroutine_handle<> h) override { h.resume(); }
  bool attempt_inline(Effect&, const AttemptContext&, std::optional<AttemptResult>*) override {
    return false;
  }
  void attempt_then_resume(Effect& effect, const AttemptContext& context,
                           std::optional<AttemptResult>* out,
                           std::coroutine_handle<> resume_later) override {
    pending_ = [&effect, context, out, resume_later] {
      out->emplace(effect.call(context));
      resume_later.resume();
    };
  }
  // With `suspend_off_loop` set, blocking work suspends the caller too, until finish().
  bool off_loop_inline(const void*) override { return !suspend_off_loop; }
  void resume_off_loop(const void*, std::coroutine_handle<> resume_later) override {
    pending_ = [resume_later] { resume_later.resume(); };
  }
  bool pending() const { return static_cast<bool>(pending_); }
  // Runs the suspended attempt (or blocking work) and resumes its caller.
  void finish() { std::exchange(pending_, nullptr)(); }

  bool suspend_off_loop = false;

 private:
  Instant now_ = SteadyClock::now();
  std::function<void()> pending_;
};

inline Request request(std::string target, std::optional<std::string> args_hash = std::nullopt,
                       bool idempotent = false) {
  Request r;
  r.target = std::move(target);
  r.op = "call";
  r.idempotent = idempotent;
  r.args_hash = std::move(args_hash);
  return r;
}

// The threads of this process that carry the heartbeat's name.
inline int heartbeat_threads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == kHeartbeatThreadName.substr(0, 15)) ++count;
  }
  return count;
}

// A real SQLite journal in a temp dir on a manual clock (its wall reading for the journal,
// its monotonic one for the lease monitors), a paused runtime and a real engine.
class FlowTest : public ::testing::Test {
 public:
  FlowTest() {
    auto opened = journal::SqliteJournal::open(dir_.path() / "journal.db", clock_);
    EXPECT_TRUE(opened.ok());
    if (opened.ok()) journal_ = std::move(opened).value();
  }

  FlowManager manager(std::string holder = "pid-1", std::uint64_t lease = kLease) {
    return FlowManager{std::move(holder), lease, 3, engine_, journal_, clock_};
  }

  static FlowDescriptor descriptor(std::optional<std::string> code_hash = std::nullopt) {
    return FlowDescriptor{"py:app:main", "a1", std::nullopt, std::move(code_hash)};
  }
  static constexpr char kFlowId[] = "py:app:main#a1#";

  // Enters the default flow, failing the test on an error.
  std::unique_ptr<FlowHandle> enter(const FlowManager& m, const FlowDescriptor& d = descriptor()) {
    auto handle = m.enter_flow(d);
    EXPECT_TRUE(handle.ok()) << (handle.ok() ? "" : handle.error().message);
    return handle.ok() ? std::move(handle).value() : nullptr;
  }
  std::unique_ptr<FlowHandle> enter() { return enter(manager()); }

  StepResult step(FlowHandle& handle, const Request& req, Effect& effect,
                  std::optional<std::string> idempotency_key = std::nullopt) {
    return rt_.block_on(
        handle.execute_step_with_idempotency_key(rt_, req, effect, std::move(idempotency_key)));
  }

  void configure(const std::string& on_nondeterminism) {
    ASSERT_TRUE(engine_->configure(Json{{"flows", {{"on_nondeterminism", on_nondeterminism}}}}));
  }

  journal::FlowDescriptor flow_row(const std::string& flow_id = kFlowId) {
    auto row = journal_->get_flow(flow_id);
    EXPECT_TRUE(row.ok() && row->has_value());
    return row.ok() && *row ? **row : journal::FlowDescriptor{};
  }

  std::optional<journal::KeyedStep> step_at(std::uint64_t seq,
                                            const std::string& flow_id = kFlowId) {
    auto step = journal_->step_at(flow_id, seq);
    EXPECT_TRUE(step.ok());
    return step.ok() ? *step : std::nullopt;
  }

  // Writes a step as the flow's holder "pid-1" does (its lease must name that holder),
  // failing the test unless it is written.
  void record_step(const std::string& flow_id, std::uint64_t seq, const std::string& step_key,
                   const journal::StepOutcome& outcome) {
    auto written = journal_->record_step_as("pid-1", flow_id, seq, step_key, outcome);
    ASSERT_TRUE(written.ok()) << written.error().text();
    EXPECT_TRUE(*written) << flow_id << " " << seq;
  }

  // "seq|step_key|kind|outcome" for every step of the flow, by seq.
  std::vector<std::string> step_rows(const std::string& flow_id = kFlowId) {
    return query("SELECT seq, step_key, kind, outcome FROM steps WHERE flow_id = '" + flow_id +
                 "' ORDER BY seq");
  }

  // Every row of `sql` on a separate connection, columns joined by '|'.
  std::vector<std::string> query(const std::string& sql) {
    return RawDb(dir_.path() / "journal.db").rows(sql);
  }

  void exec(const std::string& sql) { RawDb(dir_.path() / "journal.db").exec(sql); }

  // The flows of the journal whose leases this process is renewing.
  std::size_t scheduled_heartbeats() const { return flow::scheduled_heartbeats(journal_); }

  TempDir dir_;
  // The journal's wall clock and the lease monitors' monotonic one, moved apart by the tests.
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(kT0, Instant(Millis(1'000'000)));
  std::shared_ptr<journal::SqliteJournal> journal_;
  CurrentThreadRuntime rt_{true};
  std::shared_ptr<Engine> engine_ = std::make_shared<Engine>(rt_.now(), nullptr);
};

}  // namespace vorn::flow::testing

#endif  // VORN_TESTS_FLOW_FLOW_TEST_UTIL_H_
