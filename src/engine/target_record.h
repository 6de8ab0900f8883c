#ifndef VORN_ENGINE_TARGET_RECORD_H_
#define VORN_ENGINE_TARGET_RECORD_H_

#include <cstdint>
#include <string>

#include "api/policy/resolved_policy.h"
#include "engine/breaker.h"
#include "engine/target_metrics.h"
#include "engine/token_bucket.h"

namespace vorn {

// Everything the engine keeps about one target key, found by a call with one lookup: its
// counters, its breaker and rate bucket, and its resolved policy as last worked out.
// Records are made on a target's first call and live as long as the engine; a new
// policy never resets them. Owned by a TargetTable, behind the engine's state lock.
struct TargetRecord {
  std::string key;  // written once, before the record is published; never changes after
  std::uint64_t hash = 0;
  TargetMetrics metrics;
  Breaker breaker;
  TokenBucket bucket;
  // `policy` is this target's resolved policy under the policy generation numbered
  // `policy_generation` (0: not worked out yet). It belongs to that generation and may only
  // be used while the generation is held and still carries that number.
  std::uint64_t policy_generation = 0;
  const ResolvedPolicy* policy = nullptr;
};

}  // namespace vorn

#endif  // VORN_ENGINE_TARGET_RECORD_H_
