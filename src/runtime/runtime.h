#ifndef VORN_RUNTIME_RUNTIME_H_
#define VORN_RUNTIME_RUNTIME_H_

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <optional>

#include "api/records.h"
#include "api/saturating.h"
#include "runtime/clock.h"
#include "runtime/effect.h"
#include "runtime/fifo_mutex.h"

namespace vorn {

// The scheduler a call runs on: what the engine and the core handle need from whatever
// drives them: the clock, sleeping, running one attempt of an effect against an optional
// deadline, and taking a first-come-first-served mutex (the flow slot). Every wait of a
// call goes through here, so a runtime with a virtual clock makes all of them instant.
//
// An operation either completes inline (the awaiter never suspends) or suspends the
// calling coroutine and resumes it later from the runtime's own scheduling.
class Runtime {
 public:
  class LockAwaiter;

  virtual ~Runtime() = default;

  virtual Instant now() const = 0;

  // Sleeps `ms` milliseconds of this runtime's clock. Returns true when the sleep was
  // performed inline; otherwise arranges for `resume_later` to be resumed after it.
  virtual bool sleep_inline(std::uint64_t ms) = 0;
  virtual void resume_after(std::uint64_t ms, std::coroutine_handle<> resume_later) = 0;

  // Runs the attempt `context` describes of `effect`. An absent result means its deadline
  // passed before the effect answered (the attempt was abandoned). A synchronous effect
  // always delivers its own result. Returns true when the result is already in `*out`.
  // `context` is valid only until the call returns: a runtime that needs it later copies it.
  virtual bool attempt_inline(Effect& effect, const AttemptContext& context,
                              std::optional<AttemptResult>* out) = 0;
  virtual void attempt_then_resume(Effect& effect, const AttemptContext& context,
                                   std::optional<AttemptResult>* out,
                                   std::coroutine_handle<> resume_later) = 0;

  struct SleepAwaiter {
    Runtime* rt;
    std::uint64_t ms;
    bool await_ready() { return rt->sleep_inline(ms); }
    void await_suspend(std::coroutine_handle<> h) { rt->resume_after(ms, h); }
    void await_resume() const noexcept {}
  };
  SleepAwaiter sleep(std::uint64_t ms) { return {this, ms}; }

  struct AttemptAwaiter {
    Runtime* rt;
    Effect* effect;
    AttemptContext context;
    std::optional<AttemptResult> result;
    bool await_ready() { return rt->attempt_inline(*effect, context, &result); }
    void await_suspend(std::coroutine_handle<> h) {
      rt->attempt_then_resume(*effect, context, &result, h);
    }
    // A reference into the awaiter, which lives until the end of the awaiting expression.
    std::optional<AttemptResult>&& await_resume() { return std::move(result); }
  };
  AttemptAwaiter run_attempt(Effect& effect, const AttemptContext& context) {
    return {this, &effect, context, std::nullopt};
  }

  // Blocking work on the journal `lane` (its address) follows: a runtime whose threads
  // must not block (an event loop's, a shared worker's) moves the call to a thread where
  // it may first. Returns true when the call may carry on where it is (the default);
  // otherwise `resume_off_loop` resumes `resume_later` elsewhere.
  virtual bool off_loop_inline(const void* /*lane*/) { return true; }
  virtual void resume_off_loop(const void* /*lane*/, std::coroutine_handle<> resume_later) {
    resume_later.resume();
  }

  struct OffLoopAwaiter {
    Runtime* rt;
    const void* lane;
    bool await_ready() { return rt->off_loop_inline(lane); }
    void await_suspend(std::coroutine_handle<> h) { rt->resume_off_loop(lane, h); }
    void await_resume() const noexcept {}
  };
  OffLoopAwaiter off_loop(const void* lane) { return {this, lane}; }

  // Takes `m` in its queue. A runtime that runs its call on one thread blocks that thread
  // until the mutex is granted and returns true (the default). A runtime that suspends
  // returns false; lock_then_resume then queues `waiter` (a ticketed FifoMutex::Waiter, so
  // the call holds no thread while it waits) and resumes `resume_later` once the mutex has
  // been granted to it, through lock_granted.
  virtual bool lock_inline(FifoMutex& m) NO_THREAD_SAFETY_ANALYSIS {
    m.lock();
    return true;
  }
  virtual void lock_then_resume(LockAwaiter& waiter, std::coroutine_handle<> resume_later);
  virtual void lock_granted(LockAwaiter& waiter);

  // Awaits ownership of `m` in its first-come-first-served queue, shared by threads and
  // asynchronous calls; resolves to a guard that owns it.
  LockAwaiter lock(FifoMutex& m);

  // While held (nested holds count), a cancellable runtime lets the call's waits run to
  // their end even when the call is cancelled meanwhile: the cancellation takes effect at
  // the first wait after the last hold ends. For work that must finish once begun, such as
  // journaling a step whose effect has returned. Nothing on a runtime that cannot cancel.
  virtual void hold_cancellation() {}
  virtual void release_cancellation() {}
};

// Holds `rt`'s cancellation for its scope (Runtime::hold_cancellation).
class CancellationHold {
 public:
  explicit CancellationHold(Runtime& rt) : rt_(rt) { rt_.hold_cancellation(); }
  ~CancellationHold() { rt_.release_cancellation(); }
  CancellationHold(const CancellationHold&) = delete;
  CancellationHold& operator=(const CancellationHold&) = delete;

 private:
  Runtime& rt_;
};

class Runtime::LockAwaiter final : public FifoMutex::Waiter {
 public:
  LockAwaiter(Runtime* rt, FifoMutex* m) : rt_(rt), m_(m) {}
  LockAwaiter(const LockAwaiter&) = delete;
  LockAwaiter& operator=(const LockAwaiter&) = delete;
  // Still owning the mutex here means the frame was destroyed between the hand-over and
  // the resumption (a cancelled call): release it so the queue moves on.
  ~LockAwaiter() NO_THREAD_SAFETY_ANALYSIS {
    if (owns_) m_->unlock();
  }

  bool await_ready() {
    owns_ = rt_->lock_inline(*m_);
    return owns_;
  }
  void await_suspend(std::coroutine_handle<> h) { rt_->lock_then_resume(*this, h); }
  FifoMutexGuard await_resume() {
    owns_ = false;
    return FifoMutexGuard(m_);
  }

  // Ownership has passed to this waiter (FifoMutex::Waiter).
  void granted() override {
    owns_ = true;
    rt_->lock_granted(*this);
  }
  // Ownership came at once, inside lock_then_resume, which resumes the awaiter itself.
  void own() { owns_ = true; }

  FifoMutex& mutex() const { return *m_; }
  // The runtime's own mark of this wait (its ticket), set by lock_then_resume.
  std::uint64_t ticket = 0;

 private:
  Runtime* const rt_;
  FifoMutex* const m_;
  bool owns_ = false;  // set once the mutex is ours, before the resumption is scheduled
};

inline Runtime::LockAwaiter Runtime::lock(FifoMutex& m) {
  return LockAwaiter(this, &m);
}

// Runtimes whose lock_inline always answers never suspend for a lock.
inline void Runtime::lock_then_resume(LockAwaiter&, std::coroutine_handle<> resume_later) {
  resume_later.resume();
}
inline void Runtime::lock_granted(LockAwaiter&) {}

}  // namespace vorn

#endif  // VORN_RUNTIME_RUNTIME_H_
