/*
 * Builds the outcomes and message texts for steps the flow settles itself instead of running them.
 * flow_outcome starts each outcome with only its trace id set, and step_refusal adds an error
 * carrying the given code and message. The *_message functions return bare texts. Some are wrapped
 * into outcomes here; others are turned into errors by their callers, so one wording serves both
 * paths. Every text ends in a VORN code that matches the ErrorCode it goes with.
 */
#include "flow/step_outcomes.h"

#include <optional>
#include <utility>

#include "api/codec/step_payload.h"

namespace vorn::flow {

namespace {

// Every other field keeps Outcome's defaults, so the only field set here is the trace id.
Outcome flow_outcome(const journal::FlowId& flow_id, std::uint64_t seq) {
  Outcome outcome;
  outcome.trace_id = flow_trace_id(flow_id, seq);
  return outcome;
}

}  // namespace

Outcome step_refusal(const journal::FlowId& flow_id, std::uint64_t seq, ErrorCode code,
                     std::string message) {
  Outcome outcome = flow_outcome(flow_id, seq);
  // The class is always kOther here, and the two optional fields are left absent.
  outcome.error =
      OutcomeError{code, ErrorClass::kOther, std::nullopt, std::move(message), std::nullopt};
  return outcome;
}

std::string unreadable_step_message(const journal::FlowId& flow_id, std::uint64_t seq,
                                    const std::string& error) {
  // For flow "f1", seq 3 and error "disk full" this reads "flow f1 did not run step 3: the journal
  // could not be read at that step (step_at failed: disk full); nothing ran (VORN-E040)".
  return "flow " + flow_id + " did not run step " + std::to_string(seq) +
         ": the journal could not be read at that step (step_at failed: " + error +
         "); nothing ran (VORN-E040)";
}

Outcome unrenewed_lease_outcome(const journal::FlowId& flow_id, std::uint64_t seq,
                                const std::string& error) {
  // Uses kOperationFailed with E040, not kFlowLeased: the lease was not known to be lost, only its
  // renewal failed.
  return step_refusal(flow_id, seq, ErrorCode::kOperationFailed,
                      "flow " + flow_id + " did not run step " + std::to_string(seq) +
                          ": its lapsed lease could not be renewed (renew_leases failed: " + error +
                          "); the effect was not called (VORN-E040)");
}

std::string value_lease_lost_message(const journal::FlowId& flow_id, std::uint64_t seq,
                                     const journal::StepKey& step_key) {
  // Returned only as text, unlike lease_lost_outcome's. It names the step key and says the value
  // was not journaled.
  return "flow " + flow_id + " lost its lease before step " + std::to_string(seq) + " (" +
         step_key +
         "); another holder may be resuming it, so the value was not journaled "
         "(VORN-E030)";
}

std::string flow_trace_id(const journal::FlowId& flow_id, std::uint64_t seq) {
  // For flow "abc" and seq 7 this gives "flow-abc-s7".
  return "flow-" + flow_id + "-s" + std::to_string(seq);
}

Outcome replay_outcome(const journal::FlowId& flow_id, std::uint64_t seq,
                       const journal::StepOutcome& recorded) {
  Outcome outcome = flow_outcome(flow_id, seq);
  // The recorded attempt count is copied for ok and failed steps alike.
  outcome.attempts = recorded.attempt;
  if (recorded.status == journal::StepStatus::kOk) {
    outcome.ok = true;
    // The payload stays absent when none was recorded. When decoding fails, decode_payload's empty
    // result is stored as it is.
    if (recorded.payload) outcome.payload = decode_payload(*recorded.payload);
  } else {
    // Any status other than kOk lands here. The recorded message is not kept; the text is fixed
    // and only the class carries over.
    outcome.error =
        OutcomeError{ErrorCode::kNotRetryable, recorded.error_class.value_or(ErrorClass::kOther),
                     std::nullopt, "replayed failed step", std::nullopt};
  }
  return outcome;
}

Outcome unstorable_key_outcome(const journal::FlowId& flow_id, std::uint64_t seq,
                               const std::string& problem) {
  // Reuses unstorable_key_message so the outcome and the error path read the same. The seq only
  // reaches the trace id.
  return step_refusal(flow_id, seq, ErrorCode::kOperationFailed,
                      unstorable_key_message(flow_id, problem));
}

std::string unstorable_key_message(const journal::FlowId& flow_id, const std::string& problem) {
  return "flow " + flow_id + " cannot journal a step under this key: " + problem +
         "; nothing ran (VORN-E040)";
}

Outcome unrecorded_running_outcome(const journal::FlowId& flow_id, std::uint64_t seq,
                                   const std::string& error) {
  // The effect is refused because a crash after it ran would leave no running row to find.
  return step_refusal(flow_id, seq, ErrorCode::kOperationFailed,
                      "flow " + flow_id + " did not run step " + std::to_string(seq) +
                          ": its running record could not be journaled (record_step failed: " +
                          error + "); the effect was not called (VORN-E040)");
}

Outcome diverged_outcome(const journal::FlowId& flow_id, std::uint64_t seq,
                         const journal::StepKey& recorded_key, const journal::StepKey& step_key) {
  return step_refusal(flow_id, seq, ErrorCode::kNondeterminism,
                      diverged_message(flow_id, seq, recorded_key, step_key));
}

std::string cancelled_step_message(const journal::FlowId& flow_id, std::uint64_t seq,
                                   const journal::StepKey& step_key) {
  // For flow "f1", seq 4 and key "pay#-" this reads "flow f1 was cancelled; step 4 (pay#-) not run
  // (VORN-E033)".
  return "flow " + flow_id + " was cancelled; step " + std::to_string(seq) + " (" + step_key +
         ") not run (VORN-E033)";
}

Outcome lease_lost_outcome(const journal::FlowId& flow_id, std::uint64_t seq) {
  // Unlike value_lease_lost_message, this text omits the step key and ends with the reason for
  // refusing.
  return step_refusal(flow_id, seq, ErrorCode::kFlowLeased,
                      "flow " + flow_id + " lost its lease before step " + std::to_string(seq) +
                          "; another holder may be resuming it (VORN-E030). Refusing to run the "
                          "effect to avoid double execution.");
}

Outcome replay_miss_outcome(const journal::FlowId& flow_id, std::uint64_t seq,
                            const journal::StepKey& step_key) {
  return step_refusal(flow_id, seq, ErrorCode::kNondeterminism,
                      replay_miss_message(flow_id, seq, step_key));
}

std::string diverged_message(const journal::FlowId& flow_id, std::uint64_t seq,
                             const journal::StepKey& recorded_key,
                             const journal::StepKey& step_key) {
  return "flow " + flow_id + " diverged at step " + std::to_string(seq) + ": expected " +
         recorded_key + ", got " + step_key + " (VORN-E031)";
}

std::string replay_miss_message(const journal::FlowId& flow_id, std::uint64_t seq,
                                const journal::StepKey& step_key) {
  // This text is used when a replay finds nothing recorded at the step's seq.
  return "flow " + flow_id + " replay reached unrecorded step " + std::to_string(seq) + " (" +
         step_key + "); the completed flow's code changed (VORN-E031)";
}

}  // namespace vorn::flow
