#ifndef VORN_RUNTIME_CURRENT_THREAD_RUNTIME_H_
#define VORN_RUNTIME_CURRENT_THREAD_RUNTIME_H_

#include <cstdint>
#include <functional>

#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace vorn {

// A handle's private runtime: it runs one call at a time entirely on the calling thread.
// Every operation completes inline, so driving a call never hands work to another thread.
//
// With `paused` the clock is virtual: it starts at the construction instant, stands still
// while nothing waits, and a sleep completes by jumping it forward instead of sleeping.
// Without it, the clock is the monotonic clock and sleeps are real.
//
// Not thread-safe while paused: its owner serialises use (the core handle's clock box).
class CurrentThreadRuntime final : public Runtime {
 public:
  explicit CurrentThreadRuntime(bool paused);

  bool paused() const { return paused_; }

  Instant now() const override;
  bool sleep_inline(std::uint64_t ms) override;
  void resume_after(std::uint64_t ms, std::coroutine_handle<> resume_later) override;
  bool attempt_inline(Effect& effect, const AttemptContext& context,
                      std::optional<AttemptResult>* out) override;
  void attempt_then_resume(Effect& effect, const AttemptContext& context,
                           std::optional<AttemptResult>* out,
                           std::coroutine_handle<> resume_later) override;

  // Waits for `m` on this thread, running the interrupt check meanwhile when there is one.
  bool lock_inline(FifoMutex& m) NO_THREAD_SAFETY_ANALYSIS override;

  // Moves a paused clock forward by `ms` (saturating). No effect on a real clock.
  void advance(std::uint64_t ms);

  // Called before and, at least every kInterruptCheckMs, during every real-clock wait (and
  // at once when a signal interrupts it); it may throw to end the wait, and the call, with
  // that exception. Lets the main thread's signal handlers run during a long backoff.
  void set_interrupt_check(std::function<void()> check) { interrupt_check_ = std::move(check); }
  static constexpr std::uint64_t kInterruptCheckMs = 20;

  // Runs `task` to completion on the calling thread and returns its value.
  template <class T>
  T block_on(Task<T> task) {
    task.start();
    // Every awaiter of this runtime completes inline, so the task is finished here.
    return task.take();
  }

 private:
  void real_sleep(std::uint64_t ms);

  const bool paused_;
  ManualClock virtual_clock_;  // its monotonic reading; meaningful only when paused_
  std::function<void()> interrupt_check_;
};

}  // namespace vorn

#endif  // VORN_RUNTIME_CURRENT_THREAD_RUNTIME_H_
