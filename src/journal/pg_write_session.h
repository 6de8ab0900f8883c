#ifndef VORN_JOURNAL_PG_WRITE_SESSION_H_
#define VORN_JOURNAL_PG_WRITE_SESSION_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/result.h"
#include "journal/error.h"
#include "journal/pg_group_commit.h"
#include "journal/pg_params.h"
#include "journal/sql_session.h"
#include "journal/types.h"

namespace vorn::journal {

// A session for the journal's writes (SqlJournal::run_write): each statement, bound as
// PgSession binds it, is handed to the group commit when it runs, and step() returns once
// its transaction has committed, with no rows; changed_rows() then gives its count. It
// holds no connection of its own. Statements that read rows, and scripts, are not writes:
// they fail here.
class PgWriteSession final : public SqlSession {
 public:
  explicit PgWriteSession(PgGroupCommit& commit) : commit_(commit) {}
  PgWriteSession(const PgWriteSession&) = delete;
  PgWriteSession& operator=(const PgWriteSession&) = delete;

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
  std::uint64_t changed_rows() override { return changed_; }
  void finish() override;
  Status<Error> run_script(const char* sql) override;

 private:
  // A column read: writes return none.
  void no_rows();

  PgGroupCommit& commit_;
  const char* sql_ = nullptr;  // the statement in flight
  PgParams params_;            // its parameters
  bool ran_ = false;           // committed
  std::uint64_t changed_ = 0;  // rows it changed
  bool read_ = false;          // a column was read
};

}  // namespace vorn::journal

#endif  // VORN_JOURNAL_PG_WRITE_SESSION_H_
