#ifndef VORN_TOOLS_VORN_JOURNAL_SOURCE_H_
#define VORN_TOOLS_VORN_JOURNAL_SOURCE_H_

#include <memory>
#include <string_view>

#include "api/result.h"
#include "tools/vorn/journal_reader.h"
#include "tools/vorn/tool_error.h"

namespace vorn::tool {

// The journal a command reads when --journal is not given.
inline constexpr std::string_view kDefaultJournal = ".vorn/journal.db";

// Opens the journal at a location as the core's policies write it, plus bare paths:
//
//   "postgres://..." or "postgresql://..."  a PostgreSQL database (postgres_reader.h)
//   "file:{path}"                           an SQLite file at {path}
//   any other text                          an SQLite file at that path
//
// A relative path is taken from the working directory. An empty path ("file:" or "") is a
// usage error; every other failure names the location, credentials hidden.
Result<std::unique_ptr<JournalReader>, ToolError> open_journal_reader(std::string_view location);

}  // namespace vorn::tool

#endif  // VORN_TOOLS_VORN_JOURNAL_SOURCE_H_
