#ifndef VORN_API_SATURATING_H_
#define VORN_API_SATURATING_H_

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vorn {

// Arithmetic on limits, clocks and counters saturates instead of overflowing: a sum past
// the type's range is its maximum. Every such sum of the core is one of these.

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// a + b, or the largest uint64 when that overflows.
constexpr std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > kU64Max - b ? kU64Max : a + b;
}

// a + b, or the largest uint32 when that overflows (counters such as a flow's entries).
constexpr std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b) {
  std::uint32_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint32_t>::max() : sum;
}

// a * b, or the largest uint64 when that overflows.
constexpr std::uint64_t mul_saturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? kU64Max : product;
}

// Signed 128-bit sums and products, saturating at either end of the range: the token
// bucket's arithmetic on tokens scaled by the period (products of two uint64 values).
inline constexpr __int128 kI128Max =
    static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1);
inline constexpr __int128 kI128Min = -kI128Max - 1;

constexpr __int128 add_saturating_i128(__int128 a, __int128 b) {
  __int128 sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b < 0 ? kI128Min : kI128Max;
  return sum;
}

constexpr __int128 mul_saturating_i128(__int128 a, __int128 b) {
  __int128 product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return (a < 0) != (b < 0) ? kI128Min : kI128Max;
  return product;
}

// `value` as an int64, the largest int64 when it is above that.
constexpr std::int64_t to_i64_saturating(std::uint64_t value) {
  return value > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(value);
}

// A non-negative double rounded towards zero as a uint64: 0 for negative values and NaN,
// the largest uint64 at and above 2^64.
inline std::uint64_t to_u64_saturating(double value) {
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551616.0) return kU64Max;
  return static_cast<std::uint64_t>(value);
}

// Milliseconds since the Unix epoch plus a duration in milliseconds (journal timestamps,
// lease and cache expiries), saturating at the largest int64.
constexpr std::int64_t add_ms_saturating(std::int64_t epoch_ms, std::uint64_t duration_ms) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(epoch_ms, to_i64_saturating(duration_ms), &sum)) return kI64Max;
  return sum;
}

// An instant of a std::chrono clock plus `ms` milliseconds, or the clock's last instant
// when that is beyond its range.
template <class Clock, class Duration>
std::chrono::time_point<Clock, Duration> add_ms_saturating(
    std::chrono::time_point<Clock, Duration> at, std::uint64_t ms) {
  using TimePoint = std::chrono::time_point<Clock, Duration>;
  using Rep = typename Duration::rep;
  constexpr Rep kTicksPerMs =
      std::chrono::duration_cast<Duration>(std::chrono::milliseconds(1)).count();
  const Rep room = (TimePoint::max() - at).count();
  if (ms > static_cast<std::uint64_t>(room / kTicksPerMs)) return TimePoint::max();
  return at + Duration(static_cast<Rep>(ms) * kTicksPerMs);
}

// Whole milliseconds from `from` to `to`: 0 when `to` is not later.
template <class Clock, class Duration>
std::uint64_t whole_ms_between(std::chrono::time_point<Clock, Duration> from,
                               std::chrono::time_point<Clock, Duration> to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace vorn

#endif  // VORN_API_SATURATING_H_
