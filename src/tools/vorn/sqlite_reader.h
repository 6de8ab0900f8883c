#ifndef VORN_TOOLS_VORN_SQLITE_READER_H_
#define VORN_TOOLS_VORN_SQLITE_READER_H_

#include <filesystem>
#include <memory>
#include <string>

#include "journal/sqlite_statement.h"
#include "tools/vorn/journal_reader.h"

namespace vorn::tool {

// An SQLite journal file opened read-only. The file must exist and is never created;
// SQLite's read-only mode changes nothing in it (reading a journal in WAL mode may leave
// the -wal and -shm side files the core's own connections use). Another connection's
// write lock is waited for up to a second, then reported as "database is locked".
class SqliteReader final : public JournalReader {
 public:
  // Opens `path` and checks that it is a journal of the readable schema version.
  // Failures, each naming the file: it does not exist or is a directory; SQLite's error
  // (not a database, malformed, locked); no vorn_meta table; another schema version.
  static Result<std::unique_ptr<SqliteReader>, ToolError> open(const std::filesystem::path& path);

  const std::string& shown_location() const override { return path_; }
  Result<std::vector<FlowListing>, journal::Error> flows(const FlowFilter& filter) override;
  Result<std::optional<journal::FlowDescriptor>, journal::Error> flow(
      const journal::FlowId& flow_id) override;
  Result<std::vector<StepListing>, journal::Error> steps(const journal::FlowId& flow_id) override;

 private:
  SqliteReader(journal::SqliteConnection conn, std::string path)
      : conn_(std::move(conn)), path_(std::move(path)) {}

  journal::SqliteConnection conn_;
  std::string path_;
};

}  // namespace vorn::tool

#endif  // VORN_TOOLS_VORN_SQLITE_READER_H_
