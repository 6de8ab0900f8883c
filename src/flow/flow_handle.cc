#include "flow/flow_handle.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "api/codec/step_payload.h"
#include "api/json.h"
#include "api/log.h"
#include "api/saturating.h"
#include "flow/flow_manager.h"
#include "flow/flow_record.h"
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
                       std::shared_ptr<LeaseHeartbeatMonitor> monitor, bool replay,
                       std::uint32_t entry, Json record)
    : heartbeat_(std::move(heartbeat)),
      holder_(manager.holder),
      flow_id_(std::move(flow_id)),
      lease_ms_(manager.lease),
      engine_(manager.engine),
      journal_(manager.journal),
      clock_(manager.clock),
      monitor_(std::move(monitor)),
      entry_(entry),
      record_(std::move(record)),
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
  return clock_->wall_ms();
}

bool FlowHandle::lease_lost() {
  auto row = journal_->get_flow(flow_id_);
  if (row.ok() && *row) {
    const auto& lease_holder = (*row)->lease_holder;
    if (!lease_holder || *lease_holder != holder_) return true;
  }
  std::string error;
  return check_lease(&error) != Lease::kHeld;
}

FlowHandle::Lease FlowHandle::check_lease(std::string* error) {
  // A zero lease has run out the moment it is taken: nothing runs under it.
  if (lease_ms_ == 0) return Lease::kLost;
  if (monitor_->ms_since_renewal() < lease_ms_) return Lease::kHeld;
  auto renewed = journal_->renew_leases(holder_, lease_ms_, {flow_id_});
  if (!renewed.ok()) {
    *error = renewed.error().text();
    return Lease::kUnknown;
  }
  if (renewed->empty()) return Lease::kLost;
  monitor_->mark_renewed();
  return Lease::kHeld;
}

std::optional<Outcome> FlowHandle::refuse_unless_held(std::uint64_t seq,
                                                      const journal::StepKey& step_key) {
  std::string error;
  switch (check_lease(&error)) {
    case Lease::kHeld:
      return std::nullopt;
    case Lease::kLost:
      keep_missing(seq, step_key, std::nullopt, Missing::kLeaseLost);
      if (found_cancelled()) {
        return step_refusal(flow_id_, seq, ErrorCode::kFlowCancelled,
                            cancelled_step_message(flow_id_, seq, step_key));
      }
      VORN_LOG(kFlow, kWarn, "lease lost before live step; refusing to double-execute (VORN-E030)",
               {"flow", flow_id_}, {"seq", std::to_string(seq)});
      return lease_lost_outcome(flow_id_, seq);
    case Lease::kUnknown:
      break;
  }
  VORN_LOG(kFlow, kWarn, "lease renewal failed; step not run", {"flow", flow_id_},
           {"seq", std::to_string(seq)}, {"error", error});
  unrecorded_error_ = error;
  keep_missing(seq, step_key, std::nullopt, Missing::kJournal);
  return unrenewed_lease_outcome(flow_id_, seq, error);
}

std::vector<std::uint64_t> FlowHandle::unrecorded_seqs() {
  take_given_up();
  std::vector<std::uint64_t> seqs;
  for (const Unrecorded& u : unrecorded_) seqs.push_back(u.seq);
  return seqs;
}

void FlowHandle::keep_missing(std::uint64_t seq, const journal::StepKey& step_key,
                              std::optional<journal::StepOutcome> outcome, Missing why) {
  Unrecorded kept{seq, step_key, std::move(outcome), why};
  auto same = std::find_if(unrecorded_.begin(), unrecorded_.end(),
                           [seq](const Unrecorded& u) { return u.seq == seq; });
  if (same == unrecorded_.end()) {
    unrecorded_.push_back(std::move(kept));
    return;
  }
  // A step given up stays so, whatever is kept for it later.
  if (same->why == Missing::kGivenUp) kept.why = Missing::kGivenUp;
  *same = std::move(kept);
}

std::string FlowHandle::refuse_unreadable(std::uint64_t seq, const journal::StepKey& step_key,
                                          const std::string& error) {
  VORN_LOG(kFlow, kWarn, "step_at failed; step not run", {"flow", flow_id_},
           {"seq", std::to_string(seq)}, {"error", error});
  if (!replay_) {
    unrecorded_error_ = error;
    keep_missing(seq, step_key, std::nullopt, Missing::kJournal);
  }
  return unreadable_step_message(flow_id_, seq, error);
}

