#ifndef VORN_RUNTIME_CLOCK_H_
#define VORN_RUNTIME_CLOCK_H_

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "api/saturating.h"

namespace vorn {

// The monotonic clock that waits, deadlines and lease lapses are measured on.
using SteadyClock = std::chrono::steady_clock;
using Instant = SteadyClock::time_point;
using Millis = std::chrono::milliseconds;

// The one source of "now" for the runtime, flows and journals. It has two readings: a
// monotonic instant, for what is measured within this process (a call's waits and
// deadlines, the time since a flow's lease was last renewed), and the wall clock in
// milliseconds since the Unix epoch, for what is stored and compared across processes (a
// journal's timestamps and lease expiries). Implementations are safe to call from any
// thread.
//
// Header-only, so that the journal, a leaf, can take its clock from here without linking
// the runtime.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual std::int64_t wall_ms() const = 0;
  // A printable name for diagnostics.
  virtual std::string name() const = 0;
};

// A wall-clock reading (seconds and nanoseconds since the epoch, as from CLOCK_REALTIME)
// as milliseconds: seconds * 1000 + nanoseconds / 1'000'000. A time before the epoch
// reads 0; a value beyond INT64_MAX reads INT64_MAX.
inline std::int64_t wall_ms_from(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) return 0;
  const std::uint64_t ms = add_saturating(mul_saturating(static_cast<std::uint64_t>(seconds), 1000),
                                          static_cast<std::uint64_t>(nanoseconds / 1'000'000));
  return to_i64_saturating(ms);
}

// The system's clocks: steady_clock and CLOCK_REALTIME. Stateless.
class SystemClock final : public Clock {
 public:
  Instant now() const override { return SteadyClock::now(); }
  std::int64_t wall_ms() const override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return wall_ms_from(ts.tv_sec, ts.tv_nsec);
  }
  std::string name() const override { return "SystemClock"; }
};

// The process's one SystemClock, for every user that is given no other clock.
inline const std::shared_ptr<const Clock>& system_clock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<const SystemClock>();
  return clock;
}

// A clock that moves only when told to: a paused handle's virtual time, and tests. Its two
// readings start where the constructor puts them and move together (advance), or one
// without the other (advance_wall, advance_monotonic), as a test that separates what the
// journal sees from what the process measures needs.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t wall_ms = 0, Instant start = Instant{})
      : wall_ms_(wall_ms), now_(start.time_since_epoch().count()) {}

  Instant now() const override {
    return Instant(Instant::duration(now_.load(std::memory_order_relaxed)));
  }
  std::int64_t wall_ms() const override { return wall_ms_.load(std::memory_order_relaxed); }
  std::string name() const override { return "ManualClock"; }

  // Both readings forward by `ms`.
  void advance(std::uint64_t ms) {
    advance_monotonic(ms);
    advance_wall(to_i64_saturating(ms));
  }
  // The monotonic reading forward by `ms`, saturating at the end of the clock's range.
  void advance_monotonic(std::uint64_t ms) {
    Instant::rep at = now_.load(std::memory_order_relaxed);
    while (!now_.compare_exchange_weak(
        at, add_ms_saturating(Instant(Instant::duration(at)), ms).time_since_epoch().count(),
        std::memory_order_relaxed)) {
    }
  }
  // The wall reading moved by `delta_ms` (either way), or set outright.
  void advance_wall(std::int64_t delta_ms) {
    wall_ms_.fetch_add(delta_ms, std::memory_order_relaxed);
  }
  void set_wall_ms(std::int64_t wall_ms) { wall_ms_.store(wall_ms, std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> wall_ms_;
  std::atomic<Instant::rep> now_;
};

}  // namespace vorn

#endif  // VORN_RUNTIME_CLOCK_H_
