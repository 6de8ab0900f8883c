/*
 * Bindings gather in params_ as in PgSession, and the first step() hands the statement and
 * parameters to the group commit, returning once it reports a committed change count. Column reads
 * return empty values and only set read_. read_status() later turns that into an error, so a
 * reading statement sent here fails when its status is checked rather than at the read.
 */
#include "journal/pg_write_session.h"

#include <utility>

namespace vorn::journal {

void PgWriteSession::start(std::string_view sql) {
  finish();
  sql_ = sql.data();
}

void PgWriteSession::bind_text(std::optional<std::string_view> value) {
  if (value) {
    params_.text(*value);
  } else {
    params_.null(kTextOid);
  }
}

void PgWriteSession::bind_int64(std::optional<std::int64_t> value) {
  params_.int64(value);
}

void PgWriteSession::bind_bytes(std::optional<std::span<const std::uint8_t>> value) {
  if (value) {
    params_.bytes(*value);
  } else {
    params_.null(kByteaOid);
  }
}

Result<bool, Error> PgWriteSession::step() {
  // A write runs once per start: another step after success reports no rows without committing
  // again.
  if (ran_) return false;
  if (sql_ == nullptr) return Error::postgres("no statement to run");
  // On failure ran_ stays false, so a further step() submits the same statement and parameters
  // again.
  auto committed = commit_.commit(sql_, params_);
  if (!committed.ok()) return std::move(committed).error();
  ran_ = true;
  changed_ = *committed;
  return false;  // a write returns no rows
}

void PgWriteSession::no_rows() {
  read_ = true;
}

std::string PgWriteSession::text(int) {
  no_rows();
  return {};
}

std::optional<std::string> PgWriteSession::optional_text(int) {
  no_rows();
  return std::nullopt;
}

std::int64_t PgWriteSession::int64(int) {
  no_rows();
  return 0;
}

std::optional<std::int64_t> PgWriteSession::optional_int64(int) {
  no_rows();
  return std::nullopt;
}

Bytes PgWriteSession::bytes(int) {
  no_rows();
  return {};
}

std::optional<Bytes> PgWriteSession::optional_bytes(int) {
  no_rows();
  return std::nullopt;
}

Status<Error> PgWriteSession::read_status() const {
  if (read_) return Error::postgres("a write returns no rows");
  return {};
}

void PgWriteSession::finish() {
  sql_ = nullptr;
  params_.clear();
  ran_ = false;
  changed_ = 0;
  read_ = false;
}

// Always fails, whatever the script text.
Status<Error> PgWriteSession::run_script(const char*) {
  return Error::postgres("a script is not a write");
}

}  // namespace vorn::journal
