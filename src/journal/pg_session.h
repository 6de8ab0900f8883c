#ifndef VORN_JOURNAL_PG_SESSION_H_
#define VORN_JOURNAL_PG_SESSION_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/result.h"
#include "journal/error.h"
#include "journal/pg_connection.h"
#include "journal/pg_params.h"
#include "journal/pg_result.h"
#include "journal/sql_session.h"
#include "journal/types.h"

namespace vorn::journal {

// A session on one PostgreSQL connection: parameters bound in libpq's binary format with
// their types (text, BIGINT, BYTEA), the statement run when its rows are first asked for
// (prepared once per connection, PgConnection::exec), rows read from the binary result.
// Failures are PostgreSQL storage errors; a column of another type or an unexpected NULL
// is the storage error naming the column (PgResult).
class PgSession final : public SqlSession {
 public:
  // On a connection the caller lends for the session's lifetime.
  explicit PgSession(PgConnection& conn) : conn_(&conn) {}
  // On a connection of its own.
  explicit PgSession(PgConnection&& conn) : owned_(std::move(conn)), conn_(&*owned_) {}
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  void start(std::string_view sql) override;
  void bind_text(std::optional<std::string_view> value) override;
  void bind_int64(std::optional<std::int64_t> value) override;
  void bind_bytes(std::optional<std::span<const std::uint8_t>> value) override;
  Result<bool, Error> step() override;
  std::string text(int column) override { return result_->text(row_, column); }
  std::optional<std::string> optional_text(int column) override {
    return result_->optional_text(row_, column);
  }
  std::int64_t int64(int column) override { return result_->int64(row_, column); }
  std::optional<std::int64_t> optional_int64(int column) override {
    return result_->optional_int64(row_, column);
  }
  Bytes bytes(int column) override { return result_->bytes(row_, column); }
  std::optional<Bytes> optional_bytes(int column) override {
    return result_->optional_bytes(row_, column);
  }
  Status<Error> read_status() const override;
  std::uint64_t changed_rows() override;
  void finish() override;
  Status<Error> run_script(const char* sql) override { return conn_->exec_script(sql); }

 private:
  std::optional<PgConnection> owned_;
  PgConnection* conn_;
  const char* sql_ = nullptr;       // the statement in flight
  PgParams params_;                 // its parameters
  std::optional<PgResult> result_;  // its rows, once it has run
  int row_ = 0;                     // the current row of result_
};

}  // namespace vorn::journal

#endif  // VORN_JOURNAL_PG_SESSION_H_
