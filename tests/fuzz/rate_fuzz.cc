// Rate texts: compared with a model of the grammar; rejections carry the input verbatim.

#include <string>

#include "api/policy/rate.h"
#include "api/text.h"
#include "fuzz_support.h"

namespace vorn::fuzz {
namespace {

// Reads the rate grammar directly: trim, split at the first '/', an optional '+' and at least one
// digit on the left, and a unit on the right that becomes a period in milliseconds. For example, "
// +5 / min " gives count 5 and period 60000; "0/s", "5/" and "5/ms" give nullopt.
std::optional<Rate> model(std::string_view text) {
  std::string_view s = reference_trim(text);
  std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view left = reference_trim(s.substr(0, slash));
  if (left.starts_with('+')) left.remove_prefix(1);
  if (left.empty()) return std::nullopt;
  // The 128-bit accumulator lets the bound test run after each digit without wrapping: before a
  // digit, count is at most UINT64_MAX, so count*10+9 still fits.
  unsigned __int128 count = 0;
  for (char c : left) {
    if (c < '0' || c > '9') return std::nullopt;
    count = count * 10 + static_cast<unsigned>(c - '0');
    if (count > UINT64_MAX) return std::nullopt;
  }
  // Zero is rejected however it is written, so "000/s" fails as well.
  if (count == 0) return std::nullopt;
  std::string_view right = reference_trim(s.substr(slash + 1));
  std::uint64_t period = 0;
  if (right == "s" || right == "sec") {
    period = 1000;
  } else if (right == "min") {
    period = 60000;
  } else if (right == "h" || right == "hour") {
    period = 3600000;
  } else {
    return std::nullopt;
  }
  return Rate{static_cast<std::uint64_t>(count), period};
}

}  // namespace
}  // namespace vorn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  using namespace vorn::fuzz;
  std::string_view text = as_text(data, size);
  auto parsed = parse_rate(text);
  std::optional<Rate> want = model(text);
  FUZZ_CHECK(parsed.ok() == want.has_value());
  if (parsed.ok()) {
    FUZZ_CHECK(*parsed == *want);
    // The earlier equality with the model limits the period to 1000, 60000 or 3600000, so these
    // three unit names cover every accepted rate; re-parsing the canonical "count/unit" text must
    // give the same rate back.
    const char* period = parsed->period_ms == 1000 ? "s" : parsed->period_ms == 60000 ? "min" : "h";
    auto again = parse_rate(std::to_string(parsed->count) + "/" + period);
    FUZZ_CHECK(again.ok() && *again == *parsed);
    return 0;
  }
  const ParseError& e = parsed.error();
  // A rejection keeps the input unchanged and carries no detail.
  FUZZ_CHECK(e.input == text && e.kind == "rate" && !e.detail);
  FUZZ_CHECK(e.text() == "unparseable rate literal: " + quote(text));
  // Quoting must not turn well-formed UTF-8 input into an ill-formed message.
  if (well_formed_utf8(text)) FUZZ_CHECK(well_formed_utf8(e.text()));
  return 0;
}
