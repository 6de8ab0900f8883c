/*
 * Turns the raw rows a backend reads into validated journal records. Each enumeration column is
 * converted from its stored text, and integer columns are range-checked before being narrowed. The
 * first failure comes back as a corrupt error naming the column. The keyed, sequenced and listed
 * converters wrap step_from_row and flow_from_row, so a failure in an inner row fails the outer
 * one too.
 */
#include "journal/records.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace vorn::journal {

Result<FlowDescriptor, Error> flow_from_row(FlowRowData row) {
  auto status = flow_status_from_db(row.status);
  if (!status.ok()) return std::move(status).error();
  return FlowDescriptor{std::move(row.flow_id),
                        std::move(row.entrypoint),
                        std::move(row.args_hash),
                        std::move(row.code_hash),
                        *status,
                        std::move(row.lease_holder),
                        row.lease_expires,
                        row.created_at,
                        row.updated_at};
}

Result<StepOutcome, Error> step_from_row(StepRowData row) {
  std::optional<ErrorClass> error_class;
  if (row.error_class) {
    auto c = error_class_from_db(*row.error_class);
    if (!c.ok()) return std::move(c).error();
    error_class = *c;
  }
  auto kind = step_kind_from_db(row.kind);
  if (!kind.ok()) return std::move(kind).error();
  // The stored attempt is a 64-bit integer, so -1 or 4294967296 is rejected here rather than
  // truncated by the uint32 cast below.
  if (row.attempt < 0 || row.attempt > std::numeric_limits<std::uint32_t>::max()) {
    return Error::corrupt("steps.attempt", row.attempt);
  }
  auto status = step_status_from_db(row.outcome);
  if (!status.ok()) return std::move(status).error();
  return StepOutcome{*kind,       static_cast<std::uint32_t>(row.attempt),
                     *status,     std::move(row.payload),
                     error_class, row.started_at,
                     row.ended_at};
}

Result<KeyedStep, Error> keyed_step_from_row(KeyedStepRow row) {
  auto outcome = step_from_row(std::move(row.row));
  if (!outcome.ok()) return std::move(outcome).error();
  return KeyedStep{std::move(row.step_key), std::move(outcome).value()};
}

// For example, 9223372036854775808 is one past INT64_MAX and is corrupt, so the cast below never
// changes a value.
Result<std::int64_t, Error> to_i64(std::string_view column, std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Error::corrupt(column, value);
  }
  return static_cast<std::int64_t>(value);
}

Result<SeqStep, Error> seq_step_from_row(SeqStepRow row) {
  // The seq check comes first, so a negative seq is reported even when the step columns are also
  // bad.
  if (row.seq < 0) return Error::corrupt("seq", row.seq);
  auto step = keyed_step_from_row(std::move(row.keyed));
  if (!step.ok()) return step.error();
  return SeqStep{static_cast<std::uint64_t>(row.seq), std::move(step).value()};
}

Result<ListedFlow, Error> listed_flow_from_row(ListedFlowRow row) {
  auto flow = flow_from_row(std::move(row.flow));
  if (!flow.ok()) return std::move(flow).error();
  // A flow without a marker row has no attempt, which counts as 0 entries.
  const std::int64_t attempt = row.attempt.value_or(0);
  if (attempt < 0 || attempt > std::numeric_limits<std::uint32_t>::max()) {
    return Error::corrupt("steps.attempt", attempt);
  }
  bool cancelled = false;
  if (row.marker_error_class) {
    ErrorClass marked{};
    if (!error_class_from_text(*row.marker_error_class, &marked)) {
      return Error::corrupt("steps.error_class", *row.marker_error_class);
    }
    // A cancelled marker counts only on a dead flow; on any other status, cancelled stays false.
    cancelled = marked == ErrorClass::kCancelled && flow->status == FlowStatus::kDead;
  }
  // A nonzero lease_live reads as true, and a negative steps_done is clamped to 0 rather than
  // rejected.
  return ListedFlow{std::move(flow).value(),
                    row.lease_live != 0,
                    static_cast<std::uint32_t>(attempt),
                    std::move(row.payload),
                    static_cast<std::uint64_t>(std::max<std::int64_t>(row.steps_done, 0)),
                    cancelled};
}

}  // namespace vorn::journal
