// Float literals (the factor of an exponential schedule): accepted exactly when the text
// matches the decimal grammar, and then read to the same double as the C library's
// correctly rounded strtod (NaN only as NaN).

#include <cmath>
#include <cstdlib>
#include <string>

#include "api/policy/float_literal.h"
#include "fuzz_support.h"

namespace vorn::fuzz {
namespace {

// Folds only ASCII A-Z in `a`, so `lower` must already be lowercase; for example "InFiNiTy"
// matches "infinity", while non-ASCII bytes must match exactly.
bool iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != lower[i]) return false;
  }
  return true;
}

// Length of the run of ASCII digits starting at i; 0 when i is at or past the end.
std::size_t digits(std::string_view s, std::size_t i) {
  std::size_t n = 0;
  while (i + n < s.size() && s[i + n] >= '0' && s[i + n] <= '9') ++n;
  return n;
}

// Optional sign, then either inf, infinity or nan in any case, or digits with an optional '.'
// fraction, needing a digit on at least one side of the point, then an optional exponent that must
// have digits. The whole text must be used: "1." and ".5e-3" pass, while "." and "1e+" fail. Hex
// forms and surrounding spaces are refused, although strtod reads them.
bool matches_grammar(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (iequals(s, "inf") || iequals(s, "infinity") || iequals(s, "nan")) return true;
  std::size_t i = 0;
  std::size_t whole = digits(s, i);
  i += whole;
  std::size_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    fraction = digits(s, i + 1);
    i += 1 + fraction;
  }
  if (whole + fraction == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent = digits(s, i);
    if (exponent == 0) return false;
    i += exponent;
  }
  return i == s.size();
}

}  // namespace
}  // namespace vorn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  using namespace vorn::fuzz;
  std::string_view text = as_text(data, size);
  std::optional<double> parsed = parse_float_literal(text);
  FUZZ_CHECK(parsed.has_value() == matches_grammar(text));
  if (!parsed) return 0;
  // strtod needs a NUL-terminated string, and the fuzz bytes have no terminator.
  std::string copy(text);
  char* end = nullptr;
  double want = std::strtod(copy.c_str(), &end);
  // strtod must consume every character, so any text the grammar accepts is one whole strtod
  // number.
  FUZZ_CHECK(end == copy.c_str() + copy.size());
  // NaN sign and payload bits may differ, so NaN is only checked as NaN; every other value must
  // match bit for bit, which tells 0.0 apart from -0.0.
  if (std::isnan(want)) {
    FUZZ_CHECK(std::isnan(*parsed));
  } else {
    FUZZ_CHECK(same_double(*parsed, want));
  }
  return 0;
}
