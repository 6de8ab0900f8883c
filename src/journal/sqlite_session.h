#ifndef VORN_JOURNAL_SQLITE_SESSION_H_
#define VORN_JOURNAL_SQLITE_SESSION_H_

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/result.h"
#include "journal/error.h"
#include "journal/sql_session.h"
#include "journal/sqlite_statement.h"
#include "journal/types.h"

namespace vorn::journal {

// A session on one SQLite connection, which it owns and closes. Each statement text is
// prepared once and kept for reuse (StatementCache) until the session closes; failures are
// SQLite's storage errors, and a column whose storage type is not the one asked for is the
// storage error SQLITE_MISMATCH naming the column.
class SqliteSession final : public SqlSession {
 public:
  explicit SqliteSession(SqliteConnection conn) : conn_(std::move(conn)) {}
  ~SqliteSession() override { finish(); }
  SqliteSession(const SqliteSession&) = delete;
  SqliteSession& operator=(const SqliteSession&) = delete;

  sqlite3* db() const { return conn_.get(); }

  void start(std::string_view sql) override;
  void bind_text(std::optional<std::string_view> value) override;
  void bind_int64(std::optional<std::int64_t> value) override;
  void bind_bytes(std::optional<std::span<const std::uint8_t>> value) override;
  Result<bool, Error> step() override;
  std::string text(int column) override;
  std::optional<std::string> optional_text(int column) override;
  std::int64_t int64(int column) override;
  std::optional<std::int64_t> optional_int64(int column) override;
  Bytes bytes(int column) override;
  std::optional<Bytes> optional_bytes(int column) override;
  Status<Error> read_status() const override;
  std::uint64_t changed_rows() override;
  void finish() override;
  Status<Error> run_script(const char* sql) override;

 private:
  SqliteConnection conn_;
  StatementCache cache_;  // destroyed before conn_ closes
  // The statement in flight, or why it could not be prepared.
  std::optional<SqliteStatement> stmt_;
  std::optional<Error> prepare_error_;
  int next_param_ = 1;
};

}  // namespace vorn::journal

#endif  // VORN_JOURNAL_SQLITE_SESSION_H_
