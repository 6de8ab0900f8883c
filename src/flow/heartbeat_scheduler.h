#ifndef VORN_FLOW_HEARTBEAT_SCHEDULER_H_
#define VORN_FLOW_HEARTBEAT_SCHEDULER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/clock.h"

namespace vorn::flow {

// One thread that runs any number of repeating tasks, each at its own interval: the lease
// renewals of every open flow on one journal (heartbeat.h), instead of a thread per flow.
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
// until the scheduler is destroyed, which cancels what is left and joins it. Destroyed by
// one of its own tasks (the last owner lets go from a renewal), it cannot join the thread
// it runs on: it lets the thread end by itself once that task returns, and nothing of the
// scheduler is used after that. Thread-safe.
class HeartbeatScheduler {
 public:
  using Id = std::uint64_t;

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
  // The tasks and the thread's state, shared with the thread, which may outlive the
  // scheduler by the rest of one run when a task destroys it.
  class Shared;

  const std::shared_ptr<Shared> shared_;
};

}  // namespace vorn::flow

#endif  // VORN_FLOW_HEARTBEAT_SCHEDULER_H_
