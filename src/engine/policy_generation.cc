#include "engine/policy_generation.h"

#include <utility>

#include "api/policy/layer_reader.h"
#include "api/policy/policy_writer.h"

namespace vorn {

namespace {

// A key that matches no target block and, unlike every "llm:" key, no LLM defaults.
constexpr std::string_view kUnnamedKey = "";
constexpr std::string_view kUnnamedLlmKey = "llm:";

}  // namespace

PolicyGeneration::PolicyGeneration(Policy policy, Json document, std::uint64_t number)
    : policy_(std::move(policy)), document_(std::move(document)), number_(number) {
  for (const auto& [key, block] : policy_.target) {
    own_.try_emplace(key).first->second.policy = policy_.resolve(key);
  }
  // The two shared resolutions are those of keys without a block; when a block happens to
  // use one of these very keys, the defaults are resolved without it.
  Policy defaults_only;
  defaults_only.defaults = policy_.defaults;
  outbound_.policy = defaults_only.resolve(kUnnamedKey);
  llm_.policy = defaults_only.resolve(kUnnamedLlmKey);
}

const PolicyGeneration::Resolution& PolicyGeneration::resolution(std::string_view target) const {
  if (auto it = own_.find(target); it != own_.end()) return it->second;
  return target.starts_with("llm:") ? llm_ : outbound_;
}

const ResolvedPolicy& PolicyGeneration::resolve(std::string_view target) const {
  return resolution(target).policy;
}

const Json& PolicyGeneration::target_block(std::string_view target) const {
  const Resolution& r = resolution(target);
  std::call_once(r.block_made, [&r] { r.block = target_block_json(r.policy); });
  return r.block;
}

std::optional<Json> PolicyGeneration::layer(std::string_view target, std::string_view key) const {
  return layer_lookup(document_, target, key);
}

}  // namespace vorn
