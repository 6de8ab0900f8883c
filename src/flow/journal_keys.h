#ifndef VORN_FLOW_JOURNAL_KEYS_H_
#define VORN_FLOW_JOURNAL_KEYS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::flow {

// The texts a flow stores as keys (its flow id, code hash and step keys) must be storable
// by every journal alike, so that a flow moves between backends: valid UTF-8 without NUL
// (PostgreSQL's text type refuses both), and short enough for an index entry of the steps
// table (PostgreSQL's btree refuses index rows over about 2700 bytes; the limits keep a
// wide margin). SQLite would store more, but a flow begun there could not be resumed from
// PostgreSQL.
inline constexpr std::size_t kMaxFlowIdBytes = 1024;
inline constexpr std::size_t kMaxFlowAndStepKeyBytes = 2048;  // flow id plus step key

// Why `text` cannot be journaled as a key, or nothing: "it contains a NUL character",
// "it is not valid UTF-8" or "it is {n} bytes long, over the limit of {max}".
std::optional<std::string> key_text_problem(std::string_view text, std::size_t max_bytes);

// Why the step key `step_key` of the flow `flow_id` cannot be journaled, or nothing: as
// key_text_problem, or "it is {n} bytes long, and with the flow id's {m} over the limit
// of 2048".
std::optional<std::string> step_key_problem(std::string_view flow_id, std::string_view step_key);

}  // namespace vorn::flow

#endif  // VORN_FLOW_JOURNAL_KEYS_H_
