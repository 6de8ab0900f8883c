#ifndef VORN_RUNTIME_BLOCKING_POOL_H_
#define VORN_RUNTIME_BLOCKING_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/mutex.h"

namespace vorn {

// Threads for work that may block for as long as a database makes it (journal reads and
// writes of asynchronous calls), in lanes: one lane per journal. Jobs of a lane start in
// the order they were posted, at most `per_lane` of them at a time, so one stalled journal
// holds at most that many threads. Threads ("vorn-journal") start when a job finds none
// idle (the first one perhaps ahead of any job, start_first_thread), up to `max_threads`,
// and stay until the pool is stopped.
//
// However many journals stall, the others still run: a lane with work and nothing running
// gets a thread of its own beyond `max_threads` when every thread is busy (one at a time per
// lane, so the pool never holds more than `max_threads` plus one thread per lane), and such
// a surplus thread ends as soon as it finds nothing to do. An idle thread takes the oldest
// job of a lane with nothing running before the oldest job of a lane already running some.
//
//   state     event                         to
//   running   post                          the job runs on an idle or new thread, or
//                                           waits for its lane's turn or a free thread
//   running   stop_and_join                 stopped (threads joined; jobs not started
//                                           are destroyed unrun)
//   stopped   post                          the job is destroyed unrun
class BlockingPool {
 public:
  BlockingPool(std::size_t max_threads, std::size_t per_lane);
  // Requires stop_and_join() to have answered true (or never to have run).
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Starts a thread now when there is none, so that jobs posted later find one even when
  // the process has run out of threads by then. Throws std::system_error when it cannot.
  void start_first_thread();

  // Runs `fn` on one of the threads, in lane `lane` (any stable address; null is a lane
  // too). When no thread can be started, the threads there are run it in turn; with none
  // at all, throws std::system_error and `fn` is not run.
  void post(const void* lane, std::function<void()> fn);

  // Whether the calling thread is one of a pool's, running a job of `lane`.
  static bool running_lane(const void* lane);

  // Stops the threads and joins them. Called on one of them, it cannot join that one: it
  // detaches it, to end once its job returns, and answers false: the pool must then
  // never be destroyed (that thread still uses it). Idempotent.
  [[nodiscard]] bool stop_and_join();

  std::size_t thread_count() const;

 private:
  struct Job {
    const void* lane;
    std::function<void()> fn;
  };

  void run_thread();
  // Waits for a job it may start; false once the pool stops, or when this thread is surplus
  // and finds nothing to do (it has then left the pool's count).
  bool next(Job& job);
  void finished(const void* lane);
  // The oldest job of a lane with nothing running, else the oldest whose lane has room;
  // removed from the queue. False when no lane has room.
  bool take(Job& job) REQUIRES(mu_);
  // Starts a thread when a queued job could run but no idle thread is left to take it:
  // within `max_threads`, or beyond it for a lane with nothing running nor started for it.
  void start_thread_if_needed() REQUIRES(mu_);
  // Starts one thread, counted idle at once; the error when none can be started.
  std::exception_ptr start_thread() REQUIRES(mu_);
  // The threads that ended on their own, taken out of threads_ to be joined.
  std::vector<std::thread> take_ended() REQUIRES(mu_);

  const std::size_t max_threads_;
  const std::size_t per_lane_;
  mutable Mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_ GUARDED_BY(mu_);
  std::unordered_map<const void*, std::size_t> running_ GUARDED_BY(mu_);  // by lane
  // Lanes a surplus thread was started for, until a job of theirs starts.
  std::unordered_set<const void*> rescued_ GUARDED_BY(mu_);
  std::size_t idle_ GUARDED_BY(mu_) = 0;
  std::size_t live_ GUARDED_BY(mu_) = 0;  // threads not ended
  bool stopped_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  std::vector<std::thread::id> ended_ GUARDED_BY(mu_);  // surplus threads gone, unjoined
};

}  // namespace vorn

#endif  // VORN_RUNTIME_BLOCKING_POOL_H_
