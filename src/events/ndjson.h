#ifndef VORN_EVENTS_NDJSON_H_
#define VORN_EVENTS_NDJSON_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "events/event_record.h"

namespace vorn::events {

// Appends `event` as one NDJSON line, line feed included:
// {"v":1,"seq":N,"ms":N,"event":"...",fields...}\n
void append_event_line(std::string& out, const Event& event);

// The same line as a new string.
std::string encode_event_line(const Event& event);

// Room enough for `event`'s line: an upper bound of its length.
std::size_t event_line_bound(const Event& event);
// Writes `event`'s line at `out`, which has event_line_bound(event) bytes of room, and
// returns the end of what it wrote.
char* write_event_line(char* out, const Event& event);

// Appends `text` as a JSON string literal with exactly the feed's escapes:
// \" \\ \b \t \n \f \r, other bytes below 0x20 as \u00xx (lowercase hex), every other
// character (including '/' and non-ASCII text) as its UTF-8 bytes. Bytes that are not
// UTF-8 become U+FFFD, one per maximal ill-formed subpart (see vorn::utf8_sequence), so
// the line is valid JSON whatever the text holds.
void append_json_string(std::string& out, std::string_view text);

}  // namespace vorn::events

#endif  // VORN_EVENTS_NDJSON_H_
