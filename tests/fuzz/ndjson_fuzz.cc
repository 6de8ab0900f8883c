// Event records built from fuzz-chosen fields (strings of arbitrary bytes, control
// characters and ill-formed UTF-8 included). Every encoded record must be exactly one
// line of valid JSON whose members come in the record's order with the record's values;
// strings that were UTF-8 read back unchanged; and every string is written exactly as
// nlohmann writes it (the same escapes, U+FFFD for ill-formed sequences).

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "events/ndjson.h"
#include "fuzz_support.h"

namespace vorn::fuzz {
namespace {

using events::Event;
using events::EventKind;
using OrderedJson = nlohmann::ordered_json;

// What the line must hold after "v", "seq", "ms" and "event": member names and values,
// numbers as unsigned integers and texts as the bytes they came from.
struct Member {
  // Member name expected at this position, after the four fixed keys.
  std::string key;
  // Set for integer members, which must appear as unsigned JSON numbers; when empty, the member is
  // a string and `text` holds it.
  std::optional<std::uint64_t> number;
  // Raw bytes as drawn, which may be ill-formed UTF-8 or contain control characters.
  std::string text;
};

// Draws each event field from the fuzz input and records it in members_ in the order drawn. The
// order of calls inside kind() is therefore the order the encoded line must list the members, so
// reordering those calls changes what is checked.
class Builder {
 public:
  explicit Builder(FuzzedDataProvider& in) : in_(in) {}

  std::string text(const char* key) {
    // Up to 48 arbitrary bytes.
    std::string s = in_.ConsumeRandomLengthString(48);
    members_.push_back({key, std::nullopt, s});
    return s;
  }
  template <class T>
  T number(const char* key) {
    T n = in_.ConsumeIntegral<T>();
    members_.push_back({key, n, {}});
    return n;
  }
  template <class T>
  std::optional<T> maybe_number(const char* key) {
    // One bool decides whether the field is present; when it is absent no member is recorded, so
    // the line must leave out that key.
    if (!in_.ConsumeBool()) return std::nullopt;
    return number<T>(key);
  }
  // Records a string member without consuming any input, for enum values whose text is already
  // known.
  void fixed(const char* key, std::string_view value) {
    members_.push_back({key, std::nullopt, std::string(value)});
  }
  events::CacheStore store(const char* key) {
    auto s = in_.ConsumeBool() ? events::CacheStore::kPersistent : events::CacheStore::kMemory;
    fixed(key, events::cache_store_text(s));
    return s;
  }

  EventKind kind() {
    using namespace events;
    // Picks from 0 to 12; cases 0 to 11 are listed and 12 falls to the default, CallEnd.
    switch (in_.ConsumeIntegralInRange(0, 12)) {
      case 0: {
        RunStart e;
        e.run = text("run");
        e.wall_ms = maybe_number<std::uint64_t>("wall_ms");
        e.pid = maybe_number<std::uint32_t>("pid");
        return e;
      }
      case 1: {
        CallStart e;
        e.call = text("call");
        e.target = text("target");
        e.op = text("op");
        return e;
      }
      case 2: {
        // Initializers in a braced list are evaluated left to right, so "call" is drawn and
        // recorded before "target".
        CacheHit e{text("call"), text("target")};
        e.scope = store("scope");
        return e;
      }
      case 3: {
        CacheMiss e{text("call"), text("target")};
        e.scope = store("scope");
        return e;
      }
      case 4: {
        Throttle e{text("call"), text("target")};
        e.wait_ms = number<std::uint64_t>("wait_ms");
        return e;
      }
      case 5:
        return BreakerReject{text("call"), text("target")};
      case 6:
        return BreakerHalfOpen{text("call"), text("target")};
      case 7: {
        BreakerOpen e{text("call"), text("target")};
        e.cooldown_ms = number<std::uint64_t>("cooldown_ms");
        return e;
      }
      case 8:
        return BreakerClose{text("call"), text("target")};
      case 9: {
        AttemptStart e{text("call"), text("target")};
        e.attempt = number<std::uint32_t>("attempt");
        return e;
      }
      case 10: {
        AttemptError e;
        e.call = text("call");
        e.target = text("target");
        e.attempt = number<std::uint32_t>("attempt");
        e.error_class = static_cast<ErrorClass>(in_.ConsumeIntegralInRange(0, 4));
        fixed("class", error_class_text(e.error_class));
        e.http_status = maybe_number<std::uint16_t>("http_status");
        return e;
      }
      case 11: {
        Backoff e{text("call"), text("target")};
        e.attempt = number<std::uint32_t>("attempt");
        e.wait_ms = number<std::uint64_t>("wait_ms");
        return e;
      }
      default: {
        CallEnd e;
        e.call = text("call");
        e.target = text("target");
        e.result = text("result");
        if (in_.ConsumeBool()) {
          // The code is optional; when it is present, its member sits between "result" and
          // "attempts", matching the draw order.
          e.code = static_cast<ErrorCode>(in_.ConsumeIntegralInRange(0, kErrorCodeCount - 1));
          fixed("code", error_code_text(*e.code));
        }
        e.attempts = number<std::uint32_t>("attempts");
        return e;
      }
    }
  }

