#ifndef VORN_API_HIDDEN_CREDENTIALS_H_
#define VORN_API_HIDDEN_CREDENTIALS_H_

#include <string>
#include <string_view>

namespace vorn {

// A PostgreSQL connection text as it may be shown in a message. Connection texts carry
// passwords, so they never reach logs or events, and messages show only this form:
//   - no "://": "postgres://<malformed>";
//   - otherwise everything between "://" and the last "@" after it (user name and
//     password) becomes "***": "postgres://***@db.internal:5432/app";
//   - the value of every query parameter that libpq reads as a password ("password" or
//     "sslpassword", also with a percent-encoded name such as "pass%77ord") becomes "***".
// The scheme, host, port, database name and other parameters stay visible.
std::string hide_credentials(std::string_view connection);

// A journal location as written in a policy, which may be anything, for a message about
// it: a "file:" location as it is; a text with "://" as hide_credentials shows it; any
// other text with its password parameters hidden and, when it has an "@", everything from
// its first ":" to its last "@" (where a mistyped URI keeps its user and password) as
// "***".
std::string hide_location_credentials(std::string_view location);

// `message` (a client error about `connection`) with the connection's secrets removed:
// the connection text itself is replaced by its hidden form, and every double-quoted part
// that contains the user-and-password part, the password or a password parameter's value
// (as written or percent-decoded) becomes "***". libpq quotes the offending token when it
// cannot parse a connection text, and that token may be the password.
std::string scrub_credentials(std::string_view message, std::string_view connection);

}  // namespace vorn

#endif  // VORN_API_HIDDEN_CREDENTIALS_H_
