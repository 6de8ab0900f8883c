#ifndef VORN_CORE_CLOCK_BOX_H_
#define VORN_CORE_CLOCK_BOX_H_

#include <utility>

#include "api/thread_annotations.h"
#include "core/lock_order.h"
#include "runtime/current_thread_runtime.h"
#include "runtime/fifo_mutex.h"

namespace vorn::core {

// A handle's clock, in a box with the lock that serialises it. A paused handle has one
// virtual clock, on the current-thread runtime kept here: every synchronous path that
// drives it (a call, report, advance_clock, entering a flow) holds `mu` meanwhile, so one
// call at a time moves it. A real clock holds no state: its users need no lock, and each
// synchronous call drives a runtime of its own.
//
// `mu` is first in the lock order (core/lock_order.h). A thread that holds it and is
// inside an effect of the call it runs reaches the runtime directly (on_clock) instead of
// waiting for itself.
class ClockBox {
 public:
  explicit ClockBox(bool paused) : paused_(paused), rt_(paused) {}
  ClockBox(const ClockBox&) = delete;
  ClockBox& operator=(const ClockBox&) = delete;

  bool paused() const { return paused_; }

  FifoMutex mu;

  // Runs `fn(runtime)`: under `mu` on a paused clock, unless this thread holds it already.
  template <class Fn>
  decltype(auto) on_clock(Fn&& fn) {
    if (!paused_ || mu.held_by_this_thread()) return fn(unlocked_runtime());
    FifoLock lock(mu);
    return fn(rt_);
  }

  // The runtime for a thread that holds `mu` (the synchronous bridge).
  CurrentThreadRuntime& runtime() REQUIRES(mu) { return rt_; }

 private:
  // A real clock's runtime is stateless; a paused one is reached here only by the thread
  // that holds `mu` (inside the call that took it), which the analysis cannot see.
  CurrentThreadRuntime& unlocked_runtime() NO_THREAD_SAFETY_ANALYSIS { return rt_; }

  const bool paused_;
  CurrentThreadRuntime rt_ GUARDED_BY(mu);
};

}  // namespace vorn::core

#endif  // VORN_CORE_CLOCK_BOX_H_
