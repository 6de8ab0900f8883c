// White space trimming and splitting of the policy grammars, compared with a model that
// decodes the text as UTF-8 first (an ill-formed byte is never white space).

#include <vector>

#include "api/policy/unicode_space.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  using namespace vorn::fuzz;
  std::string_view text = as_text(data, size);
  std::string_view trimmed = trim_space(text);
  std::string_view want = reference_trim(text);
  // Same bytes at the same place: the result is a view into the input.
  FUZZ_CHECK(trimmed.size() == want.size());
  FUZZ_CHECK(want.empty() || trimmed.data() == want.data());

  std::vector<std::string_view> tokens = split_space(text);
  std::vector<std::string_view> want_tokens = reference_split(text);
  FUZZ_CHECK(tokens.size() == want_tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    FUZZ_CHECK(tokens[i].data() == want_tokens[i].data());
    FUZZ_CHECK(tokens[i].size() == want_tokens[i].size());
  }
  return 0;
}
