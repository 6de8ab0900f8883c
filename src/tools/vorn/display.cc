#include "tools/vorn/display.h"

#include <chrono>
#include <cstdio>

#include "api/utf8.h"

namespace vorn::tool {
namespace {

void append_byte_escape(std::string& out, unsigned char byte) {
  char buf[5];
  std::snprintf(buf, sizeof buf, "\\x%02x", byte);
  out += buf;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == 0x7f) {
        append_byte_escape(out, c);
      } else {
        out += static_cast<char>(c);
      }
      text.remove_prefix(1);
      continue;
    }
    const Utf8Sequence seq = utf8_sequence(text);
    // C1 control characters (U+0080 to U+009F, encoded as C2 80 to C2 9F) can steer a
    // terminal as well.
    const bool c1 = seq.valid && c == 0xc2 && static_cast<unsigned char>(text[1]) < 0xa0;
    if (seq.valid && !c1) {
      out.append(text.substr(0, seq.length));
    } else {
      for (std::size_t i = 0; i < seq.length; ++i) {
        append_byte_escape(out, static_cast<unsigned char>(text[i]));
      }
    }
    text.remove_prefix(seq.length);
  }
  return out;
}

std::string json_text(const Json& value, int indent) {
  const std::string text = value.dump(indent, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The dump is well-formed UTF-8 and escapes C0 controls itself; a C1 control is the
    // two bytes C2 80 to C2 9F, and can only stand inside a string.
    const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (static_cast<unsigned char>(text[i]) == 0xc2 && next >= 0x80 && next < 0xa0) {
      char buf[7];
      std::snprintf(buf, sizeof buf, "\\u%04x", next);
      out += buf;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string printable_quoted(std::string_view text) {
  return "'" + printable(text) + "'";
}

std::string one_line(std::string_view message) {
  std::string out;
  for (std::size_t i = 0; i < message.size();) {
    if (message[i] != '\n' && message[i] != '\r') {
      out += message[i++];
      continue;
    }
    while (!out.empty() && is_blank(out.back())) out.pop_back();
    while (i < message.size() && is_blank(message[i])) ++i;
    if (!out.empty() && i < message.size()) out += ' ';
  }
  while (!out.empty() && is_blank(out.back())) out.pop_back();
  return out;
}

std::string shortened(std::string text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  // Back up to the first byte of a code point (continuation bytes are 10xxxxxx).
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  text.resize(cut);
  return text + "...";
}

std::string format_timestamp(std::int64_t ms) {
  using namespace std::chrono;
  // Years 0 to 9999, the range four digits show.
  constexpr std::int64_t kMin = -62167219200000;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kMax = 253402300799999;  // 9999-12-31T23:59:59.999Z
  if (ms < kMin || ms > kMax) return std::to_string(ms);
  const sys_time<milliseconds> at{milliseconds(ms)};
  const sys_days day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> time{at - day};
  char buf[48];  // the compiler cannot see that every field stays within its digits
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), int(time.hours().count()),
                int(time.minutes().count()), int(time.seconds().count()),
                int(time.subseconds().count()));
  return buf;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

}  // namespace vorn::tool
