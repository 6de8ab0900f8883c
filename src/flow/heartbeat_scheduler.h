#ifndef VORN_FLOW_HEARTBEAT_SCHEDULER_H_
#define VORN_FLOW_HEARTBEAT_SCHEDULER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "api/mutex.h"

namespace vorn::flow {

// One thread that runs any number of repeating tasks, each at its own interval: the lease
// renewals of every open flow of a process (heartbeat.h), instead of a thread per flow.
//
// A task runs first one interval after it was scheduled, then again one interval after each
// run ends, until it is cancelled. Tasks run one at a time on the scheduler's thread, never
// under its lock: a task may schedule and cancel tasks, its own included.
//
//   task state   event                          to
//   waiting      its time comes                 running (on the thread)
//   running      the run ends                   waiting, due one interval later
//   waiting      cancel                         gone
//   running      cancel (another thread)        gone, once the run has ended (cancel waits)
//   running      cancel (the task itself)       gone; this run is its last
//
// The thread starts with the first task and then stays, idle while nothing is scheduled,
// until the scheduler is destroyed (which cancels what is left and joins it; never from one
// of its own tasks). A scheduler
// serving a whole process is kept in a PerProcess (api/per_process.h): a child of fork()
// gets a fresh one and never touches the parent's thread, lock or tasks.
// Thread-safe.
class HeartbeatScheduler {
 public:
  using Id = std::uint64_t;
  using Clock = std::chrono::steady_clock;

  // `thread_name` is given to the thread (Linux keeps its first 15 bytes).
  explicit HeartbeatScheduler(std::string thread_name);
  ~HeartbeatScheduler();
  HeartbeatScheduler(const HeartbeatScheduler&) = delete;
  HeartbeatScheduler& operator=(const HeartbeatScheduler&) = delete;

  // Runs `task` every `interval` from now on, until cancel(id). Returns the task's id, or
  // 0 (and runs nothing) when the thread cannot be started.
  Id schedule(std::chrono::milliseconds interval, std::function<void()> task);

  // Ends the task: when this returns on another thread, no run of it is in progress and
  // none will begin, and the scheduler holds nothing of it. Called from the task itself,
  // it returns at once and the current run is the last. Unknown ids are ignored.
  void cancel(Id id);

  // The tasks scheduled and not yet cancelled.
  std::size_t scheduled() const;

 private:
  struct Task {
    std::chrono::milliseconds interval;
    Clock::time_point due;
    std::shared_ptr<std::function<void()>> run;
  };

  bool start_thread() REQUIRES(mu_);
  void run_thread();
  // Waits for the next task that is due and takes it, or returns 0 once stopping.
  Id next_due(std::shared_ptr<std::function<void()>>* run);
  void finished(Id id);

  const std::string thread_name_;
  mutable Mutex mu_;  // a leaf (core/lock_order.h)
  std::condition_variable cv_;
  std::unordered_map<Id, Task> tasks_ GUARDED_BY(mu_);
  std::set<std::pair<Clock::time_point, Id>> queue_ GUARDED_BY(mu_);  // waiting tasks by due
  Id next_id_ GUARDED_BY(mu_) = 1;
  Id running_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);
  std::thread::id thread_id_ GUARDED_BY(mu_);
};

}  // namespace vorn::flow

#endif  // VORN_FLOW_HEARTBEAT_SCHEDULER_H_
