#include "journal/sqlite_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <thread>
#include <utility>

#include "api/log.h"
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
  if (created.ok()) created = session.run_script(kSqliteQueueScript);
  if (!created.ok()) {
    (void)session.run_script("ROLLBACK");
    return created;
  }
  return session.run_script("COMMIT");
}

// SQLite would create a new database file readable by every user (0644 before the
// umask), and its -wal and -shm files take the database file's mode. A journal holds
// what flows did, responses and idempotency keys included, so a new one is made here
// first, 0600 before the umask (a stricter umask stays in force). An existing file keeps
// its mode: that is how its owner shares a journal. A "file:" URI is left to SQLite, and
// any failure to SQLite's own open, which reports it.
void create_private_file(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) ::close(fd);
}

Error file_gone_error(const std::string& file) {
  return Error::sqlite(SQLITE_READONLY_DBMOVED,
                       "the journal file " + file +
                           " was deleted or replaced while open; nothing more is written to it");
}

}  // namespace

Result<std::unique_ptr<SqliteJournal::Connection>, Error> SqliteJournal::connect(
    const std::string& path) {
  for (int attempt = 1;; ++attempt) {
    // One attempt; dropping the connection on any failure closes it.
    Status<Error> ready;
    create_private_file(path);
    auto opened = sqlite_open(path, kOpenFlags);
    if (opened.ok()) {
      auto session = std::make_unique<SqliteSession>(std::move(opened).value());
      ready = initialise(*session);
      if (ready.ok()) {
        const char* name = sqlite3_db_filename(session->db(), "main");
        std::string file = name != nullptr ? name : "";
        std::optional<FileIdentity> identity;
        struct stat st {};
        if (!file.empty() && stat(file.c_str(), &st) == 0) {
          identity = FileIdentity{st.st_dev, st.st_ino};
        }
        return std::make_unique<Connection>(std::move(session), std::move(file), identity);
      }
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
  return open(path, system_clock());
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
  if (!still_same_file(*c)) return file_gone_error(c->file);
  body(*c->session);
  // Operations never open a transaction of their own: one still open here is SQLite's
  // implicit one, left behind by a commit that failed (a full disk, an I/O error). Left
  // open, it would hold every later write uncommitted.
  if (sqlite3_get_autocommit(c->session->db()) == 0) (void)c->session->run_script("ROLLBACK");
  return {};
}

bool SqliteJournal::still_same_file(Connection& c) {
  if (c.file_gone) return false;
  if (!c.identity) return true;
  struct stat st {};
  if (stat(c.file.c_str(), &st) == 0) {
    if (st.st_dev == c.identity->device && st.st_ino == c.identity->inode) return true;
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return true;  // cannot tell (a permission change on a directory): keep going
  }
  c.file_gone = true;
  if (!loss_logged_.exchange(true)) {
    VORN_LOG(kFlow, kError,
             "journal file deleted or replaced while open; no flow step can be recorded in it",
             {"path", c.file});
  }
  return false;
}

void SqliteJournal::Connection::reset_in_child() {
  new (&mu) Mutex();
}

}  // namespace vorn::journal
