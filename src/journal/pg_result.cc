/*
 * Typed access to one binary-format libpq result, plus the helpers that turn libpq's failure texts
 * into storage errors. Each typed reader calls expect() first, which checks the column's type, its
 * NULL state and, for bigint, its length before any bytes are decoded. A read that fails returns
 * an empty value and records its error only if none is recorded yet, so read_status() reports the
 * first failure after a whole row has been read.
 */
#include "journal/pg_result.h"

#include <cstdlib>
#include <string_view>

#include "journal/pg_params.h"

namespace vorn::journal {
namespace {

// Used only in error messages; an identifier other than the three bound types shows as its number,
// e.g. "type 23".
std::string type_name(Oid type) {
  switch (type) {
    case kTextOid:
      return "text";
    case kInt8Oid:
      return "bigint";
    case kByteaOid:
      return "bytea";
    default:
      return "type " + std::to_string(type);
  }
}

}  // namespace

// A null pointer gives an empty string; both '\n' and '\r' are stripped, repeatedly, from the end
// only.
std::string pg_message(const char* text) {
  std::string_view message = text != nullptr ? text : "";
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.remove_suffix(1);
  }
  return std::string(message);
}

// Falls back in order: the result's message, then the connection's, then the bare status name;
// with no result and no connection text the message stays empty.
Error pg_result_error(PGconn* conn, const PGresult* result) {
  std::string message = result != nullptr ? pg_message(PQresultErrorMessage(result)) : "";
  if (message.empty()) message = pg_message(PQerrorMessage(conn));
  if (message.empty() && result != nullptr) message = PQresStatus(PQresultStatus(result));
  return Error::postgres(std::move(message));
}

std::uint64_t PgResult::changed_rows() const {
  // libpq gives an empty string for commands that report no count, which strtoull reads as 0.
  return std::strtoull(PQcmdTuples(result_.get()), nullptr, 10);
}

// Checks run type, then NULL, then length, and the first failing check returns; a NULL in a
// nullable column returns false without recording an error.
bool PgResult::expect(int row, int column, Oid type, bool nullable) {
  const Oid actual = PQftype(result_.get(), column);
  const char* name = PQfname(result_.get(), column);
  const std::string where =
      "column " + std::to_string(column) + " (" + (name != nullptr ? name : "?") + ")";
  if (actual != type) {
    if (!read_error_) {
      read_error_ = Error::postgres(where + " has type " + type_name(actual) + ", expected " +
                                    type_name(type));
    }
    return false;
  }
  if (PQgetisnull(result_.get(), row, column)) {
    if (!nullable && !read_error_) {
      read_error_ = Error::postgres(where + " is NULL, expected " + type_name(type));
    }
    return false;
  }
  // Guards decode_int64, which always reads exactly eight bytes.
  if (type == kInt8Oid && length(row, column) != 8) {
    if (!read_error_) {
      read_error_ = Error::postgres(where + " holds " + std::to_string(length(row, column)) +
                                    " bytes, expected a binary bigint");
    }
    return false;
  }
  return true;
}

std::string PgResult::text(int row, int column) {
  if (!expect(row, column, kTextOid, false)) return {};
  return std::string(data(row, column), static_cast<std::size_t>(length(row, column)));
}

std::optional<std::string> PgResult::optional_text(int row, int column) {
  if (!expect(row, column, kTextOid, true)) return std::nullopt;
  return std::string(data(row, column), static_cast<std::size_t>(length(row, column)));
}

std::int64_t PgResult::int64(int row, int column) {
  if (!expect(row, column, kInt8Oid, false)) return 0;
  return decode_int64(row, column);
}

std::optional<std::int64_t> PgResult::optional_int64(int row, int column) {
  if (!expect(row, column, kInt8Oid, true)) return std::nullopt;
  return decode_int64(row, column);
}

Bytes PgResult::bytes(int row, int column) {
  if (!expect(row, column, kByteaOid, false)) return {};
  return decode_bytes(row, column);
}

std::optional<Bytes> PgResult::optional_bytes(int row, int column) {
  if (!expect(row, column, kByteaOid, true)) return std::nullopt;
  return decode_bytes(row, column);
}

// Most significant byte first: 00 00 00 00 00 00 01 2A gives 298; eight 0xFF bytes give -1 through
// the signed cast.
std::int64_t PgResult::decode_int64(int row, int column) const {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data(row, column));
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | bytes[i];
  return static_cast<std::int64_t>(bits);
}

Bytes PgResult::decode_bytes(int row, int column) const {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(data(row, column));
  return Bytes(begin, begin + length(row, column));
}

Status<Error> PgResult::read_status() const {
  if (read_error_) return *read_error_;
  return {};
}

}  // namespace vorn::journal
