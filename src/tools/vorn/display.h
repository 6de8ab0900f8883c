#ifndef VORN_TOOLS_VORN_DISPLAY_H_
#define VORN_TOOLS_VORN_DISPLAY_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "api/json.h"

namespace vorn::tool {

// How values read from a feed or a journal are shown on a terminal. Those texts come from
// user programs and other tools, so nothing is printed as it is: every shown text passes
// through printable(), which keeps the output one record per line and free of terminal
// control sequences.

// `text` with well-formed UTF-8 kept and everything else escaped: \n, \r and \t, other
// control characters and DEL as \xNN, and each byte of an ill-formed UTF-8 sequence as
// \xNN. A backslash stays as it is.
std::string printable(std::string_view text);

// `value` as JSON text (indented by `indent` spaces, or on one line when negative) with
// non-ASCII text kept as UTF-8, ill-formed UTF-8 replaced by U+FFFD, and every control
// character escaped: C1 ones (U+0080 to U+009F) as \u0080 to \u009f as well as C0 ones,
// so that no value read from a journal can steer the terminal.
std::string json_text(const Json& value, int indent);

// printable(text) in single quotes, for naming an argument in a message.
std::string printable_quoted(std::string_view text);

// A message of several lines (libpq's, say) on one line: each line break and the blanks
// around it become one space; trailing blanks go.
std::string one_line(std::string_view message);

// At most `max_bytes` bytes of a printable text, cut before a code point and ended with
// "..." when cut.
std::string shortened(std::string text, std::size_t max_bytes);

// A journal timestamp (milliseconds since the Unix epoch) in UTC:
// "2024-05-01T12:00:00.123Z". A value outside the years 0 to 9999 is shown as its number
// of milliseconds.
std::string format_timestamp(std::int64_t ms);

// Lowercase hexadecimal, two digits per byte.
std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace vorn::tool

#endif  // VORN_TOOLS_VORN_DISPLAY_H_
