#ifndef VORN_JOURNAL_RECORDS_H_
#define VORN_JOURNAL_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/error_code.h"
#include "api/result.h"
#include "journal/error.h"
#include "journal/types.h"

namespace vorn::journal {

// Argument of Journal::begin_flow.
struct NewFlow {
  FlowId flow_id;
  std::string entrypoint;  // e.g. "py:pipeline.ingest:main"
  std::string args_hash;
  std::optional<std::string> code_hash;  // fences deploys during replay
};

// One flow row as read. Timestamps are milliseconds since the Unix epoch.
struct FlowDescriptor {
  FlowId flow_id;
  std::string entrypoint;
  std::string args_hash;
  std::optional<std::string> code_hash;
  FlowStatus status = FlowStatus::kRunning;
  std::optional<ProcessId> lease_holder;      // absent when unleased
  std::optional<std::int64_t> lease_expires;  // absent when unleased
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const FlowDescriptor&) const = default;
};

// One step row without its key.
struct StepOutcome {
  StepKind kind = StepKind::kEffect;
  // Attempts the step consumed: 0 for value steps, markers and running steps; the
  // engine's attempt count for a finished effect step; the entry number for the
  // "flow:attempt" marker.
  std::uint32_t attempt = 0;
  StepStatus status = StepStatus::kRunning;
  std::optional<Bytes> payload;           // verbatim; never interpreted here
  std::optional<ErrorClass> error_class;  // failed effect steps only
  std::int64_t started_at = 0;
  std::optional<std::int64_t> ended_at;  // absent while running

  bool operator==(const StepOutcome&) const = default;
};

// A step together with the key it was recorded under.
struct KeyedStep {
  StepKey step_key;
  StepOutcome outcome;

  bool operator==(const KeyedStep&) const = default;
};

// A step with its position in the flow.
struct SeqStep {
  std::uint64_t seq = 0;
  KeyedStep step;

  bool operator==(const SeqStep&) const = default;
};

// Argument of Journal::list_flows; an absent filter does not filter.
struct FlowListQuery {
  std::optional<FlowStatus> status = std::nullopt;
  // Only flows whose lease is live (lease_expires >= now), or only those whose lease is
  // absent or has expired.
  std::optional<bool> lease_live = std::nullopt;
  std::optional<std::string> entrypoint = std::nullopt;
  std::optional<std::uint32_t> limit = std::nullopt;
  // The page after the row (created_at, flow_id) in the listing's order.
  std::optional<std::pair<std::int64_t, FlowId>> before = std::nullopt;
};

// What Journal::cancel_flow found.
enum class CancelResult : std::uint8_t {
  kCancelled,         // the flow is cancelled now
  kAlreadyCancelled,  // nothing changed
  kCompleted,         // nothing changed: a completed flow is final
  kMissing,           // no such flow
};

// One flow of Journal::list_flows: its row, whether its lease is live, and what its
// "flow:attempt" marker (seq 0) holds.
struct ListedFlow {
  FlowDescriptor flow;
  bool lease_live = false;
  std::uint32_t entries = 0;     // the marker's attempt; 0 without a marker
  std::optional<Bytes> record;   // the marker's payload, verbatim
  std::uint64_t steps_done = 0;  // effect and value steps recorded ok or error
  bool cancelled = false;        // a dead flow whose marker says it was cancelled

  bool operator==(const ListedFlow&) const = default;
};

// Argument of Journal::claim_queued: which entry point's queue, for which holder, and the
// bounds the claim keeps to. Absent bounds do not bound.
struct QueueClaim {
  std::string entrypoint;
  ProcessId holder;
  std::uint64_t lease_ms = 30'000;  // the lease each claimed flow is taken under
  std::uint32_t limit = 1;          // flows claimed at most
  // Running flows of the entry point holding a live lease, at most.
  std::optional<std::uint32_t> concurrency;
  // Claims (started_at stamps) of the entry point within the last rate_period_ms, at most
  // rate_count. Both set or neither.
  std::optional<std::uint64_t> rate_count;
  std::uint64_t rate_period_ms = 1000;
};

// Raw rows as a backend reads them, before validation: enumerations still as text.
struct FlowRowData {
  std::string flow_id;
  std::string entrypoint;
  std::string args_hash;
  std::optional<std::string> code_hash;
  std::string status;
  std::optional<std::string> lease_holder;
  std::optional<std::int64_t> lease_expires;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

struct StepRowData {
  std::string kind;
  std::int64_t attempt = 0;
  std::string outcome;
  std::optional<Bytes> payload;
  std::optional<std::string> error_class;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> ended_at;
};

struct ListedFlowRow {
  FlowRowData flow;
  std::int64_t lease_live = 0;
  std::optional<std::int64_t> attempt;
  std::optional<Bytes> payload;
  std::int64_t steps_done = 0;
  std::optional<std::string> marker_error_class;
};

struct KeyedStepRow {
  std::string step_key;
  StepRowData row;
};

struct SeqStepRow {
  std::int64_t seq = 0;
  KeyedStepRow keyed;
};

// Converts `status`; everything else moves across unchanged.
Result<FlowDescriptor, Error> flow_from_row(FlowRowData row);

// Checks, in this order, reporting the first failure: error_class (when present,
// "steps.error_class"), kind ("steps.kind"), attempt within 0..4294967295
// ("steps.attempt", the integer in decimal), outcome ("steps.outcome").
Result<StepOutcome, Error> step_from_row(StepRowData row);

Result<KeyedStep, Error> keyed_step_from_row(KeyedStepRow row);

// The attempt must lie within 0..4294967295 ("steps.attempt") and the count be
// non-negative.
Result<ListedFlow, Error> listed_flow_from_row(ListedFlowRow row);

// A negative seq is outside the contract ("seq").
Result<SeqStep, Error> seq_step_from_row(SeqStepRow row);

// Values up to INT64_MAX convert unchanged; larger ones are a corrupt error for
// `column` (static text) with the value in decimal. Backends use it for "seq".
Result<std::int64_t, Error> to_i64(std::string_view column, std::uint64_t value);

}  // namespace vorn::journal

#endif  // VORN_JOURNAL_RECORDS_H_
