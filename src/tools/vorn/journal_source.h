#ifndef VORN_TOOLS_VORN_JOURNAL_SOURCE_H_
#define VORN_TOOLS_VORN_JOURNAL_SOURCE_H_

#include <memory>
#include <string>
#include <string_view>

#include "api/result.h"
#include "journal/error.h"
#include "journal/journal.h"
#include "journal/journal_reader.h"
#include "tools/vorn/tool_error.h"

namespace vorn::tool {

using journal::FlowFilter;
using journal::FlowListing;
using journal::JournalReader;
using journal::StepListing;

// The journal a command reads when --journal is not given.
inline constexpr std::string_view kDefaultJournal = ".vorn/journal.db";

// The schema version the tool reads: vorn_meta's 'schema_version' must hold it.
inline constexpr std::string_view kReadableSchemaVersion = "1";

// Opens the journal at a location as the core's policies write it, plus bare paths, and
// checks that it is a journal of the readable schema version:
//
//   "postgres://..." or "postgresql://..."  a PostgreSQL database
//   "file:{path}"                           an SQLite file at {path}
//   any other text                          an SQLite file at that path
//
// A relative path is taken from the working directory; the file must exist and is never
// created. An empty path ("file:" or "") is a usage error; every other failure names the
// location, credentials hidden: the file is missing or a directory, the client's error
// (not a database, malformed, locked, unreachable), no vorn_meta table, another schema
// version.
Result<std::unique_ptr<JournalReader>, ToolError> open_journal_reader(std::string_view location);

// The journal at a location that open_journal_reader has already checked, opened as the
// core opens it, for the one command that changes a journal (`vorn flows revive`): an
// SQLite file through its own journal (which never creates a file that the check found),
// a PostgreSQL database through the journal's connection (credentials hidden in errors).
Result<std::shared_ptr<journal::Journal>, ToolError> open_journal_writer(std::string_view location);

// What a failed journal operation says in a message: the client's text for a storage
// failure, the journal's text otherwise.
std::string journal_error_text(const journal::Error& error);

}  // namespace vorn::tool

#endif  // VORN_TOOLS_VORN_JOURNAL_SOURCE_H_
