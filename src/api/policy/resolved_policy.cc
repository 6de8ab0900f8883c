/*
 * Builds a target key's effective policy from up to three layers in a fixed order. Each field is
 * picked on its own, so one result can hold blocks from different layers.
 */
#include "api/policy/policy.h"

namespace vorn {

namespace {

// The first layer's value of `field`, copied.
template <class T>
std::optional<T> pick(const TargetPolicy* own, const TargetPolicy* llm,
                      const TargetPolicy* outbound, std::optional<T> TargetPolicy::*field) {
  // Missing layers are skipped. The first set block is copied whole, never merged field by field.
  // For example, a target that sets only a timeout gets that timeout plus the outbound layer's
  // retry.
  for (const TargetPolicy* layer : {own, llm, outbound}) {
    if (layer && layer->*field) return layer->*field;
  }
  return std::nullopt;
}

}  // namespace

ResolvedPolicy Policy::resolve(std::string_view target_key) const {
  const TargetPolicy* own = nullptr;
  if (auto it = target.find(std::string(target_key)); it != target.end()) own = &it->second;
  // The prefix check is exact and case-sensitive. "LLM:x" skips the llm layer, and so does any key
  // when defaults.llm is unset.
  const TargetPolicy* llm =
      target_key.starts_with("llm:") && defaults.llm ? &*defaults.llm : nullptr;
  const TargetPolicy* outbound = defaults.outbound ? &*defaults.outbound : nullptr;

  ResolvedPolicy r;
  r.timeout = pick(own, llm, outbound, &TargetPolicy::timeout);
  r.retry = pick(own, llm, outbound, &TargetPolicy::retry);
  r.breaker = pick(own, llm, outbound, &TargetPolicy::breaker);
  r.rate = pick(own, llm, outbound, &TargetPolicy::rate);
  r.cache = pick(own, llm, outbound, &TargetPolicy::cache);
  // Only the header name from the winning layer's idempotency block goes into the result.
  if (auto idem = pick(own, llm, outbound, &TargetPolicy::idempotency))
    r.idempotency = std::move(idem->header);
  r.poll = pick(own, llm, outbound, &TargetPolicy::poll);
  r.fallback = pick(own, llm, outbound, &TargetPolicy::fallback);
  r.budget = pick(own, llm, outbound, &TargetPolicy::budget);
  return r;
}

}  // namespace vorn
