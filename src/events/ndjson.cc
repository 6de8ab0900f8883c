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

void append_u64(std::string& out, std::uint64_t n) {
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// Up to this many bytes of a field are put together on the stack and appended at once:
// every key and enumeration text is far shorter.
constexpr std::size_t kShortField = 48;

// ,"key":
void key(std::string& out, std::string_view k) {
  if (k.size() + 4 > kShortField) {
    out.append(",\"", 2);
    out.append(k);
    out.append("\":", 2);
    return;
  }
  char buf[kShortField];
  buf[0] = ',';
  buf[1] = '"';
  std::memcpy(buf + 2, k.data(), k.size());
  buf[k.size() + 2] = '"';
  buf[k.size() + 3] = ':';
  out.append(buf, k.size() + 4);
}

void str_field(std::string& out, std::string_view k, std::string_view v) {
  key(out, k);
  append_json_string(out, v);
}

void num_field(std::string& out, std::string_view k, std::uint64_t v) {
  key(out, k);
  append_u64(out, v);
}

// Text that needs no escaping (enumeration texts).
void raw_str_field(std::string& out, std::string_view k, std::string_view v) {
  const std::size_t size = k.size() + v.size() + 6;
  if (size > kShortField) {
    key(out, k);
    out.push_back('"');
    out.append(v);
    out.push_back('"');
    return;
  }
  // ,"key":"value"
  char buf[kShortField];
  buf[0] = ',';
  buf[1] = '"';
  std::memcpy(buf + 2, k.data(), k.size());
  char* p = buf + 2 + k.size();
  *p++ = '"';
  *p++ = ':';
  *p++ = '"';
  std::memcpy(p, v.data(), v.size());
  p[v.size()] = '"';
  out.append(buf, size);
}

void call_target(std::string& out, const std::string& call, const std::string& target) {
  str_field(out, "call", call);
  str_field(out, "target", target);
}

struct Fields {
  std::string& out;

  void operator()(const RunStart& e) const {
    str_field(out, "run", e.run);
    if (e.wall_ms) num_field(out, "wall_ms", *e.wall_ms);
    if (e.pid) num_field(out, "pid", *e.pid);
  }
  void operator()(const CallStart& e) const {
    call_target(out, e.call, e.target);
    str_field(out, "op", e.op);
  }
  void operator()(const CacheHit& e) const {
    call_target(out, e.call, e.target);
    raw_str_field(out, "scope", cache_store_text(e.scope));
  }
  void operator()(const CacheMiss& e) const {
    call_target(out, e.call, e.target);
    raw_str_field(out, "scope", cache_store_text(e.scope));
  }
  void operator()(const Throttle& e) const {
    call_target(out, e.call, e.target);
    num_field(out, "wait_ms", e.wait_ms);
  }
  void operator()(const BreakerReject& e) const { call_target(out, e.call, e.target); }
  void operator()(const BreakerHalfOpen& e) const { call_target(out, e.call, e.target); }
  void operator()(const BreakerOpen& e) const {
    call_target(out, e.call, e.target);
    num_field(out, "cooldown_ms", e.cooldown_ms);
  }
  void operator()(const BreakerClose& e) const { call_target(out, e.call, e.target); }
  void operator()(const AttemptStart& e) const {
    call_target(out, e.call, e.target);
    num_field(out, "attempt", e.attempt);
  }
  void operator()(const AttemptError& e) const {
    call_target(out, e.call, e.target);
    num_field(out, "attempt", e.attempt);
    raw_str_field(out, "class", error_class_text(e.error_class));
    if (e.http_status) num_field(out, "http_status", *e.http_status);
  }
  void operator()(const Backoff& e) const {
    call_target(out, e.call, e.target);
    num_field(out, "attempt", e.attempt);
    num_field(out, "wait_ms", e.wait_ms);
  }
  void operator()(const CallEnd& e) const {
    call_target(out, e.call, e.target);
    str_field(out, "result", e.result);
    if (e.code) raw_str_field(out, "code", error_code_text(*e.code));
    num_field(out, "attempts", e.attempts);
  }
};

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;  // start of the pending unescaped run
  for (; p != end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (kPlainAscii[c]) continue;
    if (c >= 0x80) {
      // Text from outside may hold bytes that are not UTF-8; each ill-formed sequence
      // becomes U+FFFD so that the line stays valid JSON.
      Utf8Sequence seq = utf8_sequence(std::string_view(p, static_cast<std::size_t>(end - p)));
      if (!seq.valid) {
        out.append(run, p);
        out.append("\xEF\xBF\xBD", 3);
        run = p + seq.length;
      }
      p += seq.length - 1;
      continue;
    }
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"':
        out.append("\\\"", 2);
        break;
      case '\\':
        out.append("\\\\", 2);
        break;
      case 0x08:
        out.append("\\b", 2);
        break;
      case 0x09:
        out.append("\\t", 2);
        break;
      case 0x0A:
        out.append("\\n", 2);
        break;
      case 0x0C:
        out.append("\\f", 2);
        break;
      case 0x0D:
        out.append("\\r", 2);
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  out.append(run, end);
  out.push_back('"');
}

void append_event_line(std::string& out, const Event& event) {
  out.append("{\"v\":", 5);
  append_u64(out, event.v);
  num_field(out, "seq", event.seq);
  num_field(out, "ms", event.ms);
  raw_str_field(out, "event", event_name(event.kind));
  std::visit(Fields{out}, event.kind);
  out.append("}\n", 2);
}

std::string encode_event_line(const Event& event) {
  std::string out;
  out.reserve(128);
  append_event_line(out, event);
  return out;
}

}  // namespace vorn::events
