#ifndef VORN_JOURNAL_SQLITE_JOURNAL_H_
#define VORN_JOURNAL_SQLITE_JOURNAL_H_

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "api/fork_guard.h"
#include "api/result.h"
#include "journal/clock.h"
#include "journal/error.h"
#include "journal/journal.h"
#include "journal/records.h"
#include "journal/sqlite_statement.h"
#include "journal/types.h"

namespace vorn::journal {

// The journal in one SQLite database file, in WAL mode. One connection per process,
// opened without SQLite's own mutex and serialised by its lock; each statement is prepared
// once and reused. A child of fork() opens its own connection when it first uses the
// journal. Every timestamp comes from the injected clock, read before the lock is taken.
// Between processes SQLite's file locking applies, absorbed by a 5000 ms busy timeout;
// the lease update is one conditional statement, so two processes cannot both win it.
class SqliteJournal final : public Journal {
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

  ~SqliteJournal() override;
  SqliteJournal(const SqliteJournal&) = delete;
  SqliteJournal& operator=(const SqliteJournal&) = delete;

  Result<FlowId, Error> begin_flow(const NewFlow& flow) override;
  Status<Error> record_step(const FlowId& flow_id, std::uint64_t seq, const StepKey& step_key,
                            const StepOutcome& outcome) override;
  Result<bool, Error> record_step_as(const ProcessId& holder, const FlowId& flow_id,
                                     std::uint64_t seq, const StepKey& step_key,
                                     const StepOutcome& outcome) override;
  Result<std::optional<StepOutcome>, Error> lookup_step(const FlowId& flow_id, std::uint64_t seq,
                                                        const StepKey& step_key) override;
  Result<std::optional<KeyedStep>, Error> step_at(const FlowId& flow_id,
                                                  std::uint64_t seq) override;
  Result<std::vector<SeqStep>, Error> steps_after(const FlowId& flow_id, std::uint64_t after_seq,
                                                  std::uint32_t limit) override;
  Result<std::optional<FlowDescriptor>, Error> get_flow(const FlowId& flow_id) override;
  Result<std::optional<std::uint64_t>, Error> last_seq(const FlowId& flow_id) override;
  Status<Error> complete_flow(const FlowId& flow_id, FlowStatus status) override;
  Result<bool, Error> complete_flow_as(const ProcessId& holder, const FlowId& flow_id,
                                       FlowStatus status) override;
  Result<std::vector<FlowDescriptor>, Error> incomplete_flows(bool expired) override;
  Result<bool, Error> acquire_lease(const FlowId& flow_id, const ProcessId& holder,
                                    std::uint64_t ttl_ms) override;
  Status<Error> put_cache(const CacheKey& key, const Bytes& value, std::uint64_t ttl_ms) override;
  Result<std::optional<Bytes>, Error> get_cache(const CacheKey& key) override;
  Result<std::vector<FlowDescriptor>, Error> flows_by_entrypoint(
      std::string_view entrypoint) override;
  Result<std::vector<KeyedStep>, Error> steps_for_flow(const FlowId& flow_id) override;

 private:
  // The connection of one process, with its lock and prepared statements. A child of
  // fork() opens its own on first use (see lock_connection).
  //
  // `mu` serialises every use of the connection; it is always the innermost lock of the
  // process. Operations report failures as values and nothing in them throws, so the
  // lock can never be left held by an interrupted operation (there is no "poisoned"
  // state to check). It is also taken around fork(), so that no thread is inside SQLite
  // at that moment.
  struct Connection final : ForkGuarded {
    Connection(SqliteConnection c, std::uint64_t e) : conn(std::move(c)), epoch(e) {}
    void lock_for_fork() override;
    void unlock_in_parent() override;
    void reset_in_child() override;

    std::mutex mu;
    SqliteConnection conn;      // guarded by mu
    StatementCache statements;  // guarded by mu; destroyed before conn closes
    const std::uint64_t epoch;  // the fork epoch it was opened in
  };

  // This process's connection, locked for one operation.
  class Held {
   public:
    explicit Held(Connection* c) : lock_(c->mu), c_(c) {}
    sqlite3* db() const { return c_->conn.get(); }
    StatementCache& statements() const { return c_->statements; }

   private:
    std::unique_lock<std::mutex> lock_;
    Connection* c_;
  };

  SqliteJournal(std::string path, SqliteConnection conn, std::shared_ptr<const Clock> clock);

  // Locks this process's connection, opening one first in a forked child (a failure to
  // open it is the operation's error).
  Result<Held, Error> lock_connection();

  // The step upsert `sql`, fenced by `holder` (bound as ?11) when given; whether a row was
  // written.
  Result<bool, Error> write_step(std::string_view sql, const ProcessId* holder,
                                 const FlowId& flow_id, std::uint64_t seq, const StepKey& step_key,
                                 const StepOutcome& outcome);

  const std::string path_;
  // Owned when made in this process's fork epoch; an inherited one is never touched.
  std::atomic<Connection*> current_;
  const std::shared_ptr<const Clock> clock_;  // immutable; the clock is thread-safe itself
};

}  // namespace vorn::journal

#endif  // VORN_JOURNAL_SQLITE_JOURNAL_H_
