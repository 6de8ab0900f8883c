#ifndef VORN_JOURNAL_PG_GROUP_COMMIT_H_
#define VORN_JOURNAL_PG_GROUP_COMMIT_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "api/mutex.h"
#include "api/result.h"
#include "journal/error.h"
#include "journal/pg_connection.h"
#include "journal/pg_params.h"
#include "journal/pg_worker.h"

namespace vorn::journal {

// Commits the writes of concurrent callers together. A server whose commits wait for the
// disk (fsync and synchronous_commit on, its defaults) flushes its log once for the commits
// that wait at that moment, and a connection runs one statement at a time: with one
// transaction per write and more writers than connections, writers queue behind each
// other's flushes. Here a write that finds a lane (one of the journal's workers) idle runs
// at once, on the caller's thread, on its own; writes that come while every lane is busy
// wait, and the first lane to come free takes all of them as one batch: one transaction in
// one round trip (PgConnection::exec_batch), so that one flush makes all of them durable.
// A lone writer pays one statement, as before; no write waits for a timer.
//
// Every write is acknowledged only once the transaction holding it has committed, so a
// write reported done is as durable as one committed on its own: the server's settings
// decide that, never this class. Each write keeps its meaning (its statement runs as it
// is, with its own parameters, and reports its own count of rows changed); a batch adds
// no statement of its own. A statement that fails fails its own write only, with its own
// error: the server rolls the batch's transaction back, and the writes that did not fail
// are run again without it, as a new batch. A batch that fails as a whole (the connection
// broke, the server did not reply, the commit failed) fails every write in it with that
// error, as each would have failed on its own; none of them is run again here.
//
// Lanes are tried in order, so that a lone writer keeps to the first, whose server
// process stays warm. Writes are taken in the order they came; a batch runs them in the
// order of their first parameter (the flow's id), so that every batch takes its row locks
// in one order and two batches never wait for each other in a cycle (a deadlock the
// server would break by failing a write that, run on its own, would have gone through).
class PgGroupCommit final : public PgWorker::IdleListener {
 public:
  // The most writes one batch carries; the rest wait for the next.
  static constexpr std::size_t kMaxBatch = 64;

  PgGroupCommit() = default;
  PgGroupCommit(const PgGroupCommit&) = delete;
  PgGroupCommit& operator=(const PgGroupCommit&) = delete;

  // The workers batches run on, in the order they are tried. Set once, before the first
  // write. Each was started with this object as its idle listener; this object outlives
  // them, and they outlive every write.
  void set_lanes(std::vector<PgWorker*> lanes) { lanes_ = std::move(lanes); }

  // Runs `sql` with `params` (a statement that changes rows and returns none; both kept
  // alive by the caller until this returns) and returns once its transaction has
  // committed: the number of rows it changed. Otherwise its own error, the error of the
  // batch it was part of, or the worker-gone error when every lane has ended.
  Result<std::uint64_t, Error> commit(const char* sql, const PgParams& params) EXCLUDES(mu_);

  // Writes waiting for a lane: handed in and not yet taken into a batch.
  std::size_t waiting() EXCLUDES(mu_);

  void worker_idle() override EXCLUDES(mu_);

 private:
  struct Write {
    PgStatement statement;
    bool taken = false;                                  // in a batch (guarded by mu_)
    std::optional<Result<std::uint64_t, Error>> result;  // set once (guarded by mu_)
  };

  // Takes the waiting writes (at most kMaxBatch) and runs them on `conn`, then hands each
  // its result. Runs with a lane's connection lent to the calling thread.
  void lead(PgConnection& conn) EXCLUDES(mu_);
  // Runs `batch` on `conn` until every write in it has its result.
  static std::vector<Result<std::uint64_t, Error>> run(PgConnection& conn,
                                                       const std::vector<Write*>& batch);

  Mutex mu_;  // the journal's own lock, innermost (core/lock_order.h); held briefly
  std::condition_variable changed_;  // a write got its result, or a lane came free
  std::deque<Write*> waiting_ GUARDED_BY(mu_);
  std::uint64_t idle_events_ GUARDED_BY(mu_) = 0;  // counts the lanes' idle moments
  std::vector<PgWorker*> lanes_;                   // fixed before the first write
};

}  // namespace vorn::journal

#endif  // VORN_JOURNAL_PG_GROUP_COMMIT_H_
