#ifndef VORN_JOURNAL_PG_WORKER_H_
#define VORN_JOURNAL_PG_WORKER_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "api/mutex.h"
#include "api/result.h"
#include "journal/error.h"
#include "journal/pg_connection.h"

namespace vorn::journal {

// The name of every worker thread. Linux keeps at most 15 bytes of a thread name, so the
// kernel shows the first 15: "vorn-postgres-j".
inline constexpr std::string_view kPgWorkerThreadName = "vorn-postgres-journal";

// One thread holding one database connection and running the jobs sent to it one at a
// time, in the order they were sent (an unbounded first-in-first-out queue).
//
//   state       event                                  next
//   connecting  connected                              serving (start returns the worker)
//   connecting  connect failed                         ended (start returns the error)
//   serving     job sent                               serving (queued)
//   serving     destructor: queue closed and drained   ended (connection closed)
//   serving     a job threw                            ended (queued jobs dropped)
//   ended       job sent                               ended (send fails: worker gone)
//
// A job sent while the worker is idle (nothing queued, nothing running) may run on the
// sending thread instead (run_here), with the same exclusive use of the connection: jobs
// still run one at a time, in the order they reached the worker, and the two thread
// hand-offs a job costs the caller (to the worker and back) are saved.
//
// While serving, a connection that is broken when a job comes up (the server closed it
// while it was idle, or the previous job met a terminated backend or a restart) is
// re-established before the job runs. The job is not held back if the server cannot be
// reached: it runs on the broken connection and fails with the reason, and the job after
// it tries again. So a connection lost while idle costs no job, one lost under a running
// job costs that job, and neither costs the worker.
class PgWorker {
 public:
  // Told each time the worker becomes idle (a job done, on whichever thread ran it, and
  // nothing queued behind it) or gone, so that a caller waiting for an idle worker can try
  // again or give up (PgGroupCommit). Called with no lock of the worker held; it must not
  // block.
  class IdleListener {
   public:
    virtual void worker_idle() = 0;

   protected:
    ~IdleListener() = default;
  };

  // Runs with exclusive use of the worker's connection. A job hands its result back
  // itself; a job that is dropped without running (the worker ended first) must let its
  // waiter see that, typically by destroying the reply channel it captured.
  using Job = std::function<void(PgConnection&)>;

  // Starts the thread, which connects with `options`, and waits for the outcome: the
  // serving worker; the connect error (the thread has ended); "could not spawn a journal
  // connection worker thread" when no thread could be started; or the worker-gone error
  // when the thread ended without reporting.
  // `idle`, when given, is told whenever the worker becomes idle or gone; it must outlive
  // the worker.
  static Result<std::unique_ptr<PgWorker>, Error> start(const PgConnectOptions& options,
                                                        IdleListener* idle = nullptr);

  // Closes the queue and waits for the thread: jobs already queued run first.
  ~PgWorker() EXCLUDES(mu_);
  PgWorker(const PgWorker&) = delete;
  PgWorker& operator=(const PgWorker&) = delete;

  // Queues `job`; the worker-gone error when the worker has ended or faulted.
  Status<Error> send(Job job) EXCLUDES(mu_);

  // Runs `job` on the calling thread if the worker is idle and serving, and returns true;
  // returns false (without running it) when the worker is busy or has ended. A job that
  // throws here ends the worker, as it would on the worker's thread.
  bool run_here(const Job& job) EXCLUDES(mu_);

  // Whether the worker has ended or faulted: it runs nothing more.
  bool gone() EXCLUDES(mu_);

 private:
  PgWorker() = default;
  void serve() EXCLUDES(mu_);
  // Re-establishes a connection the server closed while it was idle, before a job.
  void prepare_connection();
  // Marks the worker ended and drops whatever is still queued.
  void end() EXCLUDES(mu_);

  Mutex mu_;
  std::condition_variable ready_;  // signalled when a job is queued or the queue closes
  std::deque<Job> queue_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;     // a job is running (on either thread)
  bool closed_ GUARDED_BY(mu_) = false;   // set by the destructor
  bool ended_ GUARDED_BY(mu_) = false;    // set by the thread as it ends
  bool faulted_ GUARDED_BY(mu_) = false;  // a job threw on a caller's thread
  // Used only by whoever set busy_ (the worker's thread or a run_here caller), which the
  // analysis cannot follow.
  std::optional<PgConnection> conn_;
  IdleListener* idle_ = nullptr;  // set before the thread starts
  std::thread thread_;            // joined by the destructor
};

}  // namespace vorn::journal

#endif  // VORN_JOURNAL_PG_WORKER_H_
