#include "flow/flow_handle.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "api/codec/step_payload.h"
#include "api/json.h"
#include "api/log.h"
#include "api/saturating.h"
#include "flow/flow_manager.h"
#include "flow/journal_keys.h"
#include "flow/step_outcomes.h"
#include "flow/value_steps.h"

namespace vorn::flow {

namespace {

constexpr std::uint64_t kBranchSeqShift = 1'000'000;

}  // namespace

FlowHandle::FlowHandle(const FlowManager& manager, journal::FlowId flow_id,
                       journal::FlowStatus status_at_entry, bool code_changed,
                       std::unique_ptr<HeartbeatHandle> heartbeat,
                       std::shared_ptr<LeaseHeartbeatMonitor> monitor, bool replay)
    : heartbeat_(std::move(heartbeat)),
      holder_(manager.holder),
      flow_id_(std::move(flow_id)),
      lease_ms_(manager.lease),
      engine_(manager.engine),
      journal_(manager.journal),
      clock_(manager.clock),
      monitor_(std::move(monitor)),
      code_changed_(code_changed),
      replay_(replay),
      completed_(replay),
      status_at_entry_(status_at_entry) {}

FlowHandle::~FlowHandle() {
  heartbeat_.reset();
  if (!completed_) {
    VORN_LOG(kFlow, kDebug, "flow handle dropped uncompleted; left running for recovery",
             {"flow", flow_id_});
  }
}

std::int64_t FlowHandle::now() const {
  return clock_->now_ms();
}

bool FlowHandle::lease_lost() const {
  auto row = journal_->get_flow(flow_id_);
  if (row.ok() && *row) {
    const auto& lease_holder = (*row)->lease_holder;
    if (!lease_holder || *lease_holder != holder_) return true;
  }
  return monitor_->ms_since_renewal() >= lease_ms_;
}

std::vector<std::uint64_t> FlowHandle::unrecorded_seqs() const {
  std::vector<std::uint64_t> seqs;
  for (const Unrecorded& u : unrecorded_) seqs.push_back(u.seq);
  return seqs;
}

namespace {

// "steps 3 (shop#charge), 5 (shop#ship)", at most a few named.
std::string describe_unrecorded(const std::vector<std::pair<std::uint64_t, std::string>>& steps) {
  constexpr std::size_t kNamed = 8;
  std::string text = steps.size() == 1 ? "step " : "steps ";
  for (std::size_t i = 0; i < steps.size() && i < kNamed; ++i) {
    if (i) text += ", ";
    text += std::to_string(steps[i].first) + " (" + steps[i].second + ")";
  }
  if (steps.size() > kNamed) text += " and " + std::to_string(steps.size() - kNamed) + " more";
  return text;
}

}  // namespace

Status<VornError> FlowHandle::complete(journal::FlowStatus status) {
  if (!replay_) record_unrecorded();
  if (status == journal::FlowStatus::kCompleted && !unrecorded_.empty()) {
    // Left running (completed_ stays false): a completed flow must replay every step.
    std::vector<std::pair<std::uint64_t, std::string>> steps;
    for (const Unrecorded& u : unrecorded_) steps.emplace_back(u.seq, u.step_key);
    return vorn_error(ErrorCode::kE040,
                      "flow " + flow_id_ + " not completed: " + describe_unrecorded(steps) +
                          " could not be journaled (" + unrecorded_error_ +
                          "); the flow is left running, and resuming it runs those steps again "
                          "with their recorded idempotency keys (VORN-E040)");
  }
  completed_ = true;
  // Renewals end first (a run in progress is waited for): one after the completion would
  // find the lease cleared and warn that another holder took it.
  heartbeat_.reset();
  auto done = journal_->complete_flow_as(holder_, flow_id_, status);
  if (!done.ok()) {
    return vorn_error(ErrorCode::kE040, "complete_flow failed: " + done.error().text());
  }
  if (*done) return {};
  // Nothing written: the flow is completed already (which is final, and fine), or the row
  // no longer names this process, whose lease another process has taken over.
  auto row = journal_->get_flow(flow_id_);
  if (row.ok() && *row && (*row)->status == journal::FlowStatus::kCompleted) return {};
  return vorn_error(ErrorCode::kE030,
                    "flow " + flow_id_ +
                        " was taken over by another holder after this process lost its lease; "
                        "not closing it (VORN-E030)");
}

std::uint64_t FlowHandle::next_seq() {
  seq_ = add_saturating(seq_, 1);
  return seq_;
}

bool FlowHandle::past_the_recorded_steps(std::uint64_t seq) {
  if (!last_seq_known_) {
    auto last = journal_->last_seq(flow_id_);
    if (!last.ok()) return false;  // unknown: every step reads what is recorded at its seq
    last_recorded_seq_ = *last;
    last_seq_known_ = true;
  }
  return !last_recorded_seq_ || seq > *last_recorded_seq_;
}

Result<std::optional<journal::KeyedStep>, journal::Error> FlowHandle::recorded_at(
    std::uint64_t seq) {
  constexpr std::uint32_t kReadAhead = 64;
  if (seq == 0) return journal_->step_at(flow_id_, seq);
  if (seq <= ahead_after_ || seq > ahead_through_) {
    auto rows = journal_->steps_after(flow_id_, seq - 1, kReadAhead);
    if (!rows.ok()) return rows.error();
    ahead_ = std::move(rows).value();
    ahead_after_ = seq - 1;
    ahead_through_ = ahead_.size() < kReadAhead ? kU64Max : ahead_.back().seq;
  }
  auto it = std::lower_bound(ahead_.begin(), ahead_.end(), seq,
                             [](const journal::SeqStep& s, std::uint64_t q) { return s.seq < q; });
  if (it == ahead_.end() || it->seq != seq) return std::optional<journal::KeyedStep>();
  return std::optional<journal::KeyedStep>(it->step);
}

StepPlan FlowHandle::plan_step(std::uint64_t seq, const journal::StepKey& step_key) {
  if (replay_abandoned_ || past_the_recorded_steps(seq)) return StepPlan::live();
  auto recorded = recorded_at(seq);
  if (!recorded.ok()) {
    VORN_LOG(kFlow, kWarn, "step_at failed; executing live", {"flow", flow_id_},
             {"seq", std::to_string(seq)}, {"error", recorded.error().text()});
    return StepPlan::live();
  }
  return plan_from_recorded(std::move(recorded).value(), step_key);
}

NondeterminismResponse FlowHandle::effective_response() const {
  const NondeterminismResponse response = engine_->nondeterminism_response();
  // A resume under changed code is expected to diverge: it abandons replay instead.
  if (response == NondeterminismResponse::kFail && code_changed_) {
    return NondeterminismResponse::kWarn;
  }
  return response;
}

void FlowHandle::record(std::uint64_t seq, const journal::StepKey& step_key,
                        const journal::StepOutcome& outcome) {
  auto recorded = journal_->record_step_as(holder_, flow_id_, seq, step_key, outcome);
  if (!recorded.ok()) {
    VORN_LOG(kFlow, kWarn, "record_step failed; step not journaled yet", {"flow", flow_id_},
             {"seq", std::to_string(seq)}, {"error", recorded.error().text()});
    unrecorded_error_ = recorded.error().text();
    auto same = std::find_if(unrecorded_.begin(), unrecorded_.end(),
                             [seq](const Unrecorded& u) { return u.seq == seq; });
    if (same != unrecorded_.end()) {
      *same = Unrecorded{seq, step_key, outcome};
    } else {
      unrecorded_.push_back(Unrecorded{seq, step_key, outcome});
    }
  } else if (!*recorded) {
    VORN_LOG(kFlow, kWarn,
             "record_step refused: another holder has taken the flow over; step not journaled",
             {"flow", flow_id_}, {"seq", std::to_string(seq)});
  }
}

void FlowHandle::record_unrecorded() {
  std::vector<Unrecorded> kept;
  for (Unrecorded& u : unrecorded_) {
    if (!u.outcome) {
      kept.push_back(std::move(u));
      continue;
    }
    auto recorded = journal_->record_step_as(holder_, flow_id_, u.seq, u.step_key, *u.outcome);
    if (!recorded.ok()) {
      unrecorded_error_ = recorded.error().text();
      kept.push_back(std::move(u));
    } else if (!*recorded) {
      VORN_LOG(kFlow, kWarn,
               "record_step refused: another holder has taken the flow over; step not journaled",
               {"flow", flow_id_}, {"seq", std::to_string(u.seq)});
    }
  }
  unrecorded_ = std::move(kept);
}

void FlowHandle::journal_branch_marker(const journal::StepKey& expected,
                                       const journal::StepKey& observed, std::string_view mode,
                                       std::uint64_t seq, bool shifted) {
  VORN_LOG(kFlow, kWarn, "flow nondeterminism; abandoning replay", {"flow", flow_id_},
           {"seq", std::to_string(seq)}, {"mode", std::string(mode)}, {"expected", expected},
           {"observed", observed});
  replay_abandoned_ = true;
  const std::uint64_t marker_seq = shifted ? add_saturating(seq, kBranchSeqShift) : seq;
  const std::int64_t at = now();
  record(marker_seq, "flow:branch:" + std::string(mode),
         journal::StepOutcome{
             journal::StepKind::kMarker, 0, journal::StepStatus::kOk,
             encode_payload(Json{{"expected", expected}, {"mode", mode}, {"observed", observed}}),
             std::nullopt, at, at});
  seq_ = add_saturating(marker_seq, 1);
}

bool FlowHandle::refuse_for_lost_lease(std::uint64_t seq, std::string_view message) const {
  if (!lease_lost()) return false;
  VORN_LOG(kFlow, kWarn, message, {"flow", flow_id_}, {"seq", std::to_string(seq)});
  return true;
}

Task<StepResult> FlowHandle::execute_step_with_idempotency_key(
    Runtime& rt, const Request& request, Effect& effect,
    std::optional<std::string> idempotency_key) {
  journal::StepKey key = step_key(request);
  // Refused before it takes a seq: a step the journal cannot hold would run again on every
  // resume.
  if (auto problem = step_key_problem(flow_id_, key)) {
    co_return StepResult{unstorable_key_outcome(flow_id_, add_saturating(seq_, 1), *problem),
                         false};
  }
  const std::uint64_t seq = next_seq();
  StepPlan plan = plan_step(seq, key);
  if (replay_) {
    if (plan.kind == StepPlan::Kind::kReplay) {
      co_return StepResult{replay_outcome(flow_id_, seq, plan.recorded), true};
    }
    co_return StepResult{replay_miss_outcome(flow_id_, seq, key), false};
  }
  if (plan.kind == StepPlan::Kind::kReplay) {
    co_return StepResult{replay_outcome(flow_id_, seq, plan.recorded), true};
  }
  if (plan.kind == StepPlan::Kind::kDiverged) {
    StepResult result =
        co_await on_divergence(rt, seq, std::move(plan.recorded_key), std::move(key), request,
                               effect, std::move(idempotency_key));
    co_return result;
  }
  // Awaited into a local first: a co_await inside a braced initialiser of the returned
  // value is miscompiled by GCC 12.
  Outcome outcome =
      co_await run_live(rt, seq, std::move(key), request, effect, std::move(idempotency_key));
  co_return StepResult{std::move(outcome), false};
}

Task<StepResult> FlowHandle::on_divergence(Runtime& rt, std::uint64_t seq,
                                           journal::StepKey recorded_key, journal::StepKey step_key,
                                           const Request& request, Effect& effect,
                                           std::optional<std::string> idempotency_key) {
  const NondeterminismResponse response = effective_response();
  if (response == NondeterminismResponse::kFail) {
    co_return StepResult{diverged_outcome(flow_id_, seq, recorded_key, step_key), false};
  }
  // branch_and_continue. The marker replaces a row of the recorded run, so it is written
  // only while the lease is still ours.
  if (refuse_for_lost_lease(
          seq, "lease lost before live step; refusing to double-execute (VORN-E030)")) {
    co_return StepResult{lease_lost_outcome(flow_id_, seq), false};
  }
  journal_branch_marker(recorded_key, step_key, nondeterminism_response_text(response), seq,
                        response == NondeterminismResponse::kBranch);
  Outcome outcome =
      co_await run_live(rt, seq_, std::move(step_key), request, effect, std::move(idempotency_key));
  co_return StepResult{std::move(outcome), false};
}

Task<Outcome> FlowHandle::run_live(Runtime& rt, std::uint64_t seq, journal::StepKey step_key,
                                   const Request& request, Effect& effect,
                                   std::optional<std::string> idempotency_key) {
  constexpr std::string_view kRefused =
      "lease lost before live step; refusing to double-execute (VORN-E030)";
  // The lease is checked twice: renewals must not have lapsed for a whole lease, and the
  // running record, fenced by the lease, must be written (the database refuses it once
  // the row names another holder or none). Either refusal stops the step before its effect.
  if (monitor_->ms_since_renewal() >= lease_ms_) {
    VORN_LOG(kFlow, kWarn, kRefused, {"flow", flow_id_}, {"seq", std::to_string(seq)});
    co_return lease_lost_outcome(flow_id_, seq);
  }
  if (!unrecorded_.empty()) record_unrecorded();
  // The step keeps the key a crashed earlier run of it recorded unless the call brings its
  // own, so that the key survives another crash; the effect is told which one it is.
  if (!idempotency_key) idempotency_key = crashed_run_key(seq, step_key);
  if (auto* aware = dynamic_cast<StepKeyAware*>(&effect)) {
    aware->set_step_idempotency_key(idempotency_key);
  }
  const std::int64_t started = now();
  auto running = journal_->record_step_as(
      holder_, flow_id_, seq, step_key,
      journal::StepOutcome{
          journal::StepKind::kEffect, 0, journal::StepStatus::kRunning,
          idempotency_key ? idempotency_key_payload(*idempotency_key) : std::nullopt, std::nullopt,
          started, std::nullopt});
  if (!running.ok()) {
    // Unjournaled, the effect would run again on every resume: it does not run at all.
    VORN_LOG(kFlow, kWarn, "record_step failed; step not run", {"flow", flow_id_},
             {"seq", std::to_string(seq)}, {"error", running.error().text()});
    unrecorded_error_ = running.error().text();
    unrecorded_.push_back(Unrecorded{seq, step_key, std::nullopt});
    co_return unrecorded_running_outcome(flow_id_, seq, running.error().text());
  }
  if (!*running) {
    VORN_LOG(kFlow, kWarn, kRefused, {"flow", flow_id_}, {"seq", std::to_string(seq)});
    co_return lease_lost_outcome(flow_id_, seq);
  }

  Outcome outcome;
  co_await engine_->execute(rt, request, effect, outcome);

  journal::StepOutcome terminal;
  terminal.kind = journal::StepKind::kEffect;
  terminal.attempt = outcome.attempts;
  if (outcome.ok) {
    terminal.status = journal::StepStatus::kOk;
    if (outcome.payload) terminal.payload = encode_payload(*outcome.payload);
  } else {
    terminal.status = journal::StepStatus::kError;
    if (outcome.error) terminal.error_class = outcome.error->error_class;
  }
  // The journal keeps the running record's started_at; this one only fills the column.
  terminal.started_at = started;
  terminal.ended_at = now();
  co_await rt.off_loop(journal_lane());
  record(seq, step_key, terminal);
  co_return outcome;
}

}  // namespace vorn::flow
