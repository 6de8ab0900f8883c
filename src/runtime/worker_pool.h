#ifndef VORN_RUNTIME_WORKER_POOL_H_
#define VORN_RUNTIME_WORKER_POOL_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "api/per_process.h"

namespace asio {
class io_context;
}

namespace vorn {

// The process-wide pool of worker threads that asynchronous calls are driven on (each by
// its own AsyncDriver, the Runtime of that call): a fixed, small number of threads named
// "vorn-async", started on first use, and one thread named "vorn-timers" that runs the
// calls' timers. Work posted here must never block for long (calls wait for timers,
// effects and the flow slot without holding a thread). Journal operations go to a
// BlockingPool of their own instead, in a lane per journal, so a stalled journal delays
// only the calls that use it.
//
//   state     event                 to
//   (none)    acquire()             running (threads started)
//   running   shutdown()            stopped (threads joined; queued work is destroyed unrun
//                                   when the last reference to the pool goes)
//   stopped   acquire()             stopped: acquire() returns null from then on
//
// A child of fork() has none of these threads: its first acquire() starts a pool of its
// own (PerProcess), and work handed to an inherited one is dropped.
class WorkerPool {
 public:
  // The running pool, started on the first call; null once it has been shut down. The
  // start takes every descriptor the pool uses and starts its threads; when the process
  // is out of either (or of memory), nothing of it is left and this throws
  // std::system_error in the system category (std::bad_alloc for memory), to be tried
  // again by the next call.
  static std::shared_ptr<WorkerPool> acquire();
  // Stops the pool and joins its threads. Work not yet run stays queued, unrun, until the
  // returned pool (null if none was running) is dropped, so the caller chooses the thread
  // and the locks under which it is destroyed. Must not be called from one of the pool's
  // threads. Idempotent.
  static std::shared_ptr<WorkerPool> shutdown();

  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `fn` on one of the threads, soon.
  void post(std::function<void()> fn);
  // Runs `fn`, which may block (a journal operation), on a thread of the blocking pool, in
  // lane `lane` (its journal): see BlockingPool.
  void post_blocking(const void* lane, std::function<void()> fn);
  // Runs `fn` on one of the threads every `period` until shutdown.
  void run_every(std::chrono::milliseconds period, std::function<void()> fn);

  std::size_t thread_count() const;

  // Counts the calls in flight. When a burst of many calls has drained completely, the
  // memory their frames took is handed back to the system on a pool thread: freed by
  // different threads in a different order than it was taken, it would otherwise stay
  // with the allocator, scattered, for the life of the process.
  void call_began();
  void call_ended();
  // Whether the calling thread is one of this pool's workers (not its timer thread).
  bool on_worker_thread() const;

  // For timers of the calls driven here, run on the timer thread. Their handlers must not
  // block: work that may (a journal operation) is posted to the workers.
  asio::io_context& context();

 private:
  struct Threads;

  WorkerPool();

  // The context and its threads, this process's only: an inherited pool posts nothing and
  // joins nothing.
  PerProcess<Threads> threads_;
  asio::io_context* const context_;  // owned by threads_; the workers'
  asio::io_context* const timers_;   // owned by threads_; kept for timers of any process
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<std::size_t> burst_peak_{0};  // the most calls in flight since the last trim
};

}  // namespace vorn

#endif  // VORN_RUNTIME_WORKER_POOL_H_
