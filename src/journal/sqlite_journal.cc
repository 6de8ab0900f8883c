#include "journal/sqlite_journal.h"

#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "api/fork_guard.h"
#include "journal/schema.h"
#include "journal/sqlite_statements.h"

namespace vorn::journal {
namespace {

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kOpenAttempts = 8;
constexpr std::chrono::milliseconds kOpenBackoffStep{5};

// Row readers: columns in the order of the tables.
Result<FlowRowData, Error> flow_row(SqliteStatement& stmt) {
  FlowRowData row{stmt.text(0),           stmt.text(1),  stmt.text(2),
                  stmt.optional_text(3),  stmt.text(4),  stmt.optional_text(5),
                  stmt.optional_int64(6), stmt.int64(7), stmt.int64(8)};
  if (auto s = stmt.read_status(); !s.ok()) return s.error();
  return row;
}

Result<StepRowData, Error> step_row_from(SqliteStatement& stmt, int first) {
  StepRowData row{stmt.text(first),
                  stmt.int64(first + 1),
                  stmt.text(first + 2),
                  stmt.optional_blob(first + 3),
                  stmt.optional_text(first + 4),
                  stmt.int64(first + 5),
                  stmt.optional_int64(first + 6)};
  if (auto s = stmt.read_status(); !s.ok()) return s.error();
  return row;
}

Result<StepRowData, Error> step_row(SqliteStatement& stmt) {
  return step_row_from(stmt, 0);
}

Result<KeyedStepRow, Error> keyed_step_row(SqliteStatement& stmt) {
  std::string key = stmt.text(0);
  auto row = step_row_from(stmt, 1);
  if (!row.ok()) return row.error();
  return KeyedStepRow{std::move(key), std::move(row).value()};
}

Result<SeqStepRow, Error> seq_step_row(SqliteStatement& stmt) {
  const std::int64_t seq = stmt.int64(0);
  std::string key = stmt.text(1);
  auto row = step_row_from(stmt, 2);
  if (!row.ok()) return row.error();
  return SeqStepRow{seq, KeyedStepRow{std::move(key), std::move(row).value()}};
}

// Reads at most the first row with `read`.
template <class Row, class Read>
Result<std::optional<Row>, Error> first_row(SqliteStatement& stmt, Read read) {
  auto more = stmt.step();
  if (!more.ok()) return more.error();
  if (!*more) return std::optional<Row>();
  auto row = read(stmt);
  if (!row.ok()) return row.error();
  return std::optional<Row>(std::move(row).value());
}

template <class Out, class Row, class Convert>
Result<std::vector<Out>, Error> convert_all(std::vector<Row> rows, Convert convert) {
  std::vector<Out> out;
  out.reserve(rows.size());
  for (Row& row : rows) {
    auto converted = convert(std::move(row));
    if (!converted.ok()) return converted.error();
    out.push_back(std::move(converted).value());
  }
  return out;
}

template <class Out, class Row, class Convert>
Result<std::optional<Out>, Error> convert_optional(std::optional<Row> row, Convert convert) {
  if (!row) return std::optional<Out>();
  auto converted = convert(std::move(*row));
  if (!converted.ok()) return converted.error();
  return std::optional<Out>(std::move(converted).value());
}

Result<bool, Error> table_exists(sqlite3* db, std::string_view name) {
  auto stmt = SqliteStatement::prepare(db, sqlite_sql::kTableExistsSql);
  if (!stmt.ok()) return stmt.error();
  stmt->bind_text(1, name);
  return stmt->step();
}

// One attempt of the opening sequence. Dropping `conn` on any failure closes it.
Result<SqliteConnection, Error> open_and_init(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, kOpenFlags, nullptr);
  SqliteConnection conn(raw);
  if (rc != SQLITE_OK) return sqlite_error(raw, rc);
  if (auto s = sqlite_exec(raw, kSqliteConnectionPragmas); !s.ok()) return s.error();
  if (auto s = sqlite_exec(raw, "BEGIN IMMEDIATE"); !s.ok()) return s.error();
  auto exists = table_exists(raw, "flows");
  Status<Error> created;
  if (!exists.ok()) {
    created = exists.error();
  } else if (!*exists) {
    created = sqlite_exec(raw, kSqliteSchemaScript);
  }
  if (!created.ok()) {
    (void)sqlite_exec(raw, "ROLLBACK");
    return created.error();
  }
  if (auto s = sqlite_exec(raw, "COMMIT"); !s.ok()) return s.error();
  return conn;
}

Result<SqliteConnection, Error> open_and_init_with_retry(const std::string& path) {
  for (int attempt = 1;; ++attempt) {
    auto conn = open_and_init(path);
    if (conn.ok() || !conn.error().is_busy_or_locked() || attempt >= kOpenAttempts) return conn;
    std::this_thread::sleep_for(kOpenBackoffStep * attempt);
  }
}

}  // namespace

