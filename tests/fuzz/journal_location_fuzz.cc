// Journal locations: accepted exactly when a scheme is followed by at least one more
// character and no NUL is inside, and stored byte for byte; a refused one is shown with
// its credentials hidden.

#include "api/hidden_credentials.h"
#include "api/policy/journal_location.h"
#include "api/text.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  using namespace vorn::fuzz;
  std::string_view text = as_text(data, size);
  auto parsed = parse_journal_location(text);
  bool has_nul = text.find('\0') != std::string_view::npos;
  bool want = !has_nul && ((text.starts_with("file:") && text.size() > 5) ||
                           (text.starts_with("postgres://") && text.size() > 11) ||
                           (text.starts_with("postgresql://") && text.size() > 13));
  FUZZ_CHECK(parsed.ok() == want);
  if (parsed.ok()) {
    FUZZ_CHECK(parsed->text == text);
    return 0;
  }
  const ParseError& e = parsed.error();
  const std::string shown = hide_location_credentials(text);
  FUZZ_CHECK(e.input == shown && e.kind == "journal location");
  if (has_nul) {
    FUZZ_CHECK(e.text() == "invalid journal location literal: " + quote(shown) +
                               " \u2014 it contains a NUL character");
  } else {
    FUZZ_CHECK(!e.detail);
    FUZZ_CHECK(e.text() == "unparseable journal location literal: " + quote(shown));
  }
  return 0;
}
