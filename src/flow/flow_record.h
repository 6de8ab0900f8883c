#ifndef VORN_FLOW_FLOW_RECORD_H_
#define VORN_FLOW_FLOW_RECORD_H_

#include <optional>
#include <string_view>

#include "api/json.h"
#include "journal/records.h"
#include "journal/types.h"

namespace vorn::flow {

// The key of a flow's seq-0 marker, which counts its entries (its `attempt`) and carries
// the flow's record in its payload.
inline constexpr std::string_view kAttemptMarkerKey = "flow:attempt";

// The flow's record: one JSON object, in the ordinary step envelope ("vorn.step/v1") of
// the seq-0 marker's payload, written by the flow's lease holder:
//
//   member   holds                                        written
//   input    the call's arguments as JSON                 at entry, when the caller gives
//                                                           them and none are recorded
//   result   the return value                             at completion, before the status
//   error    {"type": "<module>.<qualname>",              at failure, before the status;
//             "message": "..."}                             dropped when the flow reopens
//
// Every entry rewrites seq 0 (the entry number) and carries the record over, so an entry
// that brings no inputs never erases them. A marker without a payload (a flow recorded
// before records existed, or one with nothing to record) has the empty record.
inline constexpr std::string_view kRecordInput = "input";
inline constexpr std::string_view kRecordResult = "result";
inline constexpr std::string_view kRecordError = "error";

// The record the marker holds: the empty object without a marker, without a payload, or
// with a payload that is not an object.
Json flow_record_of(const std::optional<journal::KeyedStep>& marker);
Json flow_record_of_payload(const std::optional<journal::Bytes>& payload);

// The marker's payload for `record`: none for the empty record (the marker is then written
// as it always was), and none when the record cannot be encoded (nests too deep).
std::optional<journal::Bytes> flow_record_payload(const Json& record);

// Whether the marker says the flow was cancelled (Journal::cancel_flow marks it with the
// error class cancelled; only a dead flow's marker carries it).
bool marks_cancelled(const std::optional<journal::KeyedStep>& marker);

// Whether the flow's body ran to its end: the record holds its result.
bool records_result(const Json& record);

}  // namespace vorn::flow

#endif  // VORN_FLOW_FLOW_RECORD_H_
