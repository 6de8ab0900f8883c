#ifndef VORN_JOURNAL_PG_PARAMS_H_
#define VORN_JOURNAL_PG_PARAMS_H_

#include <libpq-fe.h>

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "journal/types.h"

namespace vorn::journal {

// The PostgreSQL type identifiers the journal binds and reads; fixed by the server.
inline constexpr Oid kByteaOid = 17;
inline constexpr Oid kInt8Oid = 20;
inline constexpr Oid kTextOid = 25;

// The parameters $1, $2, ... of one statement, each with its PostgreSQL type (text,
// BIGINT, BYTEA) or NULL, in libpq's binary format: text and bytes go as they are (no
// terminator, so no escaping and no truncation), integers as eight bytes most
// significant first. Texts and bytes are not copied and must outlive the statement.
class PgParams {
 public:
  PgParams() = default;
  PgParams(const PgParams&) = delete;
  PgParams& operator=(const PgParams&) = delete;

  PgParams& text(std::string_view value);
  PgParams& text(const std::string& value) { return text(std::string_view(value)); }
  PgParams& text(const std::optional<std::string>& value);
  PgParams& int64(std::int64_t value);
  PgParams& int64(const std::optional<std::int64_t>& value);
  PgParams& bytes(std::span<const std::uint8_t> value);
  PgParams& bytes(const Bytes& value) { return bytes(std::span<const std::uint8_t>(value)); }
  PgParams& bytes(const std::optional<Bytes>& value);
  // A NULL of type `type`.
  PgParams& null(Oid type);
  // Drops every parameter, for the next statement.
  void clear();

  int size() const { return static_cast<int>(types_.size()); }
  const Oid* types() const { return types_.data(); }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  PgParams& add(Oid type, const char* value, std::size_t length);

  std::vector<Oid> types_;
  std::vector<const char*> values_;  // null for SQL NULL
  std::vector<int> lengths_;
  std::vector<int> formats_;
  // Encoded integers; a deque so that values_ may point into it while it grows.
  std::deque<std::array<char, 8>> integers_;
};

}  // namespace vorn::journal

#endif  // VORN_JOURNAL_PG_PARAMS_H_
