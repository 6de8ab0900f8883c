/*
 * Checks that the integer, float-conversion and time helpers clamp at the ends of their ranges
 * instead of wrapping.
 */
#include "api/saturating.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vorn {
namespace {

// 2^32 times 2^32 is 2^64, one past the largest u64, so the product saturates while the sum 2^33
// stays exact.
TEST(SaturatingTest, IntegerSumsAndProductsStopAtTheMaximum) {
  struct Case {
    std::uint64_t a, b, sum, product;
  } cases[] = {
      {0, 0, 0, 0},
      {2, 3, 5, 6},
      {kU64Max, 1, kU64Max, kU64Max},
      {kU64Max - 1, 1, kU64Max, kU64Max - 1},
      {1ull << 32, 1ull << 32, 1ull << 33, kU64Max},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(add_saturating(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(mul_saturating(c.a, c.b), c.product) << c.a << " * " << c.b;
  }
}

// Doubles are truncated toward zero; negatives and NaN become zero, and values past the u64 range
// become the maximum.
TEST(SaturatingTest, ConversionsClampToTheTargetRange) {
  EXPECT_EQ(to_i64_saturating(5), 5);
  EXPECT_EQ(to_i64_saturating(kU64Max), kI64Max);
  EXPECT_EQ(to_u64_saturating(-1.0), 0u);
  EXPECT_EQ(to_u64_saturating(0.0 / 0.0), 0u);
  EXPECT_EQ(to_u64_saturating(2.9), 2u);
  EXPECT_EQ(to_u64_saturating(1e30), kU64Max);
}

TEST(SaturatingTest, EpochMillisecondsStopAtTheLargestTimestamp) {
  EXPECT_EQ(add_ms_saturating(std::int64_t{1000}, 500), 1500);
  EXPECT_EQ(add_ms_saturating(std::int64_t{1000}, kU64Max), kI64Max);
  EXPECT_EQ(add_ms_saturating(kI64Max - 1, 2), kI64Max);
  EXPECT_EQ(add_ms_saturating(std::int64_t{-5}, 5), 0);
}

// Adding milliseconds to a clock instant stops at time_point::max(). whole_ms_between floors its
// result, so 2999 microseconds give 2, and a start later than the end gives 0.
TEST(SaturatingTest, ClockInstantsStopAtTheClocksLastInstant) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0{};
  EXPECT_EQ(add_ms_saturating(t0, 7) - t0, std::chrono::milliseconds(7));
  EXPECT_EQ(add_ms_saturating(t0, kU64Max), Clock::time_point::max());
  EXPECT_EQ(add_ms_saturating(Clock::time_point::max(), 1), Clock::time_point::max());
  EXPECT_EQ(whole_ms_between(t0, t0 + std::chrono::microseconds(2999)), 2u);
  EXPECT_EQ(whole_ms_between(t0 + std::chrono::seconds(1), t0), 0u);
}

}  // namespace
}  // namespace vorn
