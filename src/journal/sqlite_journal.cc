#include "journal/sqlite_journal.h"

#include <chrono>
#include <new>
#include <thread>
#include <utility>

#include "journal/journal_queries.h"
#include "journal/schema.h"
#include "journal/sqlite_statements.h"

namespace vorn::journal {
namespace {

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kOpenAttempts = 8;
constexpr std::chrono::milliseconds kOpenBackoffStep{5};

// Applies the connection pragmas and, inside an immediate transaction, creates the schema
// when the file has no `flows` table; then checks that the file holds the schema version
// this system knows.
Status<Error> initialise(SqliteSession& session) {
  if (auto s = session.run_script(kSqliteConnectionPragmas); !s.ok()) return s;
  if (auto s = session.run_script("BEGIN IMMEDIATE"); !s.ok()) return s;
  JournalQueries queries(session, sqlite_sql::kDialect);
  auto exists = queries.table_exists("flows");
  Status<Error> created;
  if (!exists.ok()) {
    created = exists.error();
  } else if (!*exists) {
    created = session.run_script(kSqliteSchemaScript);
  }
  if (created.ok()) created = queries.check_schema_version();
  if (!created.ok()) {
    (void)session.run_script("ROLLBACK");
    return created;
  }
  return session.run_script("COMMIT");
}

}  // namespace

Result<std::unique_ptr<SqliteJournal::Connection>, Error> SqliteJournal::connect(
    const std::string& path) {
  for (int attempt = 1;; ++attempt) {
    // One attempt; dropping the connection on any failure closes it.
    Status<Error> ready;
    auto opened = sqlite_open(path, kOpenFlags);
    if (opened.ok()) {
      auto session = std::make_unique<SqliteSession>(std::move(opened).value());
      ready = initialise(*session);
      if (ready.ok()) return std::make_unique<Connection>(std::move(session));
    } else {
      ready = std::move(opened).error();
    }
    if (!ready.error().is_busy_or_locked() || attempt >= kOpenAttempts) return ready.error();
    std::this_thread::sleep_for(kOpenBackoffStep * attempt);
  }
}

Result<std::shared_ptr<SqliteJournal>, Error> SqliteJournal::open(
    const std::filesystem::path& path, std::shared_ptr<const Clock> clock) {
  auto conn = connect(path.string());
  if (!conn.ok()) return std::move(conn).error();
  std::shared_ptr<SqliteJournal> journal(
      new SqliteJournal(path.string(), std::move(conn).value(), std::move(clock)));
  journal->purge_expired_cache();
  return journal;
}

Result<std::shared_ptr<SqliteJournal>, Error> SqliteJournal::open(
    const std::filesystem::path& path) {
  return open(path, std::make_shared<SystemClock>());
}

SqliteJournal::SqliteJournal(std::string path, std::unique_ptr<Connection> conn,
                             std::shared_ptr<const Clock> clock)
    : SqlJournal(sqlite_sql::kDialect, std::move(clock)),
      path_(std::move(path)),
      connection_(std::move(conn)) {}

Status<Error> SqliteJournal::run(SessionBody body) {
  // SQLite forbids carrying a connection across fork(): a child opens its own, once.
  auto conn =
      connection_.try_get_or_make<Result<Connection*, Error>>([this] { return connect(path_); });
  if (!conn.ok()) return std::move(conn).error();
  Connection* c = *conn;
  MutexLock lock(c->mu);
  body(*c->session);
  return {};
}

void SqliteJournal::Connection::reset_in_child() {
  new (&mu) Mutex();
}

}  // namespace vorn::journal
