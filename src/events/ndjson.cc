#include "events/ndjson.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "api/utf8.h"

namespace vorn::events {

namespace {

// Bytes written as they are without a look at their neighbours: printable ASCII other
// than the double quote and the backslash.
constexpr std::array<bool, 256> kPlainAscii = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Writes a line at a cursor over room reserved in advance (event_line_bound): no field
// checks for room or appends on its own, which is where a line's time went.
class Cursor {
 public:
  explicit Cursor(char* at) : p_(at) {}
  char* end() const { return p_; }

  // Text known when compiled (keys with their punctuation).
  template <std::size_t N>
  void lit(const char (&text)[N]) {
    std::memcpy(p_, text, N - 1);
    p_ += N - 1;
  }
  void raw(std::string_view text) {
    std::memcpy(p_, text.data(), text.size());
    p_ += text.size();
  }
  void u64(std::uint64_t n) {
    if (n < 10) {
      *p_++ = static_cast<char>('0' + n);  // most of a line's numbers
    } else {
      p_ = std::to_chars(p_, p_ + kMaxDigits, n).ptr;
    }
  }
  // `text` as a JSON string literal (append_json_string).
  void json_string(std::string_view text);
  // An enumeration's text, which needs no escaping.
  void quoted(std::string_view text) {
    *p_++ = '"';
    raw(text);
    *p_++ = '"';
  }

  static constexpr std::size_t kMaxDigits = 20;

 private:
  char* p_;
};

void Cursor::json_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // A local cursor: stores through a char pointer could alias the member, which the
  // compiler would then load and store again for every byte.
  char* p = p_;
  *p++ = '"';
  const char* s = text.data();
  const char* const end = s + text.size();
  while (s != end) {
    const unsigned char c = static_cast<unsigned char>(*s);
    if (kPlainAscii[c]) {
      *p++ = static_cast<char>(c);
      ++s;
      continue;
    }
    if (c >= 0x80) {
      // Text from outside may hold bytes that are not UTF-8; each ill-formed sequence
      // becomes U+FFFD so that the line stays valid JSON.
      const Utf8Sequence seq =
          utf8_sequence(std::string_view(s, static_cast<std::size_t>(end - s)));
      if (seq.valid) {
        std::memcpy(p, s, seq.length);
        p += seq.length;
      } else {
        std::memcpy(p, "\xEF\xBF\xBD", 3);
        p += 3;
      }
      s += seq.length;
      continue;
    }
    ++s;
    *p++ = '\\';
    switch (c) {
      case '"':
        *p++ = '"';
        break;
      case '\\':
        *p++ = '\\';
        break;
      case 0x08:
        *p++ = 'b';
        break;
      case 0x09:
        *p++ = 't';
        break;
      case 0x0A:
        *p++ = 'n';
        break;
      case 0x0C:
        *p++ = 'f';
        break;
      case 0x0D:
        *p++ = 'r';
        break;
      default:
        std::memcpy(p, "u00", 3);
        p[3] = kHex[c >> 4];
        p[4] = kHex[c & 0xF];
        p += 5;
    }
  }
  *p++ = '"';
  p_ = p;
}

// Room for a JSON string literal of `text`: at most six bytes for each byte (\u00xx) and
// the quotes.
std::size_t string_room(std::string_view text) {
  return 6 * text.size() + 2;
}

// The room of everything but the strings of a line: its keys, punctuation, numbers and
// enumeration texts, for the longest kind.
constexpr std::size_t kFixedRoom = 256;

struct StringRoom {
  std::size_t operator()(const RunStart& e) const { return string_room(e.run); }
  std::size_t operator()(const CallStart& e) const {
    return string_room(e.call) + string_room(e.target) + string_room(e.op);
  }
  std::size_t operator()(const CallEnd& e) const {
    return string_room(e.call) + string_room(e.target) + string_room(e.result);
  }
  template <class Kind>
  std::size_t operator()(const Kind& e) const {
    return string_room(e.call) + string_room(e.target);
  }
};

void call_target(Cursor& out, const std::string& call, const std::string& target) {
  out.lit(",\"call\":");
  out.json_string(call);
  out.lit(",\"target\":");
  out.json_string(target);
}

struct Fields {
  Cursor& out;