Result<std::shared_ptr<SqliteJournal>, Error> SqliteJournal::open(
    const std::filesystem::path& path, std::shared_ptr<const Clock> clock) {
  auto conn = open_and_init_with_retry(path.string());
  if (!conn.ok()) return conn.error();
  std::shared_ptr<SqliteJournal> journal(
      new SqliteJournal(path.string(), std::move(conn).value(), std::move(clock)));
  const std::int64_t now = journal->clock_->now_ms();
  {
    auto held = journal->lock_connection();
    auto stmt = held.ok() ? SqliteStatement::prepare(held->db(), sqlite_sql::kPurgeCacheSql)
                          : Result<SqliteStatement, Error>(held.error());
    if (stmt.ok()) {
      stmt->bind_int64(1, now);
      (void)stmt->run();
    }
  }
  return journal;
}

Result<std::shared_ptr<SqliteJournal>, Error> SqliteJournal::open(
    const std::filesystem::path& path) {
  return open(path, std::make_shared<SystemClock>());
}

SqliteJournal::SqliteJournal(std::string path, SqliteConnection conn,
                             std::shared_ptr<const Clock> clock)
    : path_(std::move(path)),
      current_(new Connection(std::move(conn), fork_epoch())),
      clock_(std::move(clock)) {}

SqliteJournal::~SqliteJournal() {
  // An inherited connection is the parent's: closing it here could check the parent's
  // write-ahead log out from under it. It is left as it is.
  Connection* c = current_.load();
  if (c->epoch == fork_epoch()) delete c;
}

Result<SqliteJournal::Held, Error> SqliteJournal::lock_connection() {
  Connection* c = current_.load(std::memory_order_acquire);
  if (c->epoch != fork_epoch()) {
    // A forked child: SQLite forbids carrying a connection across fork(), so the child
    // opens its own, once, and leaves the inherited one alone.
    auto conn = open_and_init_with_retry(path_);
    if (!conn.ok()) return conn.error();
    auto* fresh = new Connection(std::move(conn).value(), fork_epoch());
    if (current_.compare_exchange_strong(c, fresh, std::memory_order_acq_rel)) {
      c = fresh;
    } else {
      delete fresh;  // another thread of the child got there first; c is its connection
    }
  }
  return Held(c);
}

void SqliteJournal::Connection::lock_for_fork() {
  mu.lock();
}

void SqliteJournal::Connection::unlock_in_parent() {
  mu.unlock();
}

void SqliteJournal::Connection::reset_in_child() {
  // The child opens a connection of its own; this one only has to be safe to lock.
  new (&mu) std::mutex();
}

Result<FlowId, Error> SqliteJournal::begin_flow(const NewFlow& flow) {
  const std::int64_t now = clock_->now_ms();
  auto held = lock_connection();
  if (!held.ok()) return held.error();
  auto stmt =
      SqliteStatement::prepare_cached(held->db(), sqlite_sql::kBeginFlowSql, held->statements());
  if (!stmt.ok()) return stmt.error();
  stmt->bind_text(1, std::string_view(flow.flow_id));
  stmt->bind_text(2, std::string_view(flow.entrypoint));
  stmt->bind_text(3, std::string_view(flow.args_hash));
  stmt->bind_text(4, flow.code_hash);
  stmt->bind_int64(5, now);
  if (auto s = stmt->run(); !s.ok()) return s.error();
  return flow.flow_id;
}

