/*
 * Applies the circuit-breaker rules to one Breaker. Admission only compares open_until with the
 * clock and changes nothing; the success and failure rules update the consecutive-failure count,
 * the rate window and open_until. Count mode opens after a run of consecutive failures. Rate mode
 * keeps a deque of settlements, drops entries older than the window, and compares the failed share
 * with the rate. Every opening goes through open_breaker, which starts the cooldown, counts the
 * open and clears both tallies.
 */
#include "engine/breaker.h"

#include "api/policy/policy.h"
#include "api/saturating.h"

namespace vorn {

namespace {

// The breaker's window, made on first use, with every entry aged out by `now` removed.
Breaker::Window& pruned_window(Breaker& b, std::uint64_t window_ms, Instant now) {
  if (!b.window) b.window = std::make_unique<Breaker::Window>();
  Breaker::Window& window = *b.window;
  while (!window.empty()) {
    Instant at = window.front().first;
    // An entry exactly one window old has aged out.
    if (now >= at && whole_ms_between(at, now) >= window_ms) {
      window.pop_front();
    } else {
      break;
    }
  }
  return window;
}

BreakerTransition open_breaker(Breaker& b, const BreakerPolicy& policy, Instant now) {
  b.open_until = add_ms_saturating(now, policy.cooldown);
  ++b.opens;
  b.consecutive_failures = 0;
  // Freeing the window clears the rate tally; the next rate-mode settlement makes a new one in
  // pruned_window.
  b.window.reset();
  return BreakerTransition::kOpened;
}

}  // namespace

BreakerTicket breaker_admit(const Breaker& b, Instant now) {
  if (!b.open_until) return BreakerTicket::kAdmit;
  // Once the cooldown has passed, open_until stays set, so every call admitted is a probe until
  // one settles.
  if (now < *b.open_until) return BreakerTicket::kRejected;
  return BreakerTicket::kProbe;
}

BreakerTransition breaker_on_success(Breaker& b, const BreakerPolicy& policy, Instant now) {
  b.consecutive_failures = 0;
  if (b.open_until) {
    b.open_until.reset();
    b.window.reset();
    return BreakerTransition::kClosed;
  }
  if (policy.rate_mode()) {
    pruned_window(b, *policy.window, now).emplace_back(now, false);
  }
  return BreakerTransition::kNone;
}

BreakerTransition breaker_on_failure(Breaker& b, const BreakerPolicy& policy, BreakerTicket ticket,
                                     Instant now) {
  // A failed probe restarts the cooldown from `now` in either mode.
  if (ticket == BreakerTicket::kProbe) return open_breaker(b, policy, now);
  if (!policy.rate_mode()) {
    ++b.consecutive_failures;
    if (b.consecutive_failures >= policy.count_threshold()) return open_breaker(b, policy, now);
    return BreakerTransition::kNone;
  }
  Breaker::Window& window = pruned_window(b, *policy.window, now);
  window.emplace_back(now, true);
  std::uint64_t failed = 0;
  for (const auto& entry : window) failed += entry.second ? 1 : 0;
  const std::uint64_t total = window.size();
  // Example: min_calls 10, rate 0.5. Ten entries with five failed gives 0.5 >= 0.5, so the breaker
  // opens. Nine entries never open it, whatever failed.
  if (total >= policy.min_calls_or_default() &&
      static_cast<double>(failed) / static_cast<double>(total) >= *policy.failure_rate) {
    return open_breaker(b, policy, now);
  }
  return BreakerTransition::kNone;
}

bool breaker_is_open(const Breaker& b, Instant now) {
  // An open_until equal to `now` reads as closed, matching the probe that breaker_admit gives at
  // that instant.
  return b.open_until && *b.open_until > now;
}

}  // namespace vorn
