#ifndef VORN_JOURNAL_HIDDEN_CREDENTIALS_H_
#define VORN_JOURNAL_HIDDEN_CREDENTIALS_H_

#include <string>
#include <string_view>

namespace vorn::journal {

// A PostgreSQL connection text as it may be shown in a message. Connection texts carry
// passwords, so they never reach logs or events, and messages show only this form:
//   - no "://": "postgres://<malformed>";
//   - otherwise everything between "://" and the last "@" after it (user name and
//     password) becomes "***": "postgres://***@db.internal:5432/app";
//   - the value of every "password=" query parameter becomes "***".
// The scheme, host, port, database name and other parameters stay visible.
std::string hide_credentials(std::string_view connection);

// `message` (a client error about `connection`) with the connection's secrets removed:
// the connection text itself is replaced by its hidden form, and every double-quoted part
// that contains the user-and-password part, the password or a "password=" value becomes
// "***". libpq quotes the offending token when it cannot parse a connection text, and that
// token may be the password.
std::string scrub_credentials(std::string_view message, std::string_view connection);

}  // namespace vorn::journal

#endif  // VORN_JOURNAL_HIDDEN_CREDENTIALS_H_
