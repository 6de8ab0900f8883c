#include "api/policy/journal_location.h"

#include "api/hidden_credentials.h"

namespace vorn {

Result<JournalLocation, ParseError> parse_journal_location(std::string_view text) {
  // A location that is refused is shown in the error, and a connection text carries its
  // password: the error shows it with its credentials hidden.
  const auto refuse = [&](std::optional<std::string_view> detail) {
    return ParseError{hide_location_credentials(text), "journal location", detail};
  };
  // No file name and no connection string can hold a NUL: the text would be cut short at
  // it, silently naming another journal.
  if (text.find('\0') != std::string_view::npos) return refuse("it contains a NUL character");
  // Both URI schemes libpq reads name a PostgreSQL database.
  for (std::string_view scheme : {std::string_view("file:"), std::string_view("postgres://"),
                                  std::string_view("postgresql://")}) {
    if (text.size() > scheme.size() && text.starts_with(scheme))
      return JournalLocation{std::string(text)};
  }
  return refuse(std::nullopt);
}

}  // namespace vorn
