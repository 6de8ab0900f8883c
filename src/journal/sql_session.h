#ifndef VORN_JOURNAL_SQL_SESSION_H_
#define VORN_JOURNAL_SQL_SESSION_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/result.h"
#include "journal/error.h"
#include "journal/now.h"
#include "journal/types.h"

namespace vorn::journal {

// One open database connection as the journal and its readers use it: one statement at a
// time, its parameters bound in order, its rows read by column. Implemented over SQLite
// (SqliteSession) and libpq (PgSession); every failure of the client is mapped to the
// journal's storage error of that backend. Used by one thread at a time.
//
//   state     event                        next
//   idle      start(sql)                   bound (parameter 1 is next)
//   bound     bind_*                       bound (the next parameter)
//   bound     step() -> true               on a row
//   on a row  step() -> true               on the next row
//   any       step() -> false or error     done
//   any       finish() or start()          idle
//
// Nothing fails on the spot: a statement that cannot be prepared, or a parameter that
// cannot be bound, is reported by the next step(). Column reads never fail either: the
// first column that cannot be read as asked (another type, an unexpected NULL) is kept for
// read_status() and the read returns an empty value meanwhile.
class SqlSession {
 public:
  virtual ~SqlSession() = default;

  // Starts `sql` (a NUL-terminated text kept alive by the caller; its parameters numbered
  // from 1). Each text is prepared once per session where the backend keeps statements.
  virtual void start(std::string_view sql) = 0;

  // Binds the next parameter; an absent value binds NULL of that type. Texts and bytes
  // are not copied and must outlive the statement.
  virtual void bind_text(std::optional<std::string_view> value) = 0;
  virtual void bind_int64(std::optional<std::int64_t> value) = 0;
  virtual void bind_bytes(std::optional<std::span<const std::uint8_t>> value) = 0;

  // Runs the statement (first call) or moves to its next row: true when a row is ready.
  virtual Result<bool, Error> step() = 0;

  // Columns of the current row, numbered from 0; a failure names the column.
  virtual std::string text(int column) = 0;
  virtual std::optional<std::string> optional_text(int column) = 0;
  virtual std::int64_t int64(int column) = 0;
  virtual std::optional<std::int64_t> optional_int64(int column) = 0;
  virtual Bytes bytes(int column) = 0;
  virtual std::optional<Bytes> optional_bytes(int column) = 0;
  // The first column read failure since start().
  virtual Status<Error> read_status() const = 0;

  // The number of rows the statement inserted, updated or deleted, once it has run.
  virtual std::uint64_t changed_rows() = 0;

  // Ends the statement in flight, if any, keeping what the backend reuses.
  virtual void finish() = 0;

  // Runs a batch of statements without parameters, discarding rows.
  virtual Status<Error> run_script(const char* sql) = 0;
};

// One statement on a session, from its parameters to its rows, finished when it goes out
// of scope.
class SqlQuery {
 public:
  SqlQuery(SqlSession& session, std::string_view sql) : s_(session) { s_.start(sql); }
  ~SqlQuery() { s_.finish(); }
  SqlQuery(const SqlQuery&) = delete;
  SqlQuery& operator=(const SqlQuery&) = delete;

  // NULL when absent.
  SqlQuery& text(std::optional<std::string_view> value) {
    s_.bind_text(value);
    return *this;
  }
  SqlQuery& text(std::string_view value) { return text(std::optional<std::string_view>(value)); }
  SqlQuery& text(const std::string& value) { return text(std::string_view(value)); }
  SqlQuery& text(const std::optional<std::string>& value) {
    return text(value ? std::optional<std::string_view>(*value) : std::nullopt);
  }
  SqlQuery& int64(std::int64_t value) {
    s_.bind_int64(value);
    return *this;
  }
  SqlQuery& int64(const std::optional<std::int64_t>& value) {
    s_.bind_int64(value);
    return *this;
  }
  SqlQuery& bytes(const Bytes& value) {
    s_.bind_bytes(std::span<const std::uint8_t>(value));
    return *this;
  }
  SqlQuery& bytes(const std::optional<Bytes>& value) {
    s_.bind_bytes(value ? std::optional<std::span<const std::uint8_t>>(*value) : std::nullopt);
    return *this;
  }
  // Binds a client's reading of now; binds nothing for the server's clock.
  SqlQuery& now(const Now& now) {
    if (now.bound()) s_.bind_int64(now.ms());
    return *this;
  }

  // Runs the statement to its end; the number of rows it changed.
  Result<std::uint64_t, Error> run() {
    while (true) {
      auto row = s_.step();
      if (!row.ok()) return row.error();
      if (!*row) return s_.changed_rows();
    }
  }

  // Runs the statement: whether it yields a row.
  Result<bool, Error> has_row() { return s_.step(); }

  // The first row, if any, read with `read` (a callable taking the session and returning
  // Result<Row, Error>).
  template <class Row, class Read>
  Result<std::optional<Row>, Error> first(Read read) {
    auto more = s_.step();
    if (!more.ok()) return more.error();
    if (!*more) return std::optional<Row>();
    auto row = read(s_);
    if (!row.ok()) return std::move(row).error();
    return std::optional<Row>(std::move(row).value());
  }

  // Every row read with `read`; the first failure ends it.
  template <class Row, class Read>
  Result<std::vector<Row>, Error> all(Read read) {
    std::vector<Row> rows;
    while (true) {
      auto more = s_.step();
      if (!more.ok()) return more.error();
      if (!*more) return rows;
      auto row = read(s_);
      if (!row.ok()) return std::move(row).error();
      rows.push_back(std::move(row).value());
    }
  }

 private:
  SqlSession& s_;
};

}  // namespace vorn::journal

#endif  // VORN_JOURNAL_SQL_SESSION_H_
