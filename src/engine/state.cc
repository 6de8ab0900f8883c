/*
 * Serves each target record's resolved policy and stores payloads in the memory response cache.
 */
#include "engine/state.h"

#include "api/saturating.h"

namespace vorn {

const ResolvedPolicy& State::resolve(TargetRecord& record) const {
  // A record still at 0 always re-resolves, because generation numbers are never 0.
  if (record.policy_generation != policy->number()) {
    record.policy = &policy->resolve(record.key);
    record.policy_generation = policy->number();
  }
  return *record.policy;
}

void State::store_cache(const CacheKey& key, const Json& payload, Instant now,
                        std::uint64_t ttl_ms) {
  // An entry expiring exactly at now is swept, since it is usable only strictly before.
  std::erase_if(cache, [now](const auto& entry) { return entry.second.expires_at <= now; });
  cache.insert_or_assign(key, CacheEntry{payload, add_ms_saturating(now, ttl_ms)});
}

}  // namespace vorn
