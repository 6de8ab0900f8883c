/*
 * Parses and prints millisecond durations written as a decimal count and a unit. format_duration
 * picks the largest unit that divides the value, so its output reads back to the same count.
 */
#include "api/policy/duration.h"

#include "api/policy/unicode_space.h"

namespace vorn {

Result<DurationMs, ParseError> parse_duration(std::string_view text) {
  auto fail = [&] { return parse_error(text, "duration"); };
  std::string_view s = trim_space(text);
  std::size_t digits = 0;
  std::uint64_t number = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') {
    std::uint64_t d = static_cast<std::uint64_t>(s[digits] - '0');
    // Each digit is checked for overflow, so "99999999999999999999s" fails instead of wrapping.
    if (__builtin_mul_overflow(number, 10u, &number) || __builtin_add_overflow(number, d, &number))
      return fail();
    ++digits;
  }
  if (digits == 0) return fail();
  std::string_view unit = s.substr(digits);
  std::uint64_t multiplier = 0;
  if (unit == "ms") {
    multiplier = 1;
  } else if (unit == "s") {
    multiplier = 1000;
  } else if (unit == "m") {
    multiplier = 60000;
  } else if (unit == "h") {
    multiplier = 3600000;
  } else {
    return fail();
  }
  DurationMs ms = 0;
  if (__builtin_mul_overflow(number, multiplier, &ms)) return fail();
  return ms;
}

std::string format_duration(DurationMs ms) {
  struct Unit {
    DurationMs ms;
    const char* name;
  };
  constexpr Unit kUnits[] = {{3600000, "h"}, {60000, "m"}, {1000, "s"}};
  for (const Unit& unit : kUnits) {
    // The nonzero check stops 0 from matching "h", so it prints "0ms". For example, 5400000 is not
    // whole hours but is 90 minutes, giving "90m".
    if (ms != 0 && ms % unit.ms == 0) return std::to_string(ms / unit.ms) + unit.name;
  }
  return std::to_string(ms) + "ms";
}

}  // namespace vorn
