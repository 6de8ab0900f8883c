#ifndef VORN_API_POLICY_JOURNAL_LOCATION_H_
#define VORN_API_POLICY_JOURNAL_LOCATION_H_

#include <string>
#include <string_view>

#include "api/policy/parse_error.h"
#include "api/result.h"

namespace vorn {

// Where the journal lives, exactly as written: "file:{path}", or "postgres://{...}" or
// "postgresql://{...}" (libpq reads both).
struct JournalLocation {
  std::string text;

  bool operator==(const JournalLocation&) const = default;
};

// Accepts a text that starts with "file:", "postgres://" or "postgresql://", has at least
// one more character and contains no NUL; nothing is trimmed or normalised. Errors have
// kind "journal location" (with a detail for a NUL); their input is the text with its
// credentials hidden (hide_location_credentials), since errors end up in messages.
Result<JournalLocation, ParseError> parse_journal_location(std::string_view text);

}  // namespace vorn

#endif  // VORN_API_POLICY_JOURNAL_LOCATION_H_
