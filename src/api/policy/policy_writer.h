#ifndef VORN_API_POLICY_POLICY_WRITER_H_
#define VORN_API_POLICY_POLICY_WRITER_H_

#include "api/json.h"
#include "api/policy/resolved_policy.h"

namespace vorn {

// A target's effective policy written back as a target block of the policy document, the
// inverse of the reader: one key per field that a layer sets (timeout, retry, breaker,
// rate, cache, idempotency, poll, fallback, budget), none for the others, never a null.
// Blocks are whole, with the defaults the reader filled in written out (a retry block
// always has attempts, schedule and on; a breaker its cooldown; a cache its scope, mode
// and key); the optional members a block leaves unset stay absent (a breaker's failures,
// window, failure_rate and min_calls, a cache's ttl). Durations, rates and schedules are
// in their canonical text (format_duration, format_rate, format_schedule), conditions as
// written ("5xx"), the idempotency header as {"header": name}.
//
// Reading the block back as a target's own gives the same effective policy:
// Policy{.target = {{key, read(block)}}}.resolve(key) == policy.
Json target_block_json(const ResolvedPolicy& policy);

}  // namespace vorn

#endif  // VORN_API_POLICY_POLICY_WRITER_H_