  void operator()(const RunStart& e) const {
    out.lit(",\"run\":");
    out.json_string(e.run);
    if (e.wall_ms) {
      out.lit(",\"wall_ms\":");
      out.u64(*e.wall_ms);
    }
    if (e.pid) {
      out.lit(",\"pid\":");
      out.u64(*e.pid);
    }
  }
  void operator()(const CallStart& e) const {
    call_target(out, e.call, e.target);
    out.lit(",\"op\":");
    out.json_string(e.op);
  }
  void operator()(const CacheHit& e) const {
    call_target(out, e.call, e.target);
    out.lit(",\"scope\":");
    out.quoted(cache_store_text(e.scope));
  }
  void operator()(const CacheMiss& e) const {
    call_target(out, e.call, e.target);
    out.lit(",\"scope\":");
    out.quoted(cache_store_text(e.scope));
  }
  void operator()(const Throttle& e) const {
    call_target(out, e.call, e.target);
    out.lit(",\"wait_ms\":");
    out.u64(e.wait_ms);
  }
  void operator()(const BreakerReject& e) const { call_target(out, e.call, e.target); }
  void operator()(const BreakerHalfOpen& e) const { call_target(out, e.call, e.target); }
  void operator()(const BreakerOpen& e) const {
    call_target(out, e.call, e.target);
    out.lit(",\"cooldown_ms\":");
    out.u64(e.cooldown_ms);
  }
  void operator()(const BreakerClose& e) const { call_target(out, e.call, e.target); }
  void operator()(const AttemptStart& e) const {
    call_target(out, e.call, e.target);
    out.lit(",\"attempt\":");
    out.u64(e.attempt);
  }
  void operator()(const AttemptError& e) const {
    call_target(out, e.call, e.target);
    out.lit(",\"attempt\":");
    out.u64(e.attempt);
    out.lit(",\"class\":");
    out.quoted(error_class_text(e.error_class));
    if (e.http_status) {
      out.lit(",\"http_status\":");
      out.u64(*e.http_status);
    }
  }
  void operator()(const Backoff& e) const {
    call_target(out, e.call, e.target);
    out.lit(",\"attempt\":");
    out.u64(e.attempt);
    out.lit(",\"wait_ms\":");
    out.u64(e.wait_ms);
  }
  void operator()(const CallEnd& e) const {
    call_target(out, e.call, e.target);
    out.lit(",\"result\":");
    out.json_string(e.result);
    if (e.code) {
      out.lit(",\"code\":");
      out.quoted(error_code_text(*e.code));
    }
    out.lit(",\"attempts\":");
    out.u64(e.attempts);
  }
};

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  out.resize(at + string_room(text));
  Cursor cursor(out.data() + at);
  cursor.json_string(text);
  out.resize(static_cast<std::size_t>(cursor.end() - out.data()));
}

std::size_t event_line_bound(const Event& event) {
  return kFixedRoom + std::visit(StringRoom{}, event.kind);
}

char* write_event_line(char* out, const Event& event) {
  Cursor cursor(out);
  cursor.lit("{\"v\":");
  cursor.u64(event.v);
  cursor.lit(",\"seq\":");
  cursor.u64(event.seq);
  cursor.lit(",\"ms\":");
  cursor.u64(event.ms);
  cursor.lit(",\"event\":");
  cursor.quoted(event_name(event.kind));
  std::visit(Fields{cursor}, event.kind);
  cursor.lit("}\n");
  return cursor.end();
}

void append_event_line(std::string& out, const Event& event) {
  const std::size_t at = out.size();
  out.resize(at + event_line_bound(event));
  char* end = write_event_line(out.data() + at, event);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

std::string encode_event_line(const Event& event) {
  std::string out;
  append_event_line(out, event);
  return out;
}

}  // namespace vorn::events
