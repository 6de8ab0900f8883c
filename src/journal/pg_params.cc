#include "journal/pg_params.h"

#include <algorithm>
#include <limits>

namespace vorn::journal {
namespace {

// libpq reads a null value pointer as SQL NULL, also with length 0.
constexpr char kEmpty[] = "";

constexpr int kBinary = 1;

}  // namespace

PgParams& PgParams::add(Oid type, const char* value, std::size_t length) {
  types_.push_back(type);
  values_.push_back(value);
  // Texts and payloads longer than 2 GiB are beyond what the server accepts anyway; the
  // clamped length makes it reject them rather than read past the value.
  lengths_.push_back(static_cast<int>(
      std::min<std::size_t>(length, static_cast<std::size_t>(std::numeric_limits<int>::max()))));
  formats_.push_back(kBinary);
  return *this;
}

PgParams& PgParams::text(std::string_view value) {
  return add(kTextOid, value.empty() ? kEmpty : value.data(), value.size());
}

PgParams& PgParams::text(const std::optional<std::string>& value) {
  return value ? text(std::string_view(*value)) : null(kTextOid);
}

PgParams& PgParams::int64(std::int64_t value) {
  auto& out = integers_.emplace_back();
  auto bits = static_cast<std::uint64_t>(value);
  for (int i = 7; i >= 0; --i, bits >>= 8) out[i] = static_cast<char>(bits & 0xff);
  return add(kInt8Oid, out.data(), out.size());
}

PgParams& PgParams::int64(const std::optional<std::int64_t>& value) {
  return value ? int64(*value) : null(kInt8Oid);
}

PgParams& PgParams::bytes(std::span<const std::uint8_t> value) {
  return add(kByteaOid, value.empty() ? kEmpty : reinterpret_cast<const char*>(value.data()),
             value.size());
}

PgParams& PgParams::bytes(const std::optional<Bytes>& value) {
  return value ? bytes(*value) : null(kByteaOid);
}

PgParams& PgParams::null(Oid type) {
  return add(type, nullptr, 0);
}

void PgParams::clear() {
  types_.clear();
  values_.clear();
  lengths_.clear();
  formats_.clear();
  integers_.clear();
}

}  // namespace vorn::journal
