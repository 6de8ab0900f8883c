#include "runtime/current_thread_runtime.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace vorn {

CurrentThreadRuntime::CurrentThreadRuntime(bool paused)
    : paused_(paused), virtual_clock_(0, SteadyClock::now()) {}

Instant CurrentThreadRuntime::now() const {
  return paused_ ? virtual_clock_.now() : SteadyClock::now();
}

bool CurrentThreadRuntime::sleep_inline(std::uint64_t ms) {
  if (paused_) {
    advance(ms);
  } else if (ms > 0) {
    real_sleep(ms);
  }
  return true;
}

void CurrentThreadRuntime::real_sleep(std::uint64_t ms) {
  // An absurd wait ends at the end of the clock's range: never, in practice, which is what
  // such a wait asks for.
  const Instant end = add_ms_saturating(SteadyClock::now(), ms);
  for (;;) {
    if (interrupt_check_) interrupt_check_();
    const Instant now = SteadyClock::now();
    if (now >= end) return;
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - now);
    if (interrupt_check_)
      left = std::min<std::chrono::nanoseconds>(left, Millis(kInterruptCheckMs));
    timespec ts{static_cast<time_t>(left.count() / 1'000'000'000),
                static_cast<long>(left.count() % 1'000'000'000)};
    // Interrupted by a signal: the loop runs the check at once.
    clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
  }
}

void CurrentThreadRuntime::resume_after(std::uint64_t ms, std::coroutine_handle<> resume_later) {
  sleep_inline(ms);
  resume_later.resume();
}

bool CurrentThreadRuntime::attempt_inline(Effect& effect, const AttemptContext& context,
                                          std::optional<AttemptResult>* out) {
  // A synchronous effect finishes in one step, so it always delivers its own result and
  // the deadline never gets a chance to end it.
  out->emplace(effect.call(context));
  return true;
}

void CurrentThreadRuntime::attempt_then_resume(Effect& effect, const AttemptContext& context,
                                               std::optional<AttemptResult>* out,
                                               std::coroutine_handle<> resume_later) {
  attempt_inline(effect, context, out);
  resume_later.resume();
}

void CurrentThreadRuntime::advance(std::uint64_t ms) {
  if (paused_) virtual_clock_.advance_monotonic(ms);
}

bool CurrentThreadRuntime::lock_inline(FifoMutex& m) {
  if (interrupt_check_) {
    m.lock_checking(interrupt_check_, std::chrono::milliseconds(kInterruptCheckMs));
  } else {
    m.lock();
  }
  return true;
}

}  // namespace vorn
