/*
 * Reads the realtime clock as milliseconds since the epoch, clamping instead of overflowing.
 */
#include "journal/clock.h"

#include <time.h>

#include "api/saturating.h"

namespace vorn::journal {

std::int64_t wall_ms_from(std::int64_t seconds, std::int64_t nanoseconds) {
  // Times before the epoch give 0.
  if (seconds < 0) return 0;
  // Sub-millisecond nanoseconds are truncated: 2 s and 999999999 ns give 2999 ms.
  const std::uint64_t ms = add_saturating(mul_saturating(static_cast<std::uint64_t>(seconds), 1000),
                                          static_cast<std::uint64_t>(nanoseconds / 1'000'000));
  return to_i64_saturating(ms);
}

std::int64_t SystemClock::now_ms() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return wall_ms_from(ts.tv_sec, ts.tv_nsec);
}

}  // namespace vorn::journal
