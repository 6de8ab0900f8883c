/*
 * Turns one feed record (a JSON object) into the short text of a trace-table row. describe_event
 * picks a phrase by the record's "event" and fills it with member values, each taken through
 * member(), which escapes strings with printable() and collapses containers. A record of an
 * unknown kind falls back to other_members(), which lists every member not named in kCommon.
 * event_ms gives the row's time column.
 */
#include "tools/vorn/event_text.h"

#include <string_view>

#include "tools/vorn/display.h"

namespace vorn::tool {
namespace {

// A scalar member as text ("?" when missing); containers are not spelled out, so a
// hostile record cannot make the table deep or wide.
std::string member(const Json& record, const char* name) {
  auto it = record.find(name);
  if (it == record.end()) return "?";
  if (it->is_string()) return printable(it->get_ref<const std::string&>());
  if (it->is_array()) return "[...]";
  if (it->is_object()) return "{...}";
  // Numbers, booleans and null come out as their JSON text: 3 gives "3", true gives "true".
  return it->dump();
}

std::string other_members(const Json& record) {
  static constexpr std::string_view kCommon[] = {"v", "seq", "ms", "event", "call", "target"};
  std::string out;
  for (auto it = record.begin(); it != record.end(); ++it) {
    bool common = false;
    // Example: {"v":1,"event":"x","k":"a","n":[1]} gives "k=a n=[...]". The key is escaped just as
    // a value is.
    for (std::string_view c : kCommon) common = common || it.key() == c;
    if (common) continue;
    if (!out.empty()) out += ' ';
    out += printable(it.key()) + "=" + member(record, it.key().c_str());
  }
  return out;
}

}  // namespace

std::string event_ms(const Json& record) {
  auto it = record.find("ms");
  // Only a non-negative integer is shown; a negative or fractional number, or a string, gives "?".
  return it != record.end() && it->is_number_unsigned() ? it->dump() : "?";
}

std::string describe_event(const Json& record) {
  const std::string event = member(record, "event");
  if (event == "call_start") return member(record, "target") + " " + member(record, "op");
  if (event == "cache_hit" || event == "cache_miss") return member(record, "scope") + " cache";
  if (event == "throttle") return "rate limit, waited " + member(record, "wait_ms") + " ms";
  if (event == "breaker_reject") return "breaker open, call refused";
  if (event == "breaker_half_open") return "breaker half-open, trial call";
  if (event == "breaker_open") {
    return "breaker opened, cooldown " + member(record, "cooldown_ms") + " ms";
  }
  if (event == "breaker_close") return "breaker closed";
  if (event == "attempt_start") return "attempt " + member(record, "attempt");
  if (event == "attempt_error") {
    std::string out =
        "attempt " + member(record, "attempt") + " failed: " + member(record, "class");
    if (record.contains("http_status")) out += ", HTTP " + member(record, "http_status");
    return out;
  }
  if (event == "backoff") {
    return "after attempt " + member(record, "attempt") + ", wait " + member(record, "wait_ms") +
           " ms";
  }
  if (event == "call_end") {
    std::string out = member(record, "result");
    if (record.contains("code")) out += " " + member(record, "code");
    const std::string attempts = member(record, "attempts");
    // attempts is already text, so a count of 1 stored as a number or as the string "1" reads "1
    // attempt", and a missing one reads "? attempts".
    return out + " after " + attempts + (attempts == "1" ? " attempt" : " attempts");
  }
  return other_members(record);
}

}  // namespace vorn::tool
