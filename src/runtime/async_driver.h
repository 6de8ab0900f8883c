#ifndef VORN_RUNTIME_ASYNC_DRIVER_H_
#define VORN_RUNTIME_ASYNC_DRIVER_H_

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <optional>

#include "api/forced_unwind.h"
#include "api/mutex.h"
#include "api/records.h"
#include "runtime/fifo_mutex.h"
#include "runtime/runtime.h"
#include "runtime/worker_pool.h"

namespace vorn {

// The outermost coroutine of a call driven by an AsyncDriver. It starts suspended, and
// frees its own frame when its body ends; until then its driver owns it. The body must
// catch every exception it can recover from: one that escapes is dropped.
class RootTask {
 public:
  struct promise_type {
    RootTask get_return_object() {
      return RootTask(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { rethrow_if_forced_unwind(); }
  };

  RootTask(RootTask&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  RootTask(const RootTask&) = delete;
  RootTask& operator=(const RootTask&) = delete;
  ~RootTask() {
    if (h_) h_.destroy();
  }
  std::coroutine_handle<> release() {
    auto h = h_;
    h_ = nullptr;
    return h;
  }

 private:
  explicit RootTask(std::coroutine_handle<> h) : h_(h) {}
  std::coroutine_handle<> h_;
};

// Drives one asynchronous call on the shared runtime: it is the call's Runtime (the real
// monotonic clock, timers for sleeps and attempt deadlines) and owns the call's root
// coroutine. Every wait suspends the coroutine without holding a thread; it is resumed on
// a runtime thread when its timer fires, its attempt delivers, or the mutex it queued for
// is handed to it.
//
// A subclass may have a home thread (an event loop's): while the call runs there, a mutex
// that is free at once and an attempt that delivers there continue the call in place, with
// no hop to the runtime's threads. Blocking work (off_loop) runs on the runtime's blocking
// pool, and moves the call off its home thread for good.
//
// A subclass supplies the attempts: `start_attempt` begins one wherever the effect runs
// and the result comes back through `attempt_done`, from any thread.
//
// Cancelling drops the call at its next suspension point (at once when it is suspended):
// the pending wait is withdrawn (a queued mutex request leaves the queue, a timer is
// cancelled, an attempt is abandoned), the root frame is destroyed, and its destructors
// run (a held mutex is released). A call that finishes first is not affected.
//
//   state      event                                to
//   created    start                                running
//   running    a wait begins                        suspended
//   suspended  its timer, attempt or mutex grant    running
//   running    the root body ends (finished())      done
//   suspended  cancel                               dropped
//   running    cancel                               running; dropped at the next wait
class AsyncDriver : public Runtime, public std::enable_shared_from_this<AsyncDriver> {
 public:
  explicit AsyncDriver(std::shared_ptr<WorkerPool> runtime);
  ~AsyncDriver() override;
  AsyncDriver(const AsyncDriver&) = delete;
  AsyncDriver& operator=(const AsyncDriver&) = delete;

  // Runs `root` on the calling thread up to its first wait, and on the runtime's threads
  // from then on. Its body must call finished() as its last action.
  void start(RootTask root);
  void finished();

  void cancel();
  bool cancelled() const;

  // The result of the attempt started under `ticket`; ignored when nobody waits for it
  // any more (its deadline passed or the call was dropped).
  void attempt_done(std::uint64_t ticket, AttemptResult result);

  Instant now() const override;
  bool sleep_inline(std::uint64_t ms) override;
  void resume_after(std::uint64_t ms, std::coroutine_handle<> resume_later) override;
  bool attempt_inline(Effect& effect, const AttemptContext& context,
                      std::optional<AttemptResult>* out) override;
  void attempt_then_resume(Effect& effect, const AttemptContext& context,
                           std::optional<AttemptResult>* out,
                           std::coroutine_handle<> resume_later) override;
  // lock(m): the request joins the mutex's queue on the awaiting thread (so calls are
  // admitted in the order they asked); the awaiter always continues on a pool thread, even
  // when the mutex was free.
  bool lock_inline(FifoMutex& m) override;
  void lock_then_resume(LockAwaiter& waiter, std::coroutine_handle<> resume_later) override;
  void lock_granted(LockAwaiter& waiter) override;
  // Blocking work runs on the runtime's blocking pool, in the journal's lane; from then on
  // the call never runs in place on its home thread.
  bool off_loop_inline(const void* lane) override;
  // A cancellation that arrives while held marks the call only: the wait in progress goes
  // on, and the call is dropped at its first wait after the hold.
  void hold_cancellation() override;
  void release_cancellation() override;
  void resume_off_loop(const void* lane, std::coroutine_handle<> resume_later) override;

 protected:
  // Whether the calling thread is this call's home thread, where it may run in place.
  virtual bool on_home_thread() const { return false; }
  // On the home thread, and not moved off it by blocking work.
  bool runs_in_place() const {
    return !off_loop_.load(std::memory_order_acquire) && on_home_thread();
  }

  // Begins the attempt `context` describes; its result must reach attempt_done(ticket, ...).
  // Its wait has begun, so a cancellation may drop the call's frame meanwhile: `context` is
  // the driver's copy, and its step the driver's own (step()).
  virtual void start_attempt(const AttemptContext& context, std::uint64_t ticket) = 0;
  // The flow step the call runs as, copied from its first attempt; null outside a flow (or
  // before its first attempt). Written once, before that attempt starts, and kept for the
  // driver's life: whatever the attempt posts elsewhere may read it there.
  const StepIdentity* step() const { return step_ ? &*step_ : nullptr; }
  // Attempt `ticket` is no longer waited for: stop it if that is possible.
  virtual void abandon_attempt(std::uint64_t ticket) = 0;

  WorkerPool& runtime() { return *runtime_; }

 private:
  enum class Wait { kNone, kSleep, kAttempt, kLock };
  struct Timer;

  // Records that `h` waits for `kind`; returns its ticket, or 0 when the call was
  // cancelled, in which case the root is dropped instead and `h` must stay suspended.
  std::uint64_t begin_wait(std::coroutine_handle<> h, Wait kind) REQUIRES(mu_);
  // Takes the waiting coroutine when `ticket` is still the wait in progress.
  std::coroutine_handle<> end_wait(std::uint64_t ticket) REQUIRES(mu_);
  void drop_root_later() REQUIRES(mu_);
  void resume_later(std::coroutine_handle<> h);
  // Resumes `h` on this thread when `here`, else on a runtime thread.
  void resume(std::coroutine_handle<> h, bool here);
  void on_timer(std::uint64_t ticket);
  // Resumes the wait `ticket` after its mutex was granted: in place when `in_place`.
  void on_granted(std::uint64_t ticket, bool in_place);

  const std::shared_ptr<WorkerPool> runtime_;
  // A leaf (core/lock_order.h): the driver's state, never held while resuming.
  mutable Mutex mu_;
  // Made by the first wait that needs one: most calls never sleep nor have a deadline.
  Timer& timer() REQUIRES(mu_);
  std::unique_ptr<Timer> timer_ GUARDED_BY(mu_);
  std::coroutine_handle<> root_ GUARDED_BY(mu_);       // null once finished or dropped
  std::coroutine_handle<> suspended_ GUARDED_BY(mu_);  // the coroutine in the current wait
  Wait wait_ GUARDED_BY(mu_) = Wait::kNone;
  std::uint64_t ticket_ GUARDED_BY(mu_) = 0;  // identifies the current wait
  std::optional<AttemptResult>* attempt_out_ GUARDED_BY(mu_) = nullptr;
  LockAwaiter* lock_waiter_ GUARDED_BY(mu_) = nullptr;
  FifoMutex* lock_mutex_ GUARDED_BY(mu_) = nullptr;
  bool cancelled_ GUARDED_BY(mu_) = false;
  int cancellation_holds_ GUARDED_BY(mu_) = 0;
  // The driver's hold on itself while it waits cancelled under a hold (its caller may have
  // let go); taken by whatever ends the wait, and let go of after the resumption.
  std::shared_ptr<AsyncDriver> held_self_ GUARDED_BY(mu_);
  // Whether a cancellation drops the call now: cancelled, and not held.
  bool dropping() const REQUIRES(mu_) { return cancelled_ && cancellation_holds_ == 0; }
  std::atomic<bool> off_loop_{false};  // set once, by off_loop_inline
  // A driver drives one call, and so at most one flow step (step()).
  std::optional<StepIdentity> step_;
};

}  // namespace vorn

#endif  // VORN_RUNTIME_ASYNC_DRIVER_H_
