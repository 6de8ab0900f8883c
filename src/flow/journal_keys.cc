/*
 * Checks whether texts can be stored as journal keys, returning a readable reason or nothing.
 */
#include "flow/journal_keys.h"

#include "api/utf8.h"

namespace vorn::flow {

std::optional<std::string> key_text_problem(std::string_view text, std::size_t max_bytes) {
  // The checks run in the order NUL, UTF-8, length, so a text with several problems reports only
  // the first.
  if (text.find('\0') != std::string_view::npos) return "it contains a NUL character";
  if (!is_valid_utf8(text)) return "it is not valid UTF-8";
  if (text.size() > max_bytes) {
    return "it is " + std::to_string(text.size()) + " bytes long, over the limit of " +
           std::to_string(max_bytes);
  }
  return std::nullopt;
}

std::optional<std::string> step_key_problem(std::string_view flow_id, std::string_view step_key) {
  if (auto problem = key_text_problem(step_key, kMaxFlowAndStepKeyBytes)) return problem;
  // A step key can pass alone yet fail here: a 1000-byte flow id with an 1100-byte step key totals
  // 2100 bytes, over 2048.
  if (flow_id.size() + step_key.size() > kMaxFlowAndStepKeyBytes) {
    return "it is " + std::to_string(step_key.size()) + " bytes long, and with the flow id's " +
           std::to_string(flow_id.size()) + " over the limit of " +
           std::to_string(kMaxFlowAndStepKeyBytes);
  }
  return std::nullopt;
}

}  // namespace vorn::flow
