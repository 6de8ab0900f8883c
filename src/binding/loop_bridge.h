#ifndef VORN_BINDING_LOOP_BRIDGE_H_
#define VORN_BINDING_LOOP_BRIDGE_H_

#include "binding/py_ref.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "api/mutex.h"

namespace vorn::py {

// Work that runs on an event loop's thread on behalf of the runtime's threads.
class LoopWork {
 public:
  // The `op` given to abandon_on_dead_loop for attached work (no command).
  static constexpr int kAttachedWork = -1;

  virtual ~LoopWork() = default;
  // Runs command `op` with its arguments on the loop's thread, with the interpreter lock.
  virtual void run_on_loop(int op, std::uint64_t ticket, std::uint32_t attempt) = 0;
  // The loop was closed with command `op` still queued for it: give the work up. Called
  // with the interpreter lock, on whatever thread noticed; may come once per command.
  virtual void abandon_on_dead_loop(int op) = 0;
  // Visits, for the cycle collector, the Python references that the work's queued
  // commands keep alive on the loop's behalf (see LoopBridge). With the interpreter lock.
  virtual int traverse_queued(visitproc, void*) { return 0; }

 private:
  friend class LoopBridge;
  // The traversal of its bridge's queue that visited this work last; guarded by the
  // bridge's lock.
  std::uint64_t traversal_ = 0;
};

// Carries commands from the runtime's threads to one asyncio event loop, in batches. The
// first command queued after a drain wakes the loop through an eventfd that the loop
// watches (`add_reader`); the loop then runs the queued commands in one callback, with
// the interpreter lock it already holds. So the runtime's threads never take the
// interpreter lock to reach the loop, and under load one wake-up serves many commands. One
// callback runs commands for about half a millisecond at most: what is left waits for the
// loop's next pass, after the rest of its ready work, so a burst of commands never holds
// the loop up.
// A loop that cannot watch a file descriptor is woken with `call_soon_threadsafe`
// instead, which takes the interpreter lock on the waking thread.
//
// A loop closed while work is queued for it, or while tasks of ours are pending on it,
// never runs them: a sweep on the runtime notices such a loop (it has queued or attached
// work, has not drained for a second, and says it is closed) and gives that work up. So
// does the interpreter's exit. A loop that is dropped without being closed is garbage
// like any other object: the callable it runs to drain is a traced callback that shows
// the collector what the queued commands hold, so the loop, its pending calls and their
// commands are collected together, and the work is given up as on a closed loop. (A loop
// woken with `call_soon_threadsafe` is held by its bridge instead, and never collected.)
//
// The bridge never outlives its loop's memory in use: a weak reference to the loop marks
// the bridge dead (with the interpreter lock) before the loop is freed, whether by the
// collector or by its last reference going, and a dead bridge never touches the loop
// again; the work still queued or attached is then given up by the sweep. A loop that
// cannot be weakly referenced is held by its bridge, and never freed.
//
// uvloop keeps every loop that has run alive until it is closed: libuv holds references to
// the loop's own handles, which hold the loop, where the collector cannot see them. So a
// uvloop loop dropped without being closed is never collected, with or without calls of
// ours pending on it; its pending calls keep waiting for it like any other task of it, and
// are given up once it is closed (or at the interpreter's exit).
class LoopBridge : public std::enable_shared_from_this<LoopBridge> {
 public:
  struct Command {
    std::shared_ptr<LoopWork> work;
    int op;
    std::uint64_t ticket;
    std::uint32_t attempt;
  };

  // The bridge of `loop`, created on first use. Requires the interpreter lock; returns
  // null with a Python exception set when the loop cannot be watched at all. Throws
  // std::system_error when the process is out of descriptors or threads.
  static std::shared_ptr<LoopBridge> for_loop(PyObject* loop);

  // Gives up the work of every bridge and refuses further commands. Requires the
  // interpreter lock; used at interpreter exit once the runtime's threads have stopped.
  static void abandon_all();

  ~LoopBridge();
  LoopBridge(const LoopBridge&) = delete;
  LoopBridge& operator=(const LoopBridge&) = delete;

  // Queues a command for the loop's thread. Any thread.
  void post(Command command);

  // Runs every queued command; on the loop's thread, with the interpreter lock.
  void drain();

  // Work waiting for a task of its own on the loop (an effect's attempt): given up with
  // the queued commands if the loop is closed meanwhile. With the interpreter lock.
  void attach(const std::shared_ptr<LoopWork>& work);
  void detach(LoopWork* work);

  // For the drain callable: visits what the queued commands hold. With the interpreter
  // lock.
  int traverse_queue(visitproc visit, void* arg) EXCLUDES(mu_);
  // Gives up every queued command and the attached work, and refuses further commands:
  // the loop was closed, or collected. With the interpreter lock.
  void abandon() EXCLUDES(mu_);
  // The loop is being freed: the bridge is dead and never touches it again; the sweep
  // gives up what is still queued or attached. With the interpreter lock, before the
  // loop's memory goes.
  void loop_gone() EXCLUDES(mu_);

 private:
  enum class Wake { kEventFd, kThreadsafeCall };

  LoopBridge(PyObject* loop, int fd, Wake wake);
  static void sweep();
  void wake();
  bool stale(std::chrono::steady_clock::time_point now) const;
  void mark_active() EXCLUDES(mu_);
  void check_closed() EXCLUDES(mu_);  // requires the interpreter lock
  // Up to `max` commands from the front of the queue; none clears the pending wake-up.
  std::vector<Command> take_commands(std::size_t max) EXCLUDES(mu_);
  // Ends a drain that ran out of time: sends another wake-up for the commands left
  // queued, or, with none left, lets the next command send one.
  void wake_again() EXCLUDES(mu_);

  // Borrowed, and used only with the interpreter lock while the bridge is not dead: the
  // loop's weak reference marks the bridge dead before the loop is freed (loop_gone), and
  // removes it from the registry. Pending work may keep the bridge itself alive longer.
  PyObject* const loop_;
  // The loop itself, for a loop that cannot be weakly referenced (nothing would tell the
  // bridge it went); guarded by the interpreter lock.
  AnyThreadRef held_loop_;
  const int fd_;  // the eventfd, or -1
  const Wake wake_;
  // The callable the loop runs to drain, held here only when the loop is woken with
  // call_soon_threadsafe (a watching loop holds it itself); guarded by the interpreter lock.
  AnyThreadRef drainer_;

  mutable Mutex mu_;
  std::deque<Command> queue_ GUARDED_BY(mu_);
  std::uint64_t traversals_ GUARDED_BY(mu_) = 0;
  bool wake_pending_ GUARDED_BY(mu_) = false;  // a wake-up was sent and not yet drained
  bool dead_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point waiting_since_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point last_active_ GUARDED_BY(mu_);  // the last drain
  // Attached work, guarded by the interpreter lock; its size is mirrored in `attached_`
  // for the sweep, which reads it without that lock.
  std::unordered_map<LoopWork*, std::shared_ptr<LoopWork>> attached_work_;
  std::size_t attached_ GUARDED_BY(mu_) = 0;
};

}  // namespace vorn::py

#endif  // VORN_BINDING_LOOP_BRIDGE_H_
