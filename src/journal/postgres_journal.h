#ifndef VORN_JOURNAL_POSTGRES_JOURNAL_H_
#define VORN_JOURNAL_POSTGRES_JOURNAL_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "api/mutex.h"
#include "api/per_process.h"
#include "api/result.h"
#include "journal/error.h"
#include "journal/pg_connection.h"
#include "journal/pg_group_commit.h"
#include "journal/pg_worker.h"
#include "journal/sql_journal.h"

namespace vorn::journal {

// The journal in a PostgreSQL database, so that several machines can share flows, leases
// and the persistent cache (the operations: SqlJournal, in the PostgreSQL dialect of
// pg_statements.h). Every "now" is the database server's clock, so all processes sharing
// the database agree on lease and cache expiry.
//
// The interface is synchronous while each connection is used by one thread at a time, so
// the journal owns exactly kWorkers worker threads ("vorn-postgres-journal"), each with
// one long-lived connection. Each operation is one statement. A read (and put_cache) is
// dealt to the next worker in rotation (an atomic counter), or, when that one is busy, to
// the next idle one after it, and runs there, on the calling thread when the worker is
// idle; only when every worker is busy does it queue on the dealt one, behind what is
// queued there. Up to kWorkers statements run at once. Each connection prepares a
// statement the first time it runs it and only executes it after that
// (PgConnection::exec), so the server does not parse and plan it on every call.
//
// The flow's writes (begin_flow, record_step, complete_flow, acquire_lease) go through a
// group commit (PgGroupCommit) whose lanes are the workers, tried in order. A write that
// finds one idle runs at once, on the calling thread, on the first idle one, so that a
// lone flow's steps keep to one connection whose server process stays warm; writes that
// come while every worker is busy are committed together by the next one to come free, in
// one transaction and one round trip. So when the server's commits wait for the disk,
// concurrent flows share its flushes beyond what its own group commit does for kWorkers
// connections, and each write still returns only once its transaction has committed.
//
// A worker notices a connection the server closed while it sat idle and reconnects
// before sending anything into it; a connection that breaks under a running operation
// (or batch) fails it with the storage error, and the worker reconnects before its next
// job (PgWorker). So a database restart costs no operation that was not in flight, and
// at most one per worker (a batch's writes fail together). Operations are never retried
// here.
//
// Lease renewals (renew_leases) do not take their turn in that rotation: a process whose
// flows keep every worker busy with step writes would starve its own renewals, and lose
// leases to nobody. They run on one more worker of their own, connected when the first
// renewal comes (a process that opens no flow keeps kWorkers connections), and connected
// again by the renewal after one that could not be.
class PostgresJournal final : public SqlJournal {
 public:
  static constexpr std::size_t kWorkers = 8;
  // The server advisory lock held while the schema script runs, shared by every process
  // opening a journal: the eight ASCII bytes "VORNJRNL", most significant first.
  static constexpr std::int64_t kSchemaLockKey = 6219280106629779020;

  // `location` is a "postgres://" connection URI (PgConnectOptions: connect_timeout 10 s
  // and no TLS unless it says otherwise). Connects the kWorkers workers one after
  // another, then, on the first, runs the idempotent schema script under the advisory
  // lock (creating what is missing, changing no row), then on the next deletes cache
  // entries with expires_at <= now (a failure of that purge is ignored). Blocks until
  // done; a failure at any step shuts down the workers already started and returns the
  // storage error, "could not spawn a journal connection worker thread: ..." or the
  // worker-gone error. Error texts never contain the location's credentials. A statement
  // the server leaves without a reply for `reply_timeout` fails (PgConnectOptions).
  static Result<std::shared_ptr<PostgresJournal>, Error> open(
      std::string_view location,
      std::chrono::milliseconds reply_timeout = PgConnectOptions::kDefaultReplyTimeout);

  // Writes handed to the group commit and not yet taken into a batch (for tests).
  std::size_t writes_waiting();

  // Shuts the workers down, each after the jobs already queued on it.
  ~PostgresJournal() override = default;
  PostgresJournal(const PostgresJournal&) = delete;
  PostgresJournal& operator=(const PostgresJournal&) = delete;

 private:
  // The workers of one process. A child of fork() has none of its parent's threads and
  // must not speak on its parent's connections: it starts its own pool when it first uses
  // the journal, and leaves the inherited one untouched (PerProcess).
  struct Pool {
    // Declared first: it outlives the workers, which tell it when they are idle.
    PgGroupCommit writes;
    std::vector<std::unique_ptr<PgWorker>> workers;  // fixed once the pool is made
    std::atomic<std::uint64_t> next{0};              // deals operations to workers
    Mutex renewal_mu;  // the journal's own lock, innermost (core/lock_order.h)
    std::shared_ptr<PgWorker> renewal GUARDED_BY(renewal_mu);  // lease renewals only
  };

  PostgresJournal(PgConnectOptions options, std::unique_ptr<Pool> pool);

  // Connects the kWorkers workers of a new pool.
  static Result<std::unique_ptr<Pool>, Error> start_pool(const PgConnectOptions& options);

  // Runs `body` on a session over the next worker's connection, in rotation, and waits
  // for it; the worker-gone error when the worker has ended or ends before running it.
  Status<Error> run(SessionBody body) override;
  // Runs `body` on the renewal worker, starting it first when there is none.
  Status<Error> run_renewal(SessionBody body) override;
  // Runs `body` on a session whose statement goes through the group commit.
  Status<Error> run_write(SessionBody body) override;
  // Runs `body` on `worker`'s connection and waits for it.
  static Status<Error> run_on(PgWorker& worker, SessionBody body);
  // Runs `body` on `worker`'s connection from this thread if the worker is idle; nothing
  // when it is busy or gone.
  static std::optional<Status<Error>> run_here(PgWorker& worker, SessionBody body);
  // Queues `body` on `worker` and waits for it.
  static Status<Error> send_to(PgWorker& worker, SessionBody body);
  Result<Pool*, Error> pool();

  const PgConnectOptions options_;
  PerProcess<Pool> pool_;
};

}  // namespace vorn::journal

#endif  // VORN_JOURNAL_POSTGRES_JOURNAL_H_