Status<Error> SqliteJournal::record_step(const FlowId& flow_id, std::uint64_t seq,
                                         const StepKey& step_key, const StepOutcome& outcome) {
  auto written = write_step(sqlite_sql::kRecordStepSql, nullptr, flow_id, seq, step_key, outcome);
  if (!written.ok()) return written.error();
  return {};
}

Result<bool, Error> SqliteJournal::record_step_as(const ProcessId& holder, const FlowId& flow_id,
                                                  std::uint64_t seq, const StepKey& step_key,
                                                  const StepOutcome& outcome) {
  return write_step(sqlite_sql::kRecordStepAsSql, &holder, flow_id, seq, step_key, outcome);
}

Result<bool, Error> SqliteJournal::write_step(std::string_view sql, const ProcessId* holder,
                                              const FlowId& flow_id, std::uint64_t seq,
                                              const StepKey& step_key, const StepOutcome& outcome) {
  auto seq64 = to_i64("seq", seq);
  if (!seq64.ok()) return seq64.error();
  std::optional<std::string> error_class;
  if (outcome.error_class) error_class = std::string(error_class_text(*outcome.error_class));
  auto held = lock_connection();
  if (!held.ok()) return held.error();
  auto stmt = SqliteStatement::prepare_cached(held->db(), sql, held->statements());
  if (!stmt.ok()) return stmt.error();
  stmt->bind_text(1, std::string_view(flow_id));
  stmt->bind_int64(2, *seq64);
  stmt->bind_text(3, std::string_view(step_key));
  stmt->bind_text(4, step_kind_text(outcome.kind));
  stmt->bind_int64(5, std::int64_t{outcome.attempt});
  stmt->bind_text(6, step_status_text(outcome.status));
  stmt->bind_blob(7, outcome.payload);
  stmt->bind_text(8, error_class);
  stmt->bind_int64(9, outcome.started_at);
  stmt->bind_int64(10, outcome.ended_at);
  if (holder) stmt->bind_text(11, std::string_view(*holder));
  if (auto s = stmt->run(); !s.ok()) return s.error();
  return sqlite3_changes(held->db()) == 1;
}

Result<std::optional<StepOutcome>, Error> SqliteJournal::lookup_step(const FlowId& flow_id,
                                                                     std::uint64_t seq,
                                                                     const StepKey& step_key) {
  auto seq64 = to_i64("seq", seq);
  if (!seq64.ok()) return seq64.error();
  std::optional<StepRowData> row;
  {
    auto held = lock_connection();
    if (!held.ok()) return held.error();
    auto stmt =
        SqliteStatement::prepare_cached(held->db(), sqlite_sql::kLookupStepSql, held->statements());
    if (!stmt.ok()) return stmt.error();
    stmt->bind_text(1, std::string_view(flow_id));
    stmt->bind_int64(2, *seq64);
    stmt->bind_text(3, std::string_view(step_key));
    auto read = first_row<StepRowData>(*stmt, step_row);
    if (!read.ok()) return read.error();
    row = std::move(read).value();
  }
  return convert_optional<StepOutcome>(std::move(row), step_from_row);
}

Result<std::optional<KeyedStep>, Error> SqliteJournal::step_at(const FlowId& flow_id,
                                                               std::uint64_t seq) {
  auto seq64 = to_i64("seq", seq);
  if (!seq64.ok()) return seq64.error();
  std::optional<KeyedStepRow> row;
  {
    auto held = lock_connection();
    if (!held.ok()) return held.error();
    auto stmt =
        SqliteStatement::prepare_cached(held->db(), sqlite_sql::kStepAtSql, held->statements());
    if (!stmt.ok()) return stmt.error();
    stmt->bind_text(1, std::string_view(flow_id));
    stmt->bind_int64(2, *seq64);
    auto read = first_row<KeyedStepRow>(*stmt, keyed_step_row);
    if (!read.ok()) return read.error();
    row = std::move(read).value();
  }
  return convert_optional<KeyedStep>(std::move(row), keyed_step_from_row);
}

