/*
 * Builds journal errors of each kind and renders their display texts.
 */
#include "journal/error.h"

#include <sqlite3.h>

#include <utility>

#include "api/text.h"
#include "journal/schema.h"

namespace vorn::journal {

Error Error::sqlite(int code, std::string message) {
  // Only SQLite errors keep a result code; every other kind stores 0.
  return Error(Kind::kSqlite, code, {}, std::move(message));
}

Error Error::postgres(std::string message) {
  return Error(Kind::kPostgres, 0, {}, std::move(message));
}

Error Error::worker_gone() {
  return Error(Kind::kWorkerGone, 0, {}, {});
}

Error Error::worker_spawn(std::string os_error) {
  return Error(Kind::kWorkerSpawn, 0, {}, std::move(os_error));
}

Error Error::corrupt(std::string_view column, std::string_view value) {
  // The column is kept apart from the value, which is stored as the message.
  return Error(Kind::kCorrupt, 0, std::string(column), std::string(value));
}

Error Error::schema_version(std::string_view found) {
  return Error(Kind::kSchemaVersion, 0, {}, std::string(found));
}

bool Error::is_busy_or_locked() const {
  int primary = sqlite_primary_code();
  // The primary code is compared, so an extended busy or locked code counts too.
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

std::string Error::text() const {
  switch (kind_) {
    case Kind::kSqlite:
    case Kind::kPostgres:
      return "journal storage error: " + message_;
    case Kind::kWorkerGone:
      return "journal connection worker thread is no longer running";
    case Kind::kWorkerSpawn:
      return "could not spawn a journal connection worker thread: " + message_;
    case Kind::kCorrupt:
      return "journal column `" + column_ +
             "` holds a value outside the schema contract: " + quote(message_);
    case Kind::kSchemaVersion:
      return "journal schema version " + message_ + ", this vorn reads version " + kSchemaVersion;
  }
  // Reached only for a Kind value outside the enumerators.
  return {};
}

std::string os_error_text(const std::error_code& ec) {
  // For example, "No such file or directory (os error 2)".
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace vorn::journal
