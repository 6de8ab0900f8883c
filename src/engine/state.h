#ifndef VORN_ENGINE_STATE_H_
#define VORN_ENGINE_STATE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "api/error_code.h"
#include "api/json.h"
#include "engine/policy_generation.h"
#include "engine/target_table.h"
#include "runtime/runtime.h"

namespace vorn {

// Key of the memory response cache: (target, args_hash), compared byte-wise.
struct CacheKey {
  std::string target;
  std::string args_hash;
  bool operator==(const CacheKey&) const = default;
};

struct CacheKeyHash {
  std::size_t operator()(const CacheKey& k) const {
    std::size_t h = std::hash<std::string>{}(k.target);
    return h ^
           (std::hash<std::string>{}(k.args_hash) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

struct CacheEntry {
  Json payload;
  Instant expires_at;  // usable strictly before this instant
};

// All per-target runtime state of one engine, behind the engine's state mutex. Target
// records are created on first use and live as long as the engine; a new policy never
// resets them. A call may keep a pointer to its target's record, but may only touch it
// with the mutex held.
struct State {
  TargetTable targets;
  std::unordered_map<CacheKey, CacheEntry, CacheKeyHash> cache;
  std::uint64_t call_counter = 0;
  // The policy in force: the document and its resolutions, one generation, swapped whole.
  std::shared_ptr<const PolicyGeneration> policy;

  // `record`'s resolved policy under `policy`, worked out once per generation and cached
  // in the record. Valid while `policy` (or a copy of it) is held.
  const ResolvedPolicy& resolve(TargetRecord& record) const;

  // Stores a successful payload in the memory cache until now + ttl, first sweeping out
  // every entry that has expired by `now`.
  void store_cache(const CacheKey& key, const Json& payload, Instant now, std::uint64_t ttl_ms);
};

}  // namespace vorn

#endif  // VORN_ENGINE_STATE_H_
