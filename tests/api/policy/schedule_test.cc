/*
 * Checks how retry schedules turn a retry count into a wait, how jitter narrows a wait, and which
 * error classes and HTTP statuses a retry policy accepts. Helpers parse schedule text and collect
 * successive waits from wait_and_jitter, which returns a wait in milliseconds plus whether jitter
 * applies; tables then compare those waits with exact numbers. Jitter is checked with both seeded
 * and unseeded generators, and retryability with a case table over hand-built and default
 * policies.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "api/policy/jitter.h"
#include "api/policy/retry_policy.h"
#include "api/policy/schedule.h"

namespace vorn {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A parse failure is recorded as a test failure, but an empty Schedule is still returned so the
// table loop keeps going; an empty schedule yields a wait of 0 without jitter.
Schedule schedule(const std::string& text) {
  auto s = parse_schedule(text);
  EXPECT_TRUE(s.ok()) << text;
  return s.ok() ? *s : Schedule{};
}

// Counts start at 1, since a count of 0 gives the same result as 1. Only the wait half of each
// pair is kept.
std::vector<std::uint64_t> waits(const Schedule& s, std::uint64_t count) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t n = 1; n <= count; ++n) out.push_back(s.wait_and_jitter(n).first);
  return out;
}

TEST(WaitScheduleTest, ExactWaits) {
  struct Case {
    const char* text;
    std::vector<std::uint64_t> expected;
  };
  // Fractional waits round to nearest: in "exp(100ms, x1.5)" the fourth wait is 337.5, written
  // 338, and the fifth is 506.25, written 506. A hand-off happens when the running sum would pass
  // the bound: in "fixed(1s) upTo 3s andThen exp(2s, x2)" three waits sum to exactly 3000, and a
  // fourth would make 4000, so the exponential segment starts at 2000.
  const Case cases[] = {
      {"exp(200ms, x2, max 30s)", {200, 400, 800, 1600, 3200, 6400, 12800, 25600, 30000, 30000}},
      {"exp(100ms, x1.5)", {100, 150, 225, 338, 506}},
      {"fixed(1s) upTo 3s andThen exp(2s, x2)", {1000, 1000, 1000, 2000, 4000, 8000}},
      {"fixed(1s)", {1000, 1000, 1000}},
      {"exp(0ms, x2)", {0, 0, 0}},
      // A bound equal to the sum stays inside the segment.
      {"fixed(1s) upTo 2s andThen fixed(5s)", {1000, 1000, 5000, 5000}},
      // A first wait above the next segment's bound hands off again at once.
      {"fixed(1s) upTo 1s andThen fixed(3s) upTo 2s andThen fixed(7s)", {1000, 7000, 7000}},
      // Hand-off from an exponential segment; the next segment restarts at its first wait.
      {"exp(100ms, x2) upTo 500ms andThen exp(1s, x3, max 5s)", {100, 200, 1000, 3000, 5000}},
      {"fixed(0ms) upTo 1s andThen fixed(9s)", {0, 0, 0}},
      {"exp(1s, x2) upTo 1s andThen fixed(2s) upTo 4s andThen fixed(3s)",
       {1000, 2000, 2000, 3000, 3000}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(waits(schedule(c.text), c.expected.size()), c.expected) << c.text;
  }
}

// The policy grammar refuses factors that are not finite and above 0; a schedule built in
// code with one still yields waits within range.
TEST(WaitScheduleTest, FactorsTheGrammarRefusesStillGiveWaitsInRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    SchedulePrimary primary;
    std::vector<std::uint64_t> expected;
  };
  // Negative results clamp to 0 and non-finite products take the cap: with x-2 the waits are 1000,
  // -2000→0, 4000, -8000→0. With no max given, the cap is kMax.
  const Case cases[] = {
      {SchedulePrimary::exponential(1000, 0.0), {1000, 0, 0}},
      {SchedulePrimary::exponential(1000, -2.0), {1000, 0, 4000, 0}},
      {SchedulePrimary::exponential(1000, nan, 5000), {1000, 5000, 5000}},  // NaN^0 is 1
      {SchedulePrimary::exponential(1000, inf, 5000), {1000, 5000, 5000}},
      {SchedulePrimary::exponential(0, inf), {0, kMax, kMax}},  // 0 × inf: the cap is taken
  };
  for (const Case& c : cases) {
    Schedule s;
    // The single segment is built directly rather than parsed, so the grammar's check on the
    // factor never runs.
    s.segments.push_back(ScheduleSegment{false, 0, c.primary});
    EXPECT_EQ(waits(s, c.expected.size()), c.expected) << c.primary.factor;
  }
}

// The jitter flag comes from the segment that produced the wait, not from the first segment. The
// default schedule's third wait, 800, fits a 200ms start that doubles.
TEST(WaitScheduleTest, JitterFlagFollowsTheProducingSegment) {
  Schedule s = schedule("exp(1s, x2, jitter) upTo 2s andThen fixed(5s)");
  EXPECT_EQ(s.wait_and_jitter(1), std::make_pair(std::uint64_t{1000}, true));
  EXPECT_EQ(s.wait_and_jitter(2), std::make_pair(std::uint64_t{5000}, false));
  EXPECT_EQ(schedule("exp(1s, x2)").wait_and_jitter(1).second, false);
  EXPECT_EQ(Schedule::default_schedule().wait_and_jitter(3),
            std::make_pair(std::uint64_t{800}, true));
}

TEST(WaitScheduleTest, ZeroCountsAsOneAndLargeCountsSaturate) {
  Schedule s = schedule("exp(200ms, x2, max 30s)");
  EXPECT_EQ(s.wait_and_jitter(0), s.wait_and_jitter(1));
  // At a count of kMax the wait is still the 30s cap, with no overflow.
  EXPECT_EQ(s.wait_and_jitter(kMax).first, 30000u);
  Schedule uncapped = schedule("exp(1h, x10)");
  // 1h times 10^99 is far beyond 64 bits, so the wait saturates to kMax.
  EXPECT_EQ(uncapped.wait_and_jitter(100).first, kMax);
  EXPECT_EQ(uncapped.wait_and_jitter(kMax).first, kMax);
  // Sums saturate instead of wrapping, so a huge wait still hands off.
  Schedule huge = schedule("exp(1h, x1e300) upTo 1h andThen fixed(1s)");
  EXPECT_EQ(waits(huge, 3), (std::vector<std::uint64_t>{3600000, 1000, 1000}));
  // Constant waits of a bounded segment are skipped over arithmetically.
  Schedule fixed = schedule("fixed(1ms) upTo 1000000h andThen fixed(2s)");
  // 1000000h is 3.6e12 ms, so exactly 3600000000000 waits of 1ms fill the bound, since a sum equal
  // to the bound stays inside. The next count hands off to 2s.
  EXPECT_EQ(fixed.wait_and_jitter(3600000000000ull).first, 1u);
  EXPECT_EQ(fixed.wait_and_jitter(3600000000001ull).first, 2000u);
  EXPECT_EQ(fixed.wait_and_jitter(kMax).first, 2000u);
  EXPECT_EQ(Schedule{}.wait_and_jitter(1), std::make_pair(std::uint64_t{0}, false));
  // Exponential segments whose waits have died out answer without walking every retry.
  Schedule decaying = schedule("exp(1s, x0.5, jitter) upTo 1h andThen fixed(1s)");
  EXPECT_EQ(waits(decaying, 3), (std::vector<std::uint64_t>{1000, 500, 250}));
  // 1000 × 0.5^n rounds to 0 after a dozen retries, so the sum never reaches 1h. The answer is 0
  // with that segment's jitter flag.
  EXPECT_EQ(decaying.wait_and_jitter(1000000000000ull), std::make_pair(std::uint64_t{0}, true));
  Schedule capped_at_zero = schedule("exp(1s, x2, max 0ms) upTo 1s andThen fixed(1s)");
  // A zero cap keeps every wait at 0, so the 1s bound is never passed and no hand-off happens.
  EXPECT_EQ(capped_at_zero.wait_and_jitter(kMax).first, 0u);
}

// Jittered waits fall between floor(w/2) and w, so 7 gives 3 to 7 and 1 may drop to 0. Zero stays
// zero with or without a generator.
TEST(JitterTest, StaysWithinHalfToWhole) {
  JitterRng rng(42);
  EXPECT_EQ(apply_jitter(0, rng), 0u);
  EXPECT_EQ(apply_jitter(0), 0u);
  bool seen_low = false, seen_high = false;
  for (int i = 0; i < 2000; ++i) {
    std::uint64_t one = apply_jitter(1, rng);
    EXPECT_LE(one, 1u);
    std::uint64_t w = apply_jitter(1000, rng);
    EXPECT_GE(w, 500u);
    EXPECT_LE(w, 1000u);
    // Over 2000 draws both ends of the 500–1000 range should turn up, showing the draws spread
    // rather than stick to one value.
    seen_low |= w < 600;
    seen_high |= w > 900;
    std::uint64_t big = apply_jitter(kMax, rng);
    EXPECT_GE(big, kMax / 2);
    std::uint64_t t = apply_jitter(7);
    EXPECT_GE(t, 3u);
    EXPECT_LE(t, 7u);
  }
  EXPECT_TRUE(seen_low && seen_high);
  // Equal seeds must give equal draws.
  JitterRng a(7), b(7);
  EXPECT_EQ(apply_jitter(1000000, a), apply_jitter(1000000, b));
}

TEST(RetryableTest, ConditionsTable) {
  auto policy = [](std::vector<Condition> on) {
    RetryPolicy p;
    p.on = std::move(on);
    return p;
  };
  using K = Condition::Kind;
  const RetryPolicy only5xx = policy({Condition::of(K::k5xx)});
  const RetryPolicy with4xx = policy({Condition::of(K::k4xx)});
  const RetryPolicy with429 = policy({Condition::exact(429)});
  const RetryPolicy with302 = policy({Condition::exact(302), Condition::exact(503)});
  const RetryPolicy empty = policy({});
  const RetryPolicy classes = policy({Condition::of(K::kConn), Condition::of(K::kCancelled)});
  const RetryPolicy defaults = RetryPolicy::default_policy();
  struct Case {
    const RetryPolicy* p;
    ErrorClass cls;
    std::optional<std::uint16_t> status;
    bool retryable;
  };
  // 5xx covers 500–599 and 4xx covers 429, while exact conditions match only their own code. An
  // HTTP error without a status never matches. For any class other than http the status is
  // ignored.
  const Case cases[] = {
      {&only5xx, ErrorClass::kHttp, 429, false},
      {&with4xx, ErrorClass::kHttp, 429, true},
      {&with429, ErrorClass::kHttp, 429, true},
      {&with429, ErrorClass::kHttp, 428, false},
      {&only5xx, ErrorClass::kHttp, 503, true},
      {&only5xx, ErrorClass::kHttp, 599, true},
      {&only5xx, ErrorClass::kHttp, 600, false},
      {&with302, ErrorClass::kHttp, 302, true},
      {&with302, ErrorClass::kHttp, 503, true},
      {&with302, ErrorClass::kHttp, 500, false},
      {&with4xx, ErrorClass::kHttp, 302, false},
      {&only5xx, ErrorClass::kHttp, std::nullopt, false},
      {&empty, ErrorClass::kConn, std::nullopt, false},
      {&empty, ErrorClass::kHttp, 500, false},
      {&classes, ErrorClass::kConn, std::nullopt, true},
      {&classes, ErrorClass::kCancelled, std::nullopt, true},
      {&classes, ErrorClass::kTimeout, std::nullopt, false},
      {&classes, ErrorClass::kOther, std::nullopt, false},
      {&only5xx, ErrorClass::kConn, 503, false},  // the status only matters for http
      {&defaults, ErrorClass::kConn, std::nullopt, true},
      {&defaults, ErrorClass::kTimeout, std::nullopt, true},
      {&defaults, ErrorClass::kHttp, 429, true},
      {&defaults, ErrorClass::kHttp, 404, false},
      {&defaults, ErrorClass::kHttp, 502, true},
      {&defaults, ErrorClass::kOther, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // The failure message shows only the policy's first condition.
    EXPECT_EQ(c.p->is_retryable(c.cls, c.status), c.retryable)
        << error_class_text(c.cls) << " " << (c.status ? *c.status : 0) << " on "
        << (c.p->on.empty() ? "" : c.p->on[0].text());
  }
}

TEST(RetryPolicyTest, Defaults) {
  RetryPolicy p = RetryPolicy::default_policy();
  EXPECT_EQ(p.attempts, 3u);
  EXPECT_EQ(p.schedule, Schedule::default_schedule());
  std::vector<std::string> on;
  for (const Condition& c : p.on) on.push_back(c.text());
  // The default conditions are stored in this order.
  EXPECT_EQ(on, (std::vector<std::string>{"conn", "timeout", "429", "5xx"}));
}

}  // namespace
}  // namespace vorn