Result<std::vector<SeqStep>, Error> SqliteJournal::steps_after(const FlowId& flow_id,
                                                               std::uint64_t after_seq,
                                                               std::uint32_t limit) {
  auto after64 = to_i64("seq", after_seq);
  if (!after64.ok()) return after64.error();
  std::vector<SeqStepRow> rows;
  {
    auto held = lock_connection();
    if (!held.ok()) return held.error();
    auto stmt =
        SqliteStatement::prepare_cached(held->db(), sqlite_sql::kStepsAfterSql, held->statements());
    if (!stmt.ok()) return stmt.error();
    stmt->bind_text(1, std::string_view(flow_id));
    stmt->bind_int64(2, *after64);
    stmt->bind_int64(3, std::int64_t{limit});
    auto read = collect<SeqStepRow>(*stmt, seq_step_row);
    if (!read.ok()) return read.error();
    rows = std::move(read).value();
  }
  return convert_all<SeqStep>(std::move(rows), seq_step_from_row);
}

Result<std::optional<FlowDescriptor>, Error> SqliteJournal::get_flow(const FlowId& flow_id) {
  std::optional<FlowRowData> row;
  {
    auto held = lock_connection();
    if (!held.ok()) return held.error();
    auto stmt =
        SqliteStatement::prepare_cached(held->db(), sqlite_sql::kGetFlowSql, held->statements());
    if (!stmt.ok()) return stmt.error();
    stmt->bind_text(1, std::string_view(flow_id));
    auto read = first_row<FlowRowData>(*stmt, flow_row);
    if (!read.ok()) return read.error();
    row = std::move(read).value();
  }
  return convert_optional<FlowDescriptor>(std::move(row), flow_from_row);
}

Result<std::optional<std::uint64_t>, Error> SqliteJournal::last_seq(const FlowId& flow_id) {
  auto held = lock_connection();
  if (!held.ok()) return held.error();
  auto stmt =
      SqliteStatement::prepare_cached(held->db(), sqlite_sql::kLastSeqSql, held->statements());
  if (!stmt.ok()) return stmt.error();
  stmt->bind_text(1, std::string_view(flow_id));
  auto more = stmt->step();
  if (!more.ok()) return more.error();
  // max() over no rows is one row holding NULL.
  if (!*more || stmt->is_null(0)) return std::optional<std::uint64_t>();
  const std::int64_t max = stmt->int64(0);
  if (auto status = stmt->read_status(); !status.ok()) return status.error();
  if (max < 0) return Error::corrupt("seq", max);
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(max));
}

Status<Error> SqliteJournal::complete_flow(const FlowId& flow_id, FlowStatus status) {
  const std::int64_t now = clock_->now_ms();
  auto held = lock_connection();
  if (!held.ok()) return held.error();
  auto stmt =
      SqliteStatement::prepare_cached(held->db(), sqlite_sql::kCompleteFlowSql, held->statements());
  if (!stmt.ok()) return stmt.error();
  stmt->bind_text(1, std::string_view(flow_id));
  stmt->bind_text(2, flow_status_text(status));
  stmt->bind_int64(3, now);
  return stmt->run();
}

Result<bool, Error> SqliteJournal::complete_flow_as(const ProcessId& holder, const FlowId& flow_id,
                                                    FlowStatus status) {
  const std::int64_t now = clock_->now_ms();
  auto held = lock_connection();
  if (!held.ok()) return held.error();
  auto stmt = SqliteStatement::prepare_cached(held->db(), sqlite_sql::kCompleteFlowAsSql,
                                              held->statements());
  if (!stmt.ok()) return stmt.error();
  stmt->bind_text(1, std::string_view(flow_id));
  stmt->bind_text(2, flow_status_text(status));
  stmt->bind_int64(3, now);
  stmt->bind_text(4, std::string_view(holder));
  if (auto s = stmt->run(); !s.ok()) return s.error();
  return sqlite3_changes(held->db()) == 1;
}

Result<std::vector<FlowDescriptor>, Error> SqliteJournal::incomplete_flows(bool expired) {
  const std::int64_t now = clock_->now_ms();
  std::vector<FlowRowData> rows;
  {
    auto held = lock_connection();
    if (!held.ok()) return held.error();
    auto stmt = SqliteStatement::prepare_cached(
        held->db(), expired ? sqlite_sql::kIncompleteExpiredSql : sqlite_sql::kIncompleteLiveSql,
        held->statements());
    if (!stmt.ok()) return stmt.error();
    stmt->bind_int64(1, now);
    auto read = collect<FlowRowData>(*stmt, flow_row);
    if (!read.ok()) return read.error();
    rows = std::move(read).value();
  }
  return convert_all<FlowDescriptor>(std::move(rows), flow_from_row);
}

