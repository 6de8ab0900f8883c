/*
 * Turns a resolved policy into a JSON object. target_block_json checks each optional field and
 * hands every set one to a per-block helper or a text formatter. The helpers keep no state and
 * depend only on their argument, so the fields can be written in any order.
 */
#include "api/policy/policy_writer.h"

#include <string>

namespace vorn {

namespace {

Json retry_json(const RetryPolicy& retry) {
  Json on = Json::array();
  // Json::array() starts the list, so a retry with no conditions still writes "on": [] rather than
  // null.
  for (const Condition& c : retry.on) on.push_back(c.text());
  return Json{{"attempts", retry.attempts},
              {"schedule", format_schedule(retry.schedule)},
              {"on", std::move(on)}};
}

Json breaker_json(const BreakerPolicy& breaker) {
  Json out{{"cooldown", format_duration(breaker.cooldown)}};
  // Each test checks only whether the optional is present, not its value, so a breaker with
  // failures set to 0 still writes "failures": 0.
  if (breaker.failures) out["failures"] = *breaker.failures;
  if (breaker.window) out["window"] = format_duration(*breaker.window);
  if (breaker.failure_rate) out["failure_rate"] = *breaker.failure_rate;
  if (breaker.min_calls) out["min_calls"] = *breaker.min_calls;
  return out;
}

Json cache_json(const CachePolicy& cache) {
  Json out{{"scope", cache_scope_text(cache.scope)},
           {"mode", cache_mode_text(cache.mode)},
           {"key", cache_key_source_text(cache.key)}};
  if (cache.ttl) out["ttl"] = format_duration(*cache.ttl);
  return out;
}

Json poll_json(const PollPolicy& poll) {
  return Json{{"interval", format_duration(poll.interval)},
              {"deadline", format_duration(poll.deadline)},
              {"until", {{"field", poll.until.field}, {"terminal", poll.until.terminal}}}};
}

}  // namespace

Json target_block_json(const ResolvedPolicy& policy) {
  // An object is created up front, so a policy with no fields set writes {} rather than null.
  Json out = Json::object();
  if (policy.timeout) out["timeout"] = format_duration(*policy.timeout);
  if (policy.retry) out["retry"] = retry_json(*policy.retry);
  if (policy.breaker) out["breaker"] = breaker_json(*policy.breaker);
  if (policy.rate) out["rate"] = format_rate(*policy.rate);
  if (policy.cache) out["cache"] = cache_json(*policy.cache);
  // The resolved policy keeps only the header name, so it is wrapped back into the block shape the
  // reader expects.
  if (policy.idempotency) out["idempotency"] = Json{{"header", *policy.idempotency}};
  if (policy.poll) out["poll"] = poll_json(*policy.poll);
  if (policy.fallback) out["fallback"] = *policy.fallback;
  if (policy.budget) out["budget"] = *policy.budget;
  return out;
}

}  // namespace vorn
