#include "runtime/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace vorn {
namespace {

TEST(ClockTest, WallClockConversion) {
  struct Case {
    std::int64_t seconds, nanos, expected;
  };
  const Case cases[] = {
      {0, 0, 0},
      {1, 500'000'000, 1500},
      {1, 999'999, 1000},
      {-1, 999'999'999, 0},  // before the epoch
      {kI64Max / 1000, 807'000'000, kI64Max},
      {kI64Max / 1000, 999'999'999, kI64Max},  // overflows in the addition
      {kI64Max / 1000 + 1, 0, kI64Max},        // overflows in the multiplication
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wall_ms_from(c.seconds, c.nanos), c.expected) << c.seconds << "s " << c.nanos;
  }
  SystemClock system;
  EXPECT_EQ(system.name(), "SystemClock");
  EXPECT_GT(system.wall_ms(), std::int64_t{1'600'000'000'000});
  EXPECT_EQ(system_clock().get(), system_clock().get());  // one per process
}

TEST(ClockTest, ManualClockMovesItsReadingsTogetherOrApart) {
  const Instant start(Millis(5'000));
  ManualClock clock(1'000, start);
  EXPECT_EQ(clock.now(), start);
  EXPECT_EQ(clock.wall_ms(), 1'000);

  clock.advance(250);
  EXPECT_EQ(clock.now(), start + Millis(250));
  EXPECT_EQ(clock.wall_ms(), 1'250);
  clock.advance_wall(-50);  // the wall clock may be set back; the monotonic one stays
  EXPECT_EQ(clock.now(), start + Millis(250));
  EXPECT_EQ(clock.wall_ms(), 1'200);
  clock.advance_monotonic(10);
  EXPECT_EQ(clock.now(), start + Millis(260));
  EXPECT_EQ(clock.wall_ms(), 1'200);
  clock.set_wall_ms(7);
  EXPECT_EQ(clock.wall_ms(), 7);

  // An absurd advance ends at the end of the monotonic range, never wraps around.
  clock.advance_monotonic(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(clock.now(), Instant::max());
  clock.advance_monotonic(1);
  EXPECT_EQ(clock.now(), Instant::max());
}

}  // namespace
}  // namespace vorn