namespace {

using NamedSteps = std::vector<std::pair<std::uint64_t, std::string>>;

// "steps 3 (shop#charge), 5 (shop#ship)", at most a few named.
std::string describe_unrecorded(const NamedSteps& steps) {
  constexpr std::size_t kNamed = 8;
  std::string text = steps.size() == 1 ? "step " : "steps ";
  for (std::size_t i = 0; i < steps.size() && i < kNamed; ++i) {
    if (i) text += ", ";
    text += std::to_string(steps[i].first) + " (" + steps[i].second + ")";
  }
  if (steps.size() > kNamed) text += " and " + std::to_string(steps.size() - kNamed) + " more";
  return text;
}

// "{steps} {verb_one|verb_many}" for a group of steps, or nothing when it is empty.
void describe_group(const NamedSteps& steps, std::string_view one, std::string_view many,
                    std::string* text) {
  if (steps.empty()) return;
  if (!text->empty()) *text += "; ";
  *text += describe_unrecorded(steps);
  *text += steps.size() == 1 ? one : many;
}

}  // namespace

void FlowHandle::record_outcome(std::string_view member, Json outcome) {
  Json record = record_;
  record[std::string(member)] = std::move(outcome);
  std::optional<journal::Bytes> payload = flow_record_payload(record);
  if (!payload) {
    VORN_LOG(kFlow, kWarn, "flow outcome too deeply nested to record; not recorded",
             {"flow", flow_id_});
    return;
  }
  const std::int64_t at = now();
  auto written = journal_->record_step_as(
      holder_, flow_id_, 0, std::string(kAttemptMarkerKey),
      journal::StepOutcome{journal::StepKind::kMarker, entry_, journal::StepStatus::kOk,
                           std::move(payload), std::nullopt, at, at});
  if (!written.ok()) {
    VORN_LOG(kFlow, kWarn, "recording the flow's outcome failed; the flow has none recorded",
             {"flow", flow_id_}, {"error", written.error().text()});
    return;
  }
  // Refused: another holder has the flow; stamping the status below says so.
  if (*written) record_ = std::move(record);
}

bool FlowHandle::found_cancelled() {
  if (cancelled_) return true;
  auto marker = journal_->step_at(flow_id_, 0);
  cancelled_ = marker.ok() && marks_cancelled(*marker);
  return cancelled_;
}

Status<VornError> FlowHandle::close_cancelled(journal::FlowStatus status) {
  completed_ = true;
  heartbeat_.reset();
  if (status == journal::FlowStatus::kFailed) return {};
  return vorn_error(ErrorCode::kFlowCancelled,
                    "flow " + flow_id_ + " was cancelled; not closing it (VORN-E033)");
}

