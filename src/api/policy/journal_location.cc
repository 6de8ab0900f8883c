#include "api/policy/journal_location.h"

namespace vorn {

Result<JournalLocation, ParseError> parse_journal_location(std::string_view text) {
  // No file name and no connection string can hold a NUL: the text would be cut short at
  // it, silently naming another journal.
  if (text.find('\0') != std::string_view::npos) {
    return ParseError{std::string(text), "journal location", "it contains a NUL character"};
  }
  for (std::string_view scheme : {std::string_view("file:"), std::string_view("postgres://")}) {
    if (text.size() > scheme.size() && text.starts_with(scheme))
      return JournalLocation{std::string(text)};
  }
  return parse_error(text, "journal location");
}

}  // namespace vorn
