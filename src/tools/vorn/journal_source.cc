/*
 * Turns a --journal location into an open journal. open_journal_reader picks PostgreSQL or SQLite
 * by the location's prefix and opens it for reading without creating anything. It then runs
 * check_journal for the vorn_meta table and the schema version. open_journal_writer reopens an
 * already checked location through the core's journal classes, for the commands that change a
 * journal, and failure messages hide PostgreSQL credentials.
 */
#include "tools/vorn/journal_source.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "api/hidden_credentials.h"
#include "journal/postgres_journal.h"
#include "journal/sqlite_journal.h"

namespace vorn::tool {
namespace {

// Checks that the open database is a journal the tool reads; the reason when it is not.
Result<bool, std::string> check_journal(JournalReader& reader) {
  auto has_meta = reader.table_exists("vorn_meta");
  if (!has_meta.ok()) return has_meta.error().message();
  if (!*has_meta) return std::string("not a vorn journal (it has no vorn_meta table)");
  auto version = reader.schema_version();
  if (!version.ok()) return version.error().message();
  // A vorn_meta without a version reads as "none", fails the comparison, and yields the journal's
  // schema-version error text.
  const std::string found = version->value_or("none");
  if (found != kReadableSchemaVersion) return journal::Error::schema_version(found).text();
  return true;
}

Result<std::unique_ptr<JournalReader>, ToolError> open_file(const std::filesystem::path& path) {
  const std::string name = path.string();
  std::error_code ec;
  // The error code is not examined: a path whose status cannot be read does not exist as far as
  // this check goes, so it is reported as missing.
  const auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) {
    return ToolError::failure("no journal at " + name + " (no such file)");
  }
  if (std::filesystem::is_directory(status)) {
    return ToolError::failure("no journal at " + name + " (it is a directory)");
  }
  auto reader = JournalReader::open_sqlite(path);
  if (!reader.ok()) return ToolError::failure("journal " + name + ": " + reader.error().message());
  return std::move(reader).value();
}

bool is_postgres(std::string_view location) {
  return location.starts_with("postgres://") || location.starts_with("postgresql://");
}

// The SQLite path a location names ("file:" dropped); empty when it names none.
std::string_view sqlite_path(std::string_view location) {
  // Only one "file:" prefix is dropped: "file:a.db" gives "a.db", while "file:" and "" both give
  // the empty path.
  if (location.starts_with("file:")) location.remove_prefix(5);
  return location;
}

// The database at `location`, opened for reading.
Result<std::unique_ptr<JournalReader>, ToolError> open_location(std::string_view location) {
  if (is_postgres(location)) {
    auto reader = JournalReader::open_postgres(location);
    if (!reader.ok()) {
      return ToolError::failure("journal " + hide_credentials(location) + ": " +
                                reader.error().message());
    }
    return std::move(reader).value();
  }
  const std::string_view path = sqlite_path(location);
  if (path.empty()) return ToolError::usage("--journal needs a path or a postgres:// location");
  return open_file(std::filesystem::path(path));
}

}  // namespace

Result<std::unique_ptr<JournalReader>, ToolError> open_journal_reader(std::string_view location) {
  auto reader = open_location(location);
  if (!reader.ok()) return reader;
  auto checked = check_journal(**reader);
  // The message uses the reader's shown_location, which hides PostgreSQL credentials.
  if (!checked.ok()) {
    return ToolError::failure("journal " + (*reader)->shown_location() + ": " + checked.error());
  }
  return reader;
}

Result<std::shared_ptr<journal::Journal>, ToolError> open_journal_writer(
    std::string_view location) {
  // Runs neither the existence check nor the schema check: callers pass a location that
  // open_journal_reader has already accepted.
  if (is_postgres(location)) {
    auto journal = journal::PostgresJournal::open(std::string(location));
    if (!journal.ok()) {
      return ToolError::failure("journal " + hide_credentials(location) + ": " +
                                journal_error_text(journal.error()));
    }
    return std::shared_ptr<journal::Journal>(std::move(journal).value());
  }
  const std::filesystem::path path(sqlite_path(location));
  auto journal = journal::SqliteJournal::open(path);
  if (!journal.ok()) {
    return ToolError::failure("journal " + path.string() + ": " +
                              journal_error_text(journal.error()));
  }
  return std::shared_ptr<journal::Journal>(std::move(journal).value());
}

std::string journal_error_text(const journal::Error& error) {
  return error.is_storage() ? error.message() : error.text();
}

}  // namespace vorn::tool
