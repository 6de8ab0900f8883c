/*
 * Collects bound parameters in params_ until the first step() runs the statement on conn_, then
 * serves rows from the kept result one step at a time. finish() discards statement, parameters and
 * result, so the next start() begins clean.
 */
#include "journal/pg_session.h"

#include <utility>

namespace vorn::journal {

void PgSession::start(std::string_view sql) {
  finish();
  // Only the pointer is kept, so the statement text must outlive the session's use of it.
  sql_ = sql.data();
}

void PgSession::bind_text(std::optional<std::string_view> value) {
  if (value) {
    params_.text(*value);
  } else {
    params_.null(kTextOid);
  }
}

void PgSession::bind_int64(std::optional<std::int64_t> value) {
  params_.int64(value);
}

void PgSession::bind_bytes(std::optional<std::span<const std::uint8_t>> value) {
  if (value) {
    params_.bytes(*value);
  } else {
    params_.null(kByteaOid);
  }
}

Result<bool, Error> PgSession::step() {
  // Later steps only advance the row. With two rows, the first step runs the statement and returns
  // true at row 0, the second returns true at row 1, and the third returns false.
  if (result_) return ++row_ < result_->rows();
  if (sql_ == nullptr) return Error::postgres("no statement to run");
  auto ran = conn_->exec(sql_, params_);
  if (!ran.ok()) return std::move(ran).error();
  result_.emplace(std::move(ran).value());
  row_ = 0;
  return result_->rows() > 0;
}

Status<Error> PgSession::read_status() const {
  return result_ ? result_->read_status() : Status<Error>();
}

std::uint64_t PgSession::changed_rows() {
  return result_ ? result_->changed_rows() : 0;
}

void PgSession::finish() {
  if (sql_ == nullptr) return;  // nothing in flight
  sql_ = nullptr;
  params_.clear();
  result_.reset();
  row_ = 0;
}

}  // namespace vorn::journal
