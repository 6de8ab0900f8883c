#ifndef VORN_JOURNAL_SQLITE_JOURNAL_H_
#define VORN_JOURNAL_SQLITE_JOURNAL_H_

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/fork_guard.h"
#include "api/mutex.h"
#include "api/per_process.h"
#include "api/result.h"
#include "journal/error.h"
#include "journal/sql_journal.h"
#include "journal/sqlite_session.h"
#include "runtime/clock.h"

namespace vorn::journal {

// The journal in one SQLite database file, in WAL mode (the operations: SqlJournal, in
// the SQLite dialect of sqlite_statements.h). One connection per process, opened without
// SQLite's own mutex and serialised by its lock; each statement is prepared once and
// reused. A child of fork() opens its own connection when it first uses the journal
// (PerProcess). Every timestamp comes from the injected clock, read before the lock is
// taken. Between processes SQLite's file locking applies, absorbed by a 5000 ms busy
// timeout; the lease update is one conditional statement, so two processes cannot both
// win it.
//
// The file is watched: before each operation the journal checks that its path still names
// the file it opened (same device and inode). A file deleted, moved away or replaced under
// an open journal would swallow every later write (an unlinked file, or one nobody else
// reads), so from then on every operation fails with the storage error naming the path,
// and an error is logged once. A write that failed for want of space (SQLITE_FULL, an I/O
// error) may leave SQLite's implicit transaction open; it is rolled back at once, so that
// writes are committed again as soon as space returns.
class SqliteJournal final : public SqlJournal {
 public:
  // Opens (creating if needed) the database at `path` (SQLite URI file names accepted),
  // applies the connection pragmas and, inside an immediate transaction, creates the
  // schema when the file has no `flows` table; an existing file is recognised by that
  // table alone and never migrated. Attempts failing with SQLITE_BUSY or SQLITE_LOCKED
  // are retried up to 8 attempts in all, sleeping 5 ms times the attempt number in
  // between; any other failure, or the last one, is returned as the storage error. A
  // failed open leaves no connection behind. On success, cache entries with
  // expires_at <= now are purged (a purge failure is ignored). The parent directory
  // must exist.
  static Result<std::shared_ptr<SqliteJournal>, Error> open(const std::filesystem::path& path,
                                                            std::shared_ptr<const Clock> clock);
  // The same with SystemClock.
  static Result<std::shared_ptr<SqliteJournal>, Error> open(const std::filesystem::path& path);

  SqliteJournal(const SqliteJournal&) = delete;
  SqliteJournal& operator=(const SqliteJournal&) = delete;

 private:
  // The connection of one process and its lock.
  //
  // `mu` serialises every use of the session; it is always the innermost lock of the
  // process. Operations report failures as values and nothing in them throws, so the lock
  // can never be left held by an interrupted operation (there is no "poisoned" state to
  // check). It is also taken around fork(), so that no thread is inside SQLite at that
  // moment; the child never uses this connection again (PerProcess), so it only has to
  // be safe to lock there.
  // Which file a path named when it was opened.
  struct FileIdentity {
    dev_t device;
    ino_t inode;
  };

  struct Connection final : ForkGuarded {
    Connection(std::unique_ptr<SqliteSession> s, std::string file,
               std::optional<FileIdentity> identity)
        : session(std::move(s)), file(std::move(file)), identity(identity) {}
    void lock_for_fork() override ACQUIRE(mu) { mu.lock(); }
    void unlock_in_parent() override RELEASE(mu) { mu.unlock(); }
    void reset_in_child() override;

    Mutex mu;
    // Made ready before it is locked or seen by fork(): opening may wait on other
    // processes' locks, which the lock taken around fork() must never do.
    const std::unique_ptr<SqliteSession> session PT_GUARDED_BY(mu);
    // The database file as SQLite resolved it, and its identity when opened (absent for a
    // database without a file of its own).
    const std::string file;
    const std::optional<FileIdentity> identity;
    // Set when the file was found deleted or replaced; final.
    bool file_gone GUARDED_BY(mu) = false;
  };

  SqliteJournal(std::string path, std::unique_ptr<Connection> conn,
                std::shared_ptr<const Clock> clock);

  // Opens and initialises a connection (the sequence and retries of `open`).
  static Result<std::unique_ptr<Connection>, Error> connect(const std::string& path);

  // Locks this process's connection, opening one first in a forked child (a failure to
  // open it is the operation's error), and runs `body` on it.
  Status<Error> run(SessionBody body) override;

  // Whether `c`'s path still names the file it opened; logs the loss once per journal.
  bool still_same_file(Connection& c) REQUIRES(c.mu);

  const std::string path_;
  std::atomic<bool> loss_logged_{false};
  // An inherited connection is the parent's: closing it here could check the parent's
  // write-ahead log out from under it, so it is left as it is.
  PerProcess<Connection> connection_;
};

}  // namespace vorn::journal

#endif  // VORN_JOURNAL_SQLITE_JOURNAL_H_
