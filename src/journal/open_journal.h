#ifndef VORN_JOURNAL_OPEN_JOURNAL_H_
#define VORN_JOURNAL_OPEN_JOURNAL_H_

#include <memory>
#include <string_view>

#include "api/result.h"
#include "api/vorn_error.h"
#include "journal/journal.h"
#include "journal/journal_backend.h"

namespace vorn::journal {

// Opening a journal, for the two places that do it: a policy's journal location and the
// handle's constructor. Both go through one factory: an SQLite file gets its missing
// parent directories first (mode 0777 before the umask; existing ones are fine) and is
// opened with the system clock; a PostgreSQL database is connected to (which blocks for
// up to the connect timeout, 10 s unless the location sets one). Failures are "VORN-E040"
// with the wording of the caller.

// The policy path. Failure messages:
//   SQLite      "could not open the policy-selected journal at {path}: {error}. Check the
//               path and directory permissions, or drop the `journal` key to use the
//               default .vorn/journal.db."
//   PostgreSQL  "could not open the policy-selected journal at {location}: {error}. Check
//               the connection string, that the server is reachable, and that the
//               connecting role can create tables, or drop the `journal` key to use the
//               default .vorn/journal.db."
// where {error} is the operating-system error of the directory creation or the journal
// error's text, and {location} the connection text with credentials hidden.
Result<std::shared_ptr<Journal>, VornError> open(const JournalBackend& backend);

// The constructor's journal path: a PostgreSQL database for a "postgres://" or
// "postgresql://" URI, else an SQLite file at `path` as given (relative to the working
// directory). Failure messages: "journal dir {parent}: {os error}" when the parent
// directory cannot be created, "journal open {path}: {journal error}" otherwise (a URI
// with its credentials hidden).
Result<std::shared_ptr<Journal>, VornError> open_journal_path(std::string_view path);

}  // namespace vorn::journal

#endif  // VORN_JOURNAL_OPEN_JOURNAL_H_
