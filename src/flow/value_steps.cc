/*
 * Journals values a flow reads from outside itself, such as the time or random bytes, so that a
 * replay returns what the first run saw. It also recovers the idempotency key stored in the
 * running row of a crashed call. journal_time and journal_random go through resolve_value_step.
 * That method checks the key, takes a seq, plans the step, and then replays the value, refuses, or
 * records the live value. The payload helpers keep time as a JSON number and the idempotency key
 * as a one-member JSON object.
 */
#include "flow/value_steps.h"

#include <limits>
#include <utility>

#include "api/codec/step_payload.h"
#include "api/json.h"
#include "api/log.h"
#include "flow/flow_handle.h"
#include "flow/journal_keys.h"
#include "flow/step_outcomes.h"

namespace vorn::flow {

journal::Bytes time_payload(std::int64_t now_ms) {
  // If encoding fails, empty bytes are journaled instead.
  return encode_payload(Json(now_ms)).value_or(journal::Bytes{});
}

std::int64_t time_from_payload(std::span<const std::uint8_t> bytes, std::int64_t fallback) {
  const std::optional<Json> value = decode_payload(bytes);
  if (!value) return fallback;
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    // An unsigned value above the int64 maximum, such as 2^63, yields the fallback rather than
    // wrapping negative.
    return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(v)
               : fallback;
  }
  // Negative integers pass through unchanged. Floats, strings and anything else yield the
  // fallback.
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return fallback;
}

std::optional<journal::Bytes> idempotency_key_payload(std::string_view key) {
  return encode_payload(Json{{"idempotency_key", key}});
}

std::optional<std::string> idempotency_key_from_payload(std::span<const std::uint8_t> bytes) {
  const std::optional<Json> value = decode_payload(bytes);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("idempotency_key");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<std::int64_t, VornError> FlowHandle::journal_time(std::string_view key,
                                                         std::int64_t now_ms) {
  auto bytes = resolve_value_step(key, journal::StepKind::kTime, time_payload(now_ms));
  if (!bytes.ok()) return std::move(bytes).error();
  // On replay the recorded bytes are decoded. now_ms is used only when they do not decode to an
  // integer.
  return time_from_payload(*bytes, now_ms);
}

Result<journal::Bytes, VornError> FlowHandle::journal_random(std::string_view key,
                                                             std::span<const std::uint8_t> data) {
  // The given bytes become the live value. On replay the recorded bytes are returned and `data` is
  // ignored.
  return resolve_value_step(key, journal::StepKind::kRandom,
                            journal::Bytes(data.begin(), data.end()));
}

Result<journal::Bytes, VornError> FlowHandle::resolve_value_step(std::string_view key,
                                                                 journal::StepKind kind,
                                                                 journal::Bytes live) {
  const journal::StepKey step_key(key);
  // Checked before next_seq, so an unstorable key uses up no seq.
  if (auto problem = step_key_problem(flow_id_, step_key)) {
    return vorn_error(ErrorCode::kOperationFailed, unstorable_key_message(flow_id_, *problem));
  }
  const std::uint64_t seq = next_seq();
  StepPlan plan = plan_step(seq, step_key);
  if (plan.kind == StepPlan::Kind::kUnreadable) {
    return vorn_error(ErrorCode::kOperationFailed,
                      refuse_unreadable(seq, step_key, plan.read_error));
  }
  if (plan.kind == StepPlan::Kind::kReplay) {
    // A replayed step with no recorded payload yields empty bytes.
    return std::move(plan.recorded.payload).value_or(journal::Bytes{});
  }
  // A replay that reaches a live or diverged plan has nothing recorded to return, and both cases
  // are reported as a replay miss.
  if (replay_) {
    return vorn_error(ErrorCode::kNondeterminism, replay_miss_message(flow_id_, seq, step_key));
  }
  std::uint64_t record_seq = seq;
  if (plan.kind == StepPlan::Kind::kDiverged) {
    // With kFail nothing is written. Otherwise a marker is journaled, and the value goes at seq_
    // as it stands after the marker, not at the planned seq.
    const NondeterminismResponse response = effective_response();
    if (response == NondeterminismResponse::kFail) {
      return vorn_error(ErrorCode::kNondeterminism,
                        diverged_message(flow_id_, seq, plan.recorded_key, step_key));
    }
    journal_branch_marker(plan.recorded_key, step_key, nondeterminism_response_text(response), seq,
                          response == NondeterminismResponse::kBranch);
    record_seq = seq_;
  }
  // The marker and the value replace rows of the recorded run, and after losing the lease
  // those rows may belong to the flow's new holder: both are written only while the flow's
  // row names this process (the write and that check are one statement). A value that
  // cannot be recorded for that reason is not handed out: the caller could act on a read
  // the flow never replays. One the journal failed to store is kept and written before the
  // next live step and before completion, which it otherwise holds back.
  if (record_value(record_seq, step_key, kind, live) == Recorded::kRefused) {
    if (found_cancelled()) {
      return vorn_error(ErrorCode::kFlowCancelled,
                        cancelled_step_message(flow_id_, record_seq, step_key));
    }
    return vorn_error(ErrorCode::kFlowLeased,
                      value_lease_lost_message(flow_id_, record_seq, step_key));
  }
  // Every result other than kRefused returns the live value, including a store failure that is
  // kept for a later write.
  return live;
}

FlowHandle::Recorded FlowHandle::record_value(std::uint64_t seq, const journal::StepKey& key,
                                              journal::StepKind kind, journal::Bytes bytes) {
  // Both time fields of the row get the same instant. The attempt is 0, the status ok, and there
  // is no error class.
  const std::int64_t at = now();
  return record(seq, key,
                journal::StepOutcome{kind, 0, journal::StepStatus::kOk, std::move(bytes),
                                     std::nullopt, at, at});
}

std::optional<std::string> FlowHandle::recorded_idempotency_key(std::string_view step_key) {
  // A replay never looks for a crashed run's key.
  if (replay_) return std::nullopt;
  // Guards seq_ + 1 from wrapping to 0 at the largest seq.
  if (seq_ == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return crashed_run_key(past_markers(seq_ + 1), step_key);
}

std::optional<std::string> FlowHandle::crashed_run_key(std::uint64_t seq,
                                                       std::string_view step_key) {
  if (replay_abandoned_) return std::nullopt;
  if (past_the_recorded_steps(seq)) return std::nullopt;
  auto recorded = recorded_at(seq);
  // A read error is treated like an empty row: no key is recovered.
  if (!recorded.ok() || !*recorded) return std::nullopt;
  const journal::KeyedStep& step = **recorded;
  // A key is recovered only from a row with the same step key, still marked running, whose payload
  // is an object with a string idempotency_key.
  if (step.step_key != step_key || step.outcome.status != journal::StepStatus::kRunning ||
      !step.outcome.payload) {
    return std::nullopt;
  }
  return idempotency_key_from_payload(*step.outcome.payload);
}

}  // namespace vorn::flow
