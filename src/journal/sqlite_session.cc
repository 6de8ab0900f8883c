/*
 * Maps the SqlSession calls onto one SqliteStatement at a time. start takes the statement for an
 * SQL text from the session's cache, or prepares it if the cache has none. Each bind moves a
 * parameter counter forward, step runs the statement, and column reads pass straight through. When
 * preparing fails, the error is kept and returned by step, while binds and reads do nothing or
 * return empty values, so callers only need to check step's result. finish, which start calls
 * first, hands the statement back to the cache and sets the counter to 1 again.
 */
#include "journal/sqlite_session.h"

#include <utility>

namespace vorn::journal {

void SqliteSession::start(std::string_view sql) {
  finish();
  auto prepared = SqliteStatement::prepare_cached(conn_.get(), sql, cache_);
  if (prepared.ok()) {
    stmt_.emplace(std::move(prepared).value());
  } else {
    prepare_error_ = std::move(prepared).error();
  }
}

void SqliteSession::bind_text(std::optional<std::string_view> value) {
  // The index moves forward even when there is no statement, so each bind stays matched to its
  // place in the text; for example, the third bind after start goes to ?3.
  const int index = next_param_++;
  if (!stmt_) return;
  if (value) {
    stmt_->bind_text(index, *value);
  } else {
    stmt_->bind_null(index);
  }
}

void SqliteSession::bind_int64(std::optional<std::int64_t> value) {
  const int index = next_param_++;
  if (!stmt_) return;
  if (value) {
    stmt_->bind_int64(index, *value);
  } else {
    stmt_->bind_null(index);
  }
}

void SqliteSession::bind_bytes(std::optional<std::span<const std::uint8_t>> value) {
  const int index = next_param_++;
  if (!stmt_) return;
  if (value) {
    stmt_->bind_blob(index, *value);
  } else {
    stmt_->bind_null(index);
  }
}

Result<bool, Error> SqliteSession::step() {
  // A step with no start before it, or after finish, reports SQLITE_MISUSE.
  if (!stmt_) return prepare_error_.value_or(Error::sqlite(SQLITE_MISUSE, "no statement"));
  return stmt_->step();
}

std::string SqliteSession::text(int column) {
  return stmt_ ? stmt_->text(column) : std::string();
}

std::optional<std::string> SqliteSession::optional_text(int column) {
  return stmt_ ? stmt_->optional_text(column) : std::nullopt;
}

std::int64_t SqliteSession::int64(int column) {
  return stmt_ ? stmt_->int64(column) : 0;
}

std::optional<std::int64_t> SqliteSession::optional_int64(int column) {
  return stmt_ ? stmt_->optional_int64(column) : std::nullopt;
}

Bytes SqliteSession::bytes(int column) {
  return stmt_ ? stmt_->blob(column) : Bytes();
}

std::optional<Bytes> SqliteSession::optional_bytes(int column) {
  return stmt_ ? stmt_->optional_blob(column) : std::nullopt;
}

Status<Error> SqliteSession::read_status() const {
  return stmt_ ? stmt_->read_status() : Status<Error>();
}

std::uint64_t SqliteSession::changed_rows() {
  // Counts the rows changed by the latest completed INSERT, UPDATE or DELETE on the whole
  // connection, not only by this session's statement.
  return static_cast<std::uint64_t>(sqlite3_changes64(conn_.get()));
}

void SqliteSession::finish() {
  stmt_.reset();  // reset and handed back to the cache
  prepare_error_.reset();
  next_param_ = 1;
}

Status<Error> SqliteSession::run_script(const char* sql) {
  // Runs directly on the connection and does not use the statement cache or the statement in
  // flight.
  return sqlite_exec(conn_.get(), sql);
}

}  // namespace vorn::journal
