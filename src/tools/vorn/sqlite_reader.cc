/*
 * Reads a SQLite journal file. open checks that the path names an existing non-directory, opens it
 * read-only without creating it, sets a busy timeout and checks the vorn_meta table and schema
 * version before building the reader. flows, flow and steps prepare a statement on each call, bind
 * their parameters and convert every row through journal::collect and the shared row converters.
 * The queries mirror the PostgreSQL reader's, with ?N placeholders.
 */
#include "tools/vorn/sqlite_reader.h"

#include <string>
#include <system_error>
#include <utility>

namespace vorn::tool {
namespace {

using journal::collect;
using journal::Error;
using journal::SqliteStatement;

// While another connection holds a lock, statements retry for up to this many milliseconds before
// failing as busy.
constexpr int kBusyTimeoutMs = 1000;

// count(*) always returns exactly one row; 0 means the file has no vorn_meta table.
constexpr std::string_view kHasMetaSql =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'vorn_meta'";
constexpr std::string_view kSchemaVersionSql =
    "SELECT value FROM vorn_meta WHERE key = 'schema_version'";
// ?1 is the status and ?2 the entrypoint; each is NULL when that filter is absent, which turns off
// its condition.
constexpr std::string_view kFlowsSql =
    "SELECT f.flow_id, f.entrypoint, f.args_hash, f.code_hash, f.status, f.lease_holder, "
    "f.lease_expires, f.created_at, f.updated_at, s.attempt FROM flows f LEFT JOIN steps s ON "
    "s.flow_id = f.flow_id AND s.seq = 0 AND s.step_key = 'flow:attempt' WHERE (?1 IS NULL OR "
    "f.status = ?1) AND (?2 IS NULL OR f.entrypoint = ?2) ORDER BY f.created_at, f.flow_id";
constexpr std::string_view kFlowSql =
    "SELECT flow_id, entrypoint, args_hash, code_hash, status, lease_holder, lease_expires, "
    "created_at, updated_at FROM flows WHERE flow_id = ?1";
constexpr std::string_view kStepsSql =
    "SELECT seq, step_key, kind, attempt, outcome, payload, error_class, started_at, ended_at "
    "FROM steps WHERE flow_id = ?1 ORDER BY seq";

// The nine flow columns from column 0, converted.
Result<journal::FlowDescriptor, Error> flow_at(SqliteStatement& stmt) {
  journal::FlowRowData row{stmt.text(0),           stmt.text(1),  stmt.text(2),
                           stmt.optional_text(3),  stmt.text(4),  stmt.optional_text(5),
                           stmt.optional_int64(6), stmt.int64(7), stmt.int64(8)};
  if (auto s = stmt.read_status(); !s.ok()) return s.error();
  return journal::flow_from_row(std::move(row));
}

// Checks that the open database is a journal the tool reads; the reason when it is not.
Result<bool, std::string> check_journal(sqlite3* db) {
  auto has_meta = SqliteStatement::prepare(db, kHasMetaSql);
  if (!has_meta.ok()) return has_meta.error().message();
  auto row = has_meta->step();
  if (!row.ok()) return row.error().message();
  if (has_meta->int64(0) == 0) return std::string("not a vorn journal (it has no vorn_meta table)");
  auto version = SqliteStatement::prepare(db, kSchemaVersionSql);
  if (!version.ok()) return version.error().message();
  row = version->step();
  if (!row.ok()) return row.error().message();
  // No schema_version row leaves the step with no row, reported as version "none".
  const std::string found = *row ? version->text(0) : "none";
  if (found != kReadableSchemaVersion) {
    return "journal schema version " + found + ", this vorn reads version " +
           std::string(kReadableSchemaVersion);
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<SqliteReader>, ToolError> SqliteReader::open(
    const std::filesystem::path& path) {
  const std::string name = path.string();
  std::error_code ec;
  // The error_code overload does not throw; a path that status cannot resolve is reported as
  // having no such file.
  const auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) {
    return ToolError::failure("no journal at " + name + " (no such file)");
  }
  if (std::filesystem::is_directory(status)) {
    return ToolError::failure("no journal at " + name + " (it is a directory)");
  }
  // No SQLITE_OPEN_CREATE: a missing file stays missing. No URI names: the path is a path.
  sqlite3* raw = nullptr;
  // READONLY without CREATE keeps a missing file missing. NOMUTEX drops SQLite's per-connection
  // mutex, so the connection is used from one thread.
  const int rc =
      sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  // The handle is wrapped before rc is checked, so conn owns it on the failing path too, where
  // sqlite_error still reads the message from raw.
  journal::SqliteConnection conn(raw);
  if (rc != SQLITE_OK) {
    return ToolError::failure("journal " + name + ": " + journal::sqlite_error(raw, rc).message());
  }
  // Set before check_journal, so those queries wait on a locked database as well.
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  auto checked = check_journal(raw);
  if (!checked.ok()) return ToolError::failure("journal " + name + ": " + checked.error());
  // For SQLite, the location shown to users is the plain path name.
  return std::unique_ptr<SqliteReader>(new SqliteReader(std::move(conn), name));
}

Result<std::vector<FlowListing>, Error> SqliteReader::flows(const FlowFilter& filter) {
  auto stmt = SqliteStatement::prepare(conn_.get(), kFlowsSql);
  if (!stmt.ok()) return stmt.error();
  std::optional<std::string> status;
  if (filter.status) status = std::string(journal::flow_status_text(*filter.status));
  stmt->bind_text(1, status);
  stmt->bind_text(2, filter.entrypoint);
  return collect<FlowListing>(*stmt, [](SqliteStatement& s) -> Result<FlowListing, Error> {
    auto flow = flow_at(s);
    if (!flow.ok()) return flow.error();
    std::optional<std::int64_t> attempt = s.optional_int64(9);
    if (auto read = s.read_status(); !read.ok()) return read.error();
    return FlowListing{std::move(flow).value(), attempt};
  });
}

Result<std::optional<journal::FlowDescriptor>, Error> SqliteReader::flow(
    const journal::FlowId& flow_id) {
  auto stmt = SqliteStatement::prepare(conn_.get(), kFlowSql);
  if (!stmt.ok()) return stmt.error();
  stmt->bind_text(1, std::string_view(flow_id));
  // All matching rows are converted with flow_at and only the first is returned; none is a
  // successful "no such flow".
  auto rows = collect<journal::FlowDescriptor>(*stmt, flow_at);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<journal::FlowDescriptor>();
  return std::optional<journal::FlowDescriptor>(std::move(rows->front()));
}

Result<std::vector<StepListing>, Error> SqliteReader::steps(const journal::FlowId& flow_id) {
  auto stmt = SqliteStatement::prepare(conn_.get(), kStepsSql);
  if (!stmt.ok()) return stmt.error();
  stmt->bind_text(1, std::string_view(flow_id));
  return collect<StepListing>(*stmt, [](SqliteStatement& s) -> Result<StepListing, Error> {
    // seq is read separately and paired with the step; columns 1 to 8 form the keyed row, with the
    // payload read as an optional blob.
    const std::int64_t seq = s.int64(0);
    journal::KeyedStepRow row{s.text(1),
                              {s.text(2), s.int64(3), s.text(4), s.optional_blob(5),
                               s.optional_text(6), s.int64(7), s.optional_int64(8)}};
    if (auto read = s.read_status(); !read.ok()) return read.error();
    auto step = journal::keyed_step_from_row(std::move(row));
    if (!step.ok()) return step.error();
    return StepListing{seq, std::move(step).value()};
  });
}

}  // namespace vorn::tool
