/*
 * Reads and writes the flow record kept in the seq-0 marker's payload. Decoding falls back to the
 * empty object whenever the payload is missing, empty, undecodable or not an object. Encoding
 * writes no payload for an empty record, so an empty record and no payload stand for each other.
 */
#include "flow/flow_record.h"

#include "api/codec/step_payload.h"

namespace vorn::flow {

Json flow_record_of_payload(const std::optional<journal::Bytes>& payload) {
  if (!payload || payload->empty()) return Json::object();
  std::optional<Json> decoded = decode_payload(*payload);
  if (!decoded || !decoded->is_object()) return Json::object();
  return std::move(*decoded);
}

Json flow_record_of(const std::optional<journal::KeyedStep>& marker) {
  // A seq-0 step under any other key carries no record, so its payload is ignored.
  if (!marker || marker->step_key != kAttemptMarkerKey) return Json::object();
  return flow_record_of_payload(marker->outcome.payload);
}

std::optional<journal::Bytes> flow_record_payload(const Json& record) {
  if (!record.is_object() || record.empty()) return std::nullopt;
  return encode_payload(record);
}

bool marks_cancelled(const std::optional<journal::KeyedStep>& marker) {
  // The key is checked too, so a cancelled step that is not the marker is never read as a
  // cancelled flow.
  return marker && marker->step_key == kAttemptMarkerKey &&
         marker->outcome.error_class == ErrorClass::kCancelled;
}

bool records_result(const Json& record) {
  return record.is_object() && record.contains(kRecordResult);
}

}  // namespace vorn::flow