Result<bool, Error> SqliteJournal::acquire_lease(const FlowId& flow_id, const ProcessId& holder,
                                                 std::uint64_t ttl_ms) {
  const std::int64_t now = clock_->now_ms();
  const std::int64_t expires = add_ms_saturating(now, ttl_ms);
  auto held = lock_connection();
  if (!held.ok()) return held.error();
  auto stmt =
      SqliteStatement::prepare_cached(held->db(), sqlite_sql::kAcquireLeaseSql, held->statements());
  if (!stmt.ok()) return stmt.error();
  stmt->bind_text(1, std::string_view(flow_id));
  stmt->bind_text(2, std::string_view(holder));
  stmt->bind_int64(3, expires);
  stmt->bind_int64(4, now);
  if (auto s = stmt->run(); !s.ok()) return s.error();
  return sqlite3_changes(held->db()) == 1;
}

Status<Error> SqliteJournal::put_cache(const CacheKey& key, const Bytes& value,
                                       std::uint64_t ttl_ms) {
  const std::int64_t expires = add_ms_saturating(clock_->now_ms(), ttl_ms);
  auto held = lock_connection();
  if (!held.ok()) return held.error();
  auto stmt =
      SqliteStatement::prepare_cached(held->db(), sqlite_sql::kPutCacheSql, held->statements());
  if (!stmt.ok()) return stmt.error();
  stmt->bind_text(1, std::string_view(key));
  stmt->bind_blob(2, value);
  stmt->bind_int64(3, expires);
  return stmt->run();
}

Result<std::optional<Bytes>, Error> SqliteJournal::get_cache(const CacheKey& key) {
  const std::int64_t now = clock_->now_ms();
  auto held = lock_connection();
  if (!held.ok()) return held.error();
  auto stmt =
      SqliteStatement::prepare_cached(held->db(), sqlite_sql::kGetCacheSql, held->statements());
  if (!stmt.ok()) return stmt.error();
  stmt->bind_text(1, std::string_view(key));
  stmt->bind_int64(2, now);
  return first_row<Bytes>(*stmt, [](SqliteStatement& s) -> Result<Bytes, Error> {
    Bytes value = s.blob(0);
    if (auto status = s.read_status(); !status.ok()) return status.error();
    return value;
  });
}

Result<std::vector<FlowDescriptor>, Error> SqliteJournal::flows_by_entrypoint(
    std::string_view entrypoint) {
  std::vector<FlowRowData> rows;
  {
    auto held = lock_connection();
    if (!held.ok()) return held.error();
    auto stmt = SqliteStatement::prepare_cached(held->db(), sqlite_sql::kFlowsByEntrypointSql,
                                                held->statements());
    if (!stmt.ok()) return stmt.error();
    stmt->bind_text(1, entrypoint);
    auto read = collect<FlowRowData>(*stmt, flow_row);
    if (!read.ok()) return read.error();
    rows = std::move(read).value();
  }
  return convert_all<FlowDescriptor>(std::move(rows), flow_from_row);
}

Result<std::vector<KeyedStep>, Error> SqliteJournal::steps_for_flow(const FlowId& flow_id) {
  std::vector<KeyedStepRow> rows;
  {
    auto held = lock_connection();
    if (!held.ok()) return held.error();
    auto stmt = SqliteStatement::prepare_cached(held->db(), sqlite_sql::kStepsForFlowSql,
                                                held->statements());
    if (!stmt.ok()) return stmt.error();
    stmt->bind_text(1, std::string_view(flow_id));
    auto read = collect<KeyedStepRow>(*stmt, keyed_step_row);
    if (!read.ok()) return read.error();
    rows = std::move(read).value();
  }
  return convert_all<KeyedStep>(std::move(rows), keyed_step_from_row);
}

}  // namespace vorn::journal
