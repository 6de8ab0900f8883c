// Retry conditions: accepted exactly for the keywords and the statuses 100 to 599 as
// three digits, and every accepted text is the condition's own text form.

#include "api/policy/condition.h"
#include "api/text.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  using namespace vorn::fuzz;
  std::string_view text = as_text(data, size);
  auto parsed = parse_condition(text);
  bool keyword = text == "conn" || text == "timeout" || text == "cancelled" || text == "other" ||
                 text == "4xx" || text == "5xx";
  bool status = text.size() == 3 &&
                text.find_first_not_of("0123456789") == std::string_view::npos && text >= "100" &&
                text <= "599";
  FUZZ_CHECK(parsed.ok() == (keyword || status));
  if (parsed.ok()) {
    FUZZ_CHECK(parsed->text() == text);
    FUZZ_CHECK((parsed->kind == Condition::Kind::kStatus) == status);
    if (status) FUZZ_CHECK(parsed->status >= 100 && parsed->status <= 599);
    return 0;
  }
  const ParseError& e = parsed.error();
  FUZZ_CHECK(e.input == text && e.kind == "retry condition" && !e.detail);
  FUZZ_CHECK(e.text() == "unparseable retry condition literal: " + quote(text));
  return 0;
}
