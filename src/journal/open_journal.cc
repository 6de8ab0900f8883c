#include "journal/open_journal.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "api/hidden_credentials.h"
#include "journal/postgres_journal.h"
#include "journal/sqlite_journal.h"

namespace vorn::journal {
namespace {

// Why a store could not be opened: its directory, or the store itself.
struct OpenFailure {
  bool directory = false;  // the SQLite file's parent directory could not be created
  std::string error;       // the OS error or the journal error's text
};

// The one factory behind both entry points.
Result<std::shared_ptr<Journal>, OpenFailure> open_store(const JournalBackend& backend) {
  if (backend.kind() == JournalBackend::Kind::kPostgres) {
    auto opened = PostgresJournal::open(backend.connection());
    if (!opened.ok()) return OpenFailure{false, opened.error().text()};
    return std::shared_ptr<Journal>(std::move(opened).value());
  }
  const std::filesystem::path parent = backend.path().parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return OpenFailure{true, os_error_text(ec)};
  }
  auto opened = SqliteJournal::open(backend.path());
  if (!opened.ok()) return OpenFailure{false, opened.error().text()};
  return std::shared_ptr<Journal>(std::move(opened).value());
}

constexpr char kDefaultAdvice[] = "drop the `journal` key to use the default .vorn/journal.db.";

}  // namespace

Result<std::shared_ptr<Journal>, VornError> open(const JournalBackend& backend) {
  auto opened = open_store(backend);
  if (opened.ok()) return std::move(opened).value();
  const std::string& error = opened.error().error;
  if (backend.kind() == JournalBackend::Kind::kPostgres) {
    return VornError{ErrorCode::kOperationFailed,
                     "could not open the policy-selected journal at " +
                         hide_credentials(backend.connection()) + ": " + error +
                         ". Check the connection string, that the server is reachable, and "
                         "that the connecting role can create tables, or " +
                         kDefaultAdvice};
  }
  return VornError{ErrorCode::kOperationFailed,
                   "could not open the policy-selected journal at " + backend.path().string() +
                       ": " + error + ". Check the path and directory permissions, or " +
                       kDefaultAdvice};
}

Result<std::shared_ptr<Journal>, VornError> open_journal_path(std::string_view path) {
  // A PostgreSQL URI is a database, never a file: taken as a path it would make an SQLite
  // journal under a directory named "postgres:", beside the database the caller meant.
  const bool postgres = path.starts_with("postgres://") || path.starts_with("postgresql://");
  const JournalBackend backend = postgres ? JournalBackend::postgres(std::string(path))
                                          : JournalBackend::sqlite(std::filesystem::path(path));
  auto opened = open_store(backend);
  if (opened.ok()) return std::move(opened).value();
  if (postgres) {
    return VornError{ErrorCode::kOperationFailed,
                     "journal open " + hide_credentials(path) + ": " + opened.error().error};
  }
  if (opened.error().directory) {
    return VornError{
        ErrorCode::kOperationFailed,
        "journal dir " + backend.path().parent_path().string() + ": " + opened.error().error};
  }
  return VornError{ErrorCode::kOperationFailed,
                   "journal open " + std::string(path) + ": " + opened.error().error};
}

}  // namespace vorn::journal
