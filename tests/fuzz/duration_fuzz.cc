// Duration texts: compared with a model of the grammar (trim, digits, one unit), and
// every rejection must carry the untrimmed input and display it quoted.

#include <string>

#include "api/policy/duration.h"
#include "api/text.h"
#include "fuzz_support.h"

namespace vorn::fuzz {
namespace {

std::optional<DurationMs> model(std::string_view text) {
  std::string_view s = reference_trim(text);
  std::size_t digits = 0;
  unsigned __int128 number = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') {
    number = number * 10 + static_cast<unsigned>(s[digits] - '0');
    if (number > UINT64_MAX) return std::nullopt;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  std::string_view unit = s.substr(digits);
  unsigned __int128 ms = 0;
  if (unit == "ms") {
    ms = number;
  } else if (unit == "s") {
    ms = number * 1000;
  } else if (unit == "m") {
    ms = number * 60000;
  } else if (unit == "h") {
    ms = number * 3600000;
  } else {
    return std::nullopt;
  }
  if (ms > UINT64_MAX) return std::nullopt;
  return static_cast<DurationMs>(ms);
}

}  // namespace
}  // namespace vorn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  using namespace vorn::fuzz;
  std::string_view text = as_text(data, size);
  auto parsed = parse_duration(text);
  std::optional<DurationMs> want = model(text);
  FUZZ_CHECK(parsed.ok() == want.has_value());
  if (parsed.ok()) {
    FUZZ_CHECK(*parsed == *want);
    // Every value has a canonical text that reads back to it.
    auto again = parse_duration(std::to_string(*parsed) + "ms");
    FUZZ_CHECK(again.ok() && *again == *parsed);
    return 0;
  }
  const ParseError& e = parsed.error();
  FUZZ_CHECK(e.input == text && e.kind == "duration" && !e.detail);
  FUZZ_CHECK(e.text() == "unparseable duration literal: " + quote(text));
  if (well_formed_utf8(text)) FUZZ_CHECK(well_formed_utf8(e.text()));
  return 0;
}
