/*
 * Decides where one call's response is cached, serves hits, stores successes persistently and
 * emits cache events. plan_cache runs first. Memory hits come from the State map; persistent hits
 * come from the store, read without the state lock. Both kinds of hit fill the Outcome through
 * fill_cache_hit under the state lock, and the debug log is written only after that lock is
 * released. A store read, decode or write failure is logged as a warning, and the call is served
 * or finished live.
 */
#include "engine/cache.h"

#include "api/codec/cache_payload.h"
#include "api/log.h"
#include "engine/call.h"
#include "events/event_sink.h"

namespace vorn {

CachePlan plan_cache(const ResolvedPolicy& policy, const Request& request,
                     std::shared_ptr<CacheStore> store) {
  CachePlan plan;
  // If any condition is missing, the plan stays kNone and the call skips caching.
  if (!policy.cache || !policy.cache->ttl || policy.cache->mode == CacheMode::kOff ||
      !request.args_hash || !request.cacheable) {
    return plan;
  }
  if (policy.cache->scope == CacheScope::kPersistent && store) {
    plan.kind = CachePlan::Kind::kPersistent;
    // Example: target "api" with args_hash "ab12" gives the key "api#ab12".
    plan.persistent_key = request.target + "#" + *request.args_hash;
    plan.ttl_ms = *policy.cache->ttl;
    plan.store = std::move(store);
  } else {
    plan.kind = CachePlan::Kind::kMemory;
    plan.memory_key = CacheKey{request.target, *request.args_hash};
  }
  return plan;
}

namespace {

// Written only once the state lock is released: a log sink runs the embedder's code, which
// may call back into the engine (a Python logging handler asking for the report).
void log_cache_hit(const std::string& target, bool persistent) {
  VORN_LOG(kEngine, kDebug, "cache hit", {"target", target},
           {"scope", persistent ? "persistent" : "memory"});
}

}  // namespace

void Engine::fill_cache_hit(Call& call, Json payload) {
  // Called with the state lock held.
  Outcome& outcome = call.outcome;
  outcome.ok = true;
  outcome.payload = std::move(payload);
  outcome.from_cache = true;
  ++call.record->metrics.successes;
  ++call.record->metrics.cache_hits;
  // Marking the call settled keeps CountUnsettled from also counting it as a failure.
  call.settled = true;
  // A hit skips admission, so the breaker is only read here, never changed.
  outcome.breaker = breaker_is_open(call.record->breaker, call.rt.now()) ? BreakerState::kOpen
                                                                         : BreakerState::kClosed;
}

bool Engine::serve_from_cache(Call& call, const CacheKey& key) {
  const Instant now = call.rt.now();
  {
    MutexLock lock(state_mu_);
    auto it = state_.cache.find(key);
    if (it == state_.cache.end()) return false;
    // An entry is usable strictly before its expiry instant.
    if (now >= it->second.expires_at) {
      // Expired entries are removed lazily, on the lookup that finds them.
      state_.cache.erase(it);
      return false;
    }
    fill_cache_hit(call, it->second.payload);
  }
  log_cache_hit(call.request.target, false);
  return true;
}

bool Engine::serve_from_persistent(Call& call, const CachePlan& plan) {
  // This read may block and runs without the state lock.
  auto stored = plan.store->get(plan.persistent_key);
  if (!stored.ok()) {
    VORN_LOG(kEngine, kWarn, "persistent cache read failed; serving live",
             {"target", call.request.target}, {"error", stored.error()});
    return false;
  }
  // A successful read with no bytes is a miss: absent or expired.
  if (!stored.value()) return false;
  auto payload = decode_cache_payload(*stored.value());
  if (!payload.ok()) {
    // The bad entry stays; the next successful call overwrites it.
    VORN_LOG(kEngine, kWarn, "persistent cache entry undecodable; serving live",
             {"target", call.request.target}, {"reason", payload.error()});
    return false;
  }
  {
    MutexLock lock(state_mu_);
    fill_cache_hit(call, std::move(payload).value());
  }
  log_cache_hit(call.request.target, true);
  return true;
}

void Engine::write_persistent(Call& call, const CachePlan& plan) {
  // run_chain calls this only after a successful call that has a payload.
  auto bytes = encode_cache_payload(*call.outcome.payload);
  if (!bytes.ok()) {
    VORN_LOG(kEngine, kWarn, "persistent cache encode failed; entry not stored",
             {"target", call.request.target}, {"error", bytes.error()});
    return;
  }
  auto stored = plan.store->put(plan.persistent_key, bytes.value(), plan.ttl_ms);
  if (!stored.ok()) {
    VORN_LOG(kEngine, kWarn, "persistent cache write failed; entry not stored",
             {"target", call.request.target}, {"error", stored.error()});
  }
}

void Engine::emit_cache(Call& call, bool persistent, bool hit) {
  if (!sink_) return;
  const auto scope = persistent ? events::CacheStore::kPersistent : events::CacheStore::kMemory;
  // Event times are milliseconds since the engine's start.
  const std::uint64_t ms = elapsed_ms(call.rt.now());
  if (hit) {
    sink_->emit(ms, events::CacheHit{call.outcome.trace_id, call.request.target, scope});
  } else {
    sink_->emit(ms, events::CacheMiss{call.outcome.trace_id, call.request.target, scope});
  }
}

}  // namespace vorn