  const std::vector<Member>& members() const { return members_; }

 private:
  FuzzedDataProvider& in_;
  std::vector<Member> members_;
};

}  // namespace
}  // namespace vorn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  using namespace vorn::fuzz;
  FuzzedDataProvider in(data, size);
  Event event;
  // Half the time v is 1, so the usual version is exercised; otherwise it can be any 32-bit value.
  event.v = in.ConsumeBool() ? 1 : in.ConsumeIntegral<std::uint32_t>();
  event.seq = in.ConsumeIntegral<std::uint64_t>();
  event.ms = in.ConsumeIntegral<std::uint64_t>();
  Builder builder(in);
  event.kind = builder.kind();
  std::string name(events::event_name(event.kind));

  std::string line = events::encode_event_line(event);
  // The line holds exactly one newline, as its last byte, plus at least one other character.
  FUZZ_CHECK(line.size() >= 2 && line.back() == '\n' && line.find('\n') == line.size() - 1);
  // No raw control byte may appear, so control characters inside strings must have been escaped.
  for (unsigned char c : line.substr(0, line.size() - 1)) FUZZ_CHECK(c >= 0x20);

  // Parsed without exceptions and without the newline; a failed parse gives a discarded value,
  // which fails is_object. ordered_json keeps the members in their written order, so their order
  // can be compared.
  OrderedJson parsed = OrderedJson::parse(line.begin(), line.end() - 1, nullptr, false);
  FUZZ_CHECK(parsed.is_object());
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  const std::vector<Member>& members = builder.members();
  // Each kind draws distinct keys, so the count catches both missing and extra members.
  FUZZ_CHECK(keys.size() == 4 + members.size());
  FUZZ_CHECK(keys[0] == "v" && keys[1] == "seq" && keys[2] == "ms" && keys[3] == "event");
  FUZZ_CHECK(parsed["v"] == event.v && parsed["seq"] == event.seq && parsed["ms"] == event.ms);
  FUZZ_CHECK(parsed["event"] == name);
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    FUZZ_CHECK(keys[4 + i] == m.key);
    const OrderedJson& value = parsed[m.key];
    if (m.number) {
      FUZZ_CHECK(value.is_number_unsigned() && value.get<std::uint64_t>() == *m.number);
      continue;
    }
    FUZZ_CHECK(value.is_string());
    // Only well-formed strings must come back unchanged; ill-formed sequences are written as
    // U+FFFD.
    if (well_formed_utf8(m.text)) FUZZ_CHECK(value.get<std::string>() == m.text);

    std::string written;
    events::append_json_string(written, m.text);
    // Reference escaping: compact dump, non-ASCII kept as UTF-8 (ensure_ascii false), ill-formed
    // bytes replaced.
    FUZZ_CHECK(written == Json(m.text).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  return 0;
}
