#ifndef VORN_JOURNAL_PG_RESULT_H_
#define VORN_JOURNAL_PG_RESULT_H_

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/result.h"
#include "journal/error.h"
#include "journal/types.h"

namespace vorn::journal {

// libpq's text with the trailing newline it appends removed.
std::string pg_message(const char* text);

// The storage error of a failed command: the result's own message, or the connection's
// when libpq had no result to give (out of memory, connection lost before a reply).
Error pg_result_error(PGconn* conn, const PGresult* result);

// The successful result of one command, freed on destruction. Rows are requested in
// libpq's binary format, which carries each column's type, so every read checks the
// column against the type its reader expects. As with SqliteStatement, a read never fails
// on the spot: the first failure (a column of another type, an unexpected NULL) is kept
// for read_status() and the reader returns an empty value meanwhile.
class PgResult {
 public:
  // Takes ownership of a result whose status is PGRES_COMMAND_OK or PGRES_TUPLES_OK.
  explicit PgResult(PGresult* result) : result_(result) {}

  int rows() const { return PQntuples(result_.get()); }
  // The number of rows an INSERT, UPDATE or DELETE changed.
  std::uint64_t changed_rows() const;

  // Rows and columns are numbered from 0.
  std::string text(int row, int column);
  std::optional<std::string> optional_text(int row, int column);
  std::int64_t int64(int row, int column);
  std::optional<std::int64_t> optional_int64(int row, int column);
  Bytes bytes(int row, int column);
  std::optional<Bytes> optional_bytes(int row, int column);
  // The first read failure since the result was made: "column 2 (attempt) has type text,
  // expected bigint" or "column 7 (created_at) is NULL, expected bigint".
  Status<Error> read_status() const;

 private:
  struct Free {
    void operator()(PGresult* result) const { PQclear(result); }
  };

  // True when the column holds a value of `type`; notes the failure otherwise. A NULL is
  // a failure only when `nullable` is false; it reads as false either way.
  bool expect(int row, int column, Oid type, bool nullable);
  const char* data(int row, int column) const { return PQgetvalue(result_.get(), row, column); }
  int length(int row, int column) const { return PQgetlength(result_.get(), row, column); }
  // A checked bigint (eight bytes, most significant first) and a checked bytea.
  std::int64_t decode_int64(int row, int column) const;
  Bytes decode_bytes(int row, int column) const;

  std::unique_ptr<PGresult, Free> result_;
  std::optional<Error> read_error_;
};

}  // namespace vorn::journal

#endif  // VORN_JOURNAL_PG_RESULT_H_
