/*
 * Plans one admission: the bucket holds up to count×period_ms tokens, gains count per elapsed
 * millisecond, and each call takes period_ms, leaving any debt for later calls. It returns the
 * milliseconds to wait, 0 when admitted now.
 */
#include "engine/token_bucket.h"

#include <algorithm>
#include <limits>

#include "api/saturating.h"

namespace vorn {

std::uint64_t TokenBucket::plan_admit(std::uint64_t now_ms, std::uint64_t count,
                                      std::uint64_t period_ms) {
  const __int128 capacity = mul_saturating_i128(count, period_ms);
  if (!primed_) {
    tokens_ = capacity;
    last_ms_ = now_ms;
    primed_ = true;
  }
  const std::uint64_t elapsed = now_ms >= last_ms_ ? now_ms - last_ms_ : 0;
  last_ms_ = std::max(last_ms_, now_ms);
  tokens_ = std::min(add_saturating_i128(tokens_, mul_saturating_i128(elapsed, count)), capacity);
  tokens_ = add_saturating_i128(tokens_, -static_cast<__int128>(period_ms));
  if (tokens_ >= 0) return 0;
  // Deficit / count, rounded up.
  const __int128 deficit = tokens_ == kI128Min ? kI128Max : -tokens_;
  // For count 2 and period 1000, a third immediate call leaves -1000 tokens: wait (1000+2-1)/2 =
  // 500.
  const __int128 wait = add_saturating_i128(add_saturating_i128(deficit, count), -1) / count;
  return wait > static_cast<__int128>(kU64Max) ? kU64Max : static_cast<std::uint64_t>(wait);
}

}  // namespace vorn