Status<VornError> FlowHandle::complete(journal::FlowStatus status, std::optional<Json> outcome) {
  // Found by one of its steps: nothing of this run is written any more.
  if (cancelled_) return close_cancelled(status);
  take_given_up();
  if (!replay_) record_unrecorded();
  // Steps still in flight have not seen their results journaled: like steps given up, they
  // keep the flow from completing (they are journaled when they land, while the flow is
  // left running; a resume replays or runs them again).
  NamedSteps in_flight;
  {
    MutexLock lock(flight_mu_);
    for (const auto& [seq, key] : in_flight_) in_flight.emplace_back(seq, key);
  }
  if (status == journal::FlowStatus::kCompleted && (!unrecorded_.empty() || !in_flight.empty())) {
    NamedSteps journal_failed, given_up, lease_lost;
    for (const Unrecorded& u : unrecorded_) {
      NamedSteps& group = u.why == Missing::kGivenUp     ? given_up
                          : u.why == Missing::kLeaseLost ? lease_lost
                                                         : journal_failed;
      group.emplace_back(u.seq, u.step_key);
    }
    // A step refused for a lost lease: the flow is most likely another holder's by now, and
    // the fenced completion below says so; only a lease this process still holds (a zero
    // lease, which no step runs under) makes it a hole of this run.
    const bool still_ours = [&] {
      if (lease_lost.empty()) return true;
      auto row = journal_->get_flow(flow_id_);
      return !row.ok() || !*row || (*row)->lease_holder == holder_;
    }();
    if (still_ours) {
      // Left running (completed_ stays false): a completed flow must replay every step.
      std::string missing;
      describe_group(journal_failed, " could not be journaled (" + unrecorded_error_ + ")",
                     " could not be journaled (" + unrecorded_error_ + ")", &missing);
      describe_group(given_up,
                     " was given up before its result was journaled (its call was cancelled, "
                     "or its event loop closed)",
                     " were given up before their results were journaled (their calls were "
                     "cancelled, or their event loops closed)",
                     &missing);
      describe_group(lease_lost, " did not run: the flow's lease was lost",
                     " did not run: the flow's lease was lost", &missing);
      describe_group(in_flight, " was still running", " were still running", &missing);
      return vorn_error(ErrorCode::kOperationFailed,
                        "flow " + flow_id_ + " not completed: " + missing +
                            "; the flow is left running, and resuming it runs those steps again "
                            "with their recorded idempotency keys (VORN-E040)");
    }
  }
  const bool pure_replay = replay_;
  completed_ = true;
  if (outcome && !pure_replay) {
    record_outcome(status == journal::FlowStatus::kCompleted ? kRecordResult : kRecordError,
                   std::move(*outcome));
  }
  // Renewals end first (a run in progress is waited for): one after the completion would
  // find the lease cleared and warn that another holder took it.
  heartbeat_.reset();
  auto done = journal_->complete_flow_as(holder_, flow_id_, status);
  if (!done.ok()) {
    return vorn_error(ErrorCode::kOperationFailed, "complete_flow failed: " + done.error().text());
  }
  if (*done) return {};
  // Nothing written: the flow is completed already (which is final, and fine), or the row
  // no longer names this process, whose lease another process has taken over.
  auto row = journal_->get_flow(flow_id_);
  if (row.ok() && *row && (*row)->status == journal::FlowStatus::kCompleted) return {};
  if (found_cancelled()) return close_cancelled(status);
  return vorn_error(ErrorCode::kFlowLeased,
                    "flow " + flow_id_ +
                        " was taken over by another holder after this process lost its lease; "
                        "not closing it (VORN-E030)");
}

std::uint64_t FlowHandle::next_seq() {
  seq_ = past_markers(add_saturating(seq_, 1));
  return seq_;
}

