#ifndef VORN_TOOLS_VORN_EVENT_TEXT_H_
#define VORN_TOOLS_VORN_EVENT_TEXT_H_

#include <string>

#include "api/json.h"

namespace vorn::tool {

// What one feed record of a call says, in a few words for the trace table; printable.
//
//   call_start         "{target} {op}"
//   cache_hit/miss     "{scope} cache"
//   throttle           "rate limit, waited {wait_ms} ms"
//   breaker_reject     "breaker open, call refused"
//   breaker_half_open  "breaker half-open, trial call"
//   breaker_open       "breaker opened, cooldown {cooldown_ms} ms"
//   breaker_close      "breaker closed"
//   attempt_start      "attempt {attempt}"
//   attempt_error      "attempt {attempt} failed: {class}[, HTTP {http_status}]"
//   backoff            "after attempt {attempt}, wait {wait_ms} ms"
//   call_end           "{result}[ {code}] after {attempts} attempt(s)"
//
// A member a known record lacks shows as "?"; a record of a kind not listed shows its own
// members as "name=value" (nested values as [...] or {...}).
std::string describe_event(const Json& record);

// The record's "ms" in decimal, or "?".
std::string event_ms(const Json& record);

}  // namespace vorn::tool

#endif  // VORN_TOOLS_VORN_EVENT_TEXT_H_
