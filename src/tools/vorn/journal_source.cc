#include "tools/vorn/journal_source.h"

#include "tools/vorn/postgres_reader.h"
#include "tools/vorn/sqlite_reader.h"

namespace vorn::tool {

Result<std::unique_ptr<JournalReader>, ToolError> open_journal_reader(std::string_view location) {
  if (location.starts_with("postgres://") || location.starts_with("postgresql://")) {
    auto reader = PostgresReader::open(location);
    if (!reader.ok()) return reader.error();
    return std::unique_ptr<JournalReader>(std::move(reader).value());
  }
  std::string_view path = location;
  if (path.starts_with("file:")) path.remove_prefix(5);
  if (path.empty()) return ToolError::usage("--journal needs a path or a postgres:// location");
  auto reader = SqliteReader::open(std::filesystem::path(path));
  if (!reader.ok()) return reader.error();
  return std::unique_ptr<JournalReader>(std::move(reader).value());
}

}  // namespace vorn::tool