std::uint64_t FlowHandle::past_markers(std::uint64_t seq) {
  const std::string branch_key = "flow:branch:branch";
  const std::string warn_key = "flow:branch:warn";
  auto is_marker = [](const journal::KeyedStep& step, const std::string& key) {
    return step.outcome.kind == journal::StepKind::kMarker && step.step_key == key;
  };
  while (!replay_abandoned_ && !past_the_recorded_steps(seq)) {
    const std::uint64_t shifted = add_saturating(seq, kBranchSeqShift);
    // Only a flow with steps that far up can have branched here: one read per step then
    // (branched flows are rare), none otherwise.
    if (shifted != seq && last_recorded_seq_ && *last_recorded_seq_ >= shifted) {
      auto above = journal_->step_at(flow_id_, shifted);
      if (above.ok() && *above && is_marker(**above, branch_key)) {
        seq = add_saturating(shifted, 1);
        continue;
      }
    }
    auto here = recorded_at(seq);
    if (!here.ok() || !*here || !is_marker(**here, warn_key)) break;
    seq = add_saturating(seq, 1);
  }
  return seq;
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
  if (!recorded.ok()) return StepPlan::unreadable(recorded.error().text());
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

FlowHandle::Recorded FlowHandle::record(std::uint64_t seq, const journal::StepKey& step_key,
                                        const journal::StepOutcome& outcome) {
  auto recorded = journal_->record_step_as(holder_, flow_id_, seq, step_key, outcome);
  if (!recorded.ok()) {
    VORN_LOG(kFlow, kWarn, "record_step failed; step not journaled yet", {"flow", flow_id_},
             {"seq", std::to_string(seq)}, {"error", recorded.error().text()});
    unrecorded_error_ = recorded.error().text();
    keep_missing(seq, step_key, outcome, Missing::kJournal);
    return Recorded::kKept;
  }
  if (!*recorded) {
    // A flow cancelled while this step ran still takes the step's result.
    if (outcome.status != journal::StepStatus::kRunning && found_cancelled()) {
      auto finished = journal_->finish_step_as(holder_, flow_id_, seq, step_key, outcome);
      if (finished.ok() && *finished) return Recorded::kWritten;
      return Recorded::kRefused;
    }
    VORN_LOG(kFlow, kWarn,
             "record_step refused: another holder has taken the flow over; step not journaled",
             {"flow", flow_id_}, {"seq", std::to_string(seq)});
    return Recorded::kRefused;
  }
  return Recorded::kWritten;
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
      continue;
    }
    if (!*recorded) {
      VORN_LOG(kFlow, kWarn,
               "record_step refused: another holder has taken the flow over; step not journaled",
               {"flow", flow_id_}, {"seq", std::to_string(u.seq)});
    }
    // A step given up stays a hole once its record is written: this run's code did not see
    // its result, so the run must not complete the flow.
    if (u.why == Missing::kGivenUp) {
      u.outcome.reset();
      kept.push_back(std::move(u));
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

Task<StepResult> FlowHandle::execute_step_with_idempotency_key(
    Runtime& rt, const Request& request, Effect& effect,
    std::optional<std::string> idempotency_key) {
  StepStart start = start_step(request, std::move(idempotency_key));
  if (!start.live) co_return std::move(*start.finished);
  Outcome outcome;
  co_await engine_->execute(rt, request, effect, outcome, &start.live->identity());
  start.live->returned(outcome);
  co_await rt.off_loop(journal_lane());
  land_step(std::move(*start.live), outcome);
  co_return StepResult{std::move(outcome), false};
}

StepStart FlowHandle::start_step(const Request& request,
                                 std::optional<std::string> idempotency_key) {
  take_given_up();
  journal::StepKey key = step_key(request);
  // Refused before it takes a seq: a step the journal cannot hold would run again on every
  // resume.
  if (auto problem = step_key_problem(flow_id_, key)) {
    return {StepResult{unstorable_key_outcome(flow_id_, add_saturating(seq_, 1), *problem), false},
            std::nullopt};
  }
  const std::uint64_t seq = next_seq();
  StepPlan plan = plan_step(seq, key);
  if (plan.kind == StepPlan::Kind::kUnreadable) {
    // It may be recorded already: running it now could run it twice.
    return {StepResult{step_refusal(flow_id_, seq, ErrorCode::kOperationFailed,
                                    refuse_unreadable(seq, key, plan.read_error)),
                       false},
            std::nullopt};
  }
  if (plan.kind == StepPlan::Kind::kReplay) {
    return {StepResult{replay_outcome(flow_id_, seq, plan.recorded), true}, std::nullopt};
  }
  if (replay_) return {StepResult{replay_miss_outcome(flow_id_, seq, key), false}, std::nullopt};
  if (plan.kind == StepPlan::Kind::kDiverged) {
    return on_divergence(seq, std::move(plan.recorded_key), std::move(key),
                         std::move(idempotency_key));
  }
  return start_live(seq, std::move(key), std::move(idempotency_key));
}

StepStart FlowHandle::on_divergence(std::uint64_t seq, journal::StepKey recorded_key,
                                    journal::StepKey step_key,
                                    std::optional<std::string> idempotency_key) {
  const NondeterminismResponse response = effective_response();
  if (response == NondeterminismResponse::kFail) {
    return {StepResult{diverged_outcome(flow_id_, seq, recorded_key, step_key), false},
            std::nullopt};
  }
  // branch_and_continue. The marker replaces a row of the recorded run, so it is written
  // only while the lease is still ours.
  if (std::optional<Outcome> refused = refuse_unless_held(seq, step_key)) {
    return {StepResult{std::move(*refused), false}, std::nullopt};
  }
  journal_branch_marker(recorded_key, step_key, nondeterminism_response_text(response), seq,
                        response == NondeterminismResponse::kBranch);
  return start_live(seq_, std::move(step_key), std::move(idempotency_key));
}

StepStart FlowHandle::start_live(std::uint64_t seq, journal::StepKey step_key,
                                 std::optional<std::string> idempotency_key) {
  constexpr std::string_view kRefused =
      "lease lost before live step; refusing to double-execute (VORN-E030)";
  auto refusal = [](Outcome outcome) {
    return StepStart{StepResult{std::move(outcome), false}, std::nullopt};
  };
  // The lease is checked twice: it must be held (renewed within a lease, or renewed now),
  // and the running record, fenced by the lease, must be written (the database refuses it
  // once the row names another holder or none). Either refusal stops the step before its
  // effect.
  if (std::optional<Outcome> refused = refuse_unless_held(seq, step_key)) {
    return refusal(std::move(*refused));
  }
  if (!unrecorded_.empty()) record_unrecorded();
  // The step keeps the key a crashed earlier run of it recorded unless the call brings its
  // own, so that the key survives another crash; its effect is told which one it is (each
  // attempt's context names the step).
  if (!idempotency_key) idempotency_key = crashed_run_key(seq, step_key);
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
    keep_missing(seq, step_key, std::nullopt, Missing::kJournal);
    return refusal(unrecorded_running_outcome(flow_id_, seq, running.error().text()));
  }
  if (!*running) {
    keep_missing(seq, step_key, std::nullopt, Missing::kLeaseLost);
    if (found_cancelled()) {
      VORN_LOG(kFlow, kInfo, "flow cancelled; step not run", {"flow", flow_id_},
               {"seq", std::to_string(seq)});
      return refusal(step_refusal(flow_id_, seq, ErrorCode::kFlowCancelled,
                                  cancelled_step_message(flow_id_, seq, step_key)));
    }
    VORN_LOG(kFlow, kWarn, kRefused, {"flow", flow_id_}, {"seq", std::to_string(seq)});
    return refusal(lease_lost_outcome(flow_id_, seq));
  }
  // The row says running from here on, until the step lands or is given up.
  {
    MutexLock lock(flight_mu_);
    in_flight_.emplace(seq, step_key);
  }
  return {
      std::nullopt,
      LiveStep(this, seq, StepIdentity{std::move(step_key), std::move(idempotency_key)}, started)};
}

void FlowHandle::land_step(LiveStep step, const Outcome& outcome) {
  step.returned(outcome);
  {
    MutexLock lock(flight_mu_);
    in_flight_.erase(step.seq_);
  }
  step.handle_ = nullptr;  // landed
  take_given_up();
  if (completed_) {
    VORN_LOG(kFlow, kWarn, "flow step finished after its flow was closed; result not journaled",
             {"flow", flow_id_}, {"seq", std::to_string(step.seq_)});
    return;
  }
  record(step.seq_, step.identity_.step_key, *step.terminal_);
}

std::vector<std::uint64_t> FlowHandle::steps_in_flight() const {
  std::vector<std::uint64_t> seqs;
  MutexLock lock(flight_mu_);
  for (const auto& [seq, key] : in_flight_) seqs.push_back(seq);
  return seqs;
}

void FlowHandle::give_up(LiveStep& step) {
  const bool kept = step.land_if_dropped_ && step.terminal_;
  if (!kept) {
    VORN_LOG(kFlow, kWarn, "flow step given up before its terminal record", {"flow", flow_id_},
             {"seq", std::to_string(step.seq_)});
  }
  MutexLock lock(flight_mu_);
  in_flight_.erase(step.seq_);
  given_up_.push_back(Unrecorded{step.seq_, std::move(step.identity_.step_key),
                                 std::move(step.terminal_),
                                 kept ? Missing::kJournal : Missing::kGivenUp});
}

void FlowHandle::take_given_up() {
  std::vector<Unrecorded> given_up;
  {
    MutexLock lock(flight_mu_);
    given_up.swap(given_up_);
  }
  for (Unrecorded& u : given_up) keep_missing(u.seq, u.step_key, std::move(u.outcome), u.why);
}

LiveStep::LiveStep(LiveStep&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      seq_(other.seq_),
      identity_(std::move(other.identity_)),
      started_(other.started_),
      terminal_(std::move(other.terminal_)),
      land_if_dropped_(other.land_if_dropped_) {}

LiveStep::~LiveStep() {
  if (handle_) handle_->give_up(*this);
}

void LiveStep::returned(const Outcome& outcome) {
  if (terminal_) return;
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
  terminal.started_at = started_;
  terminal.ended_at = handle_ ? handle_->now() : started_;
  terminal_ = std::move(terminal);
}

}  // namespace vorn::flow
