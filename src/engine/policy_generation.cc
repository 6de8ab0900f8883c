#include "engine/policy_generation.h"

#include <utility>

namespace vorn {

namespace {

// A key that matches no target block and, unlike every "llm:" key, no LLM defaults.
constexpr std::string_view kUnnamedKey = "";
constexpr std::string_view kUnnamedLlmKey = "llm:";

}  // namespace

PolicyGeneration::PolicyGeneration(Policy policy, std::uint64_t number)
    : policy_(std::move(policy)), number_(number) {
  for (const auto& [key, block] : policy_.target) own_.emplace(key, policy_.resolve(key));
  // The two shared resolutions are those of keys without a block; when a block happens to
  // use one of these very keys, the defaults are resolved without it.
  Policy defaults_only;
  defaults_only.defaults = policy_.defaults;
  outbound_ = defaults_only.resolve(kUnnamedKey);
  llm_ = defaults_only.resolve(kUnnamedLlmKey);
}

const ResolvedPolicy& PolicyGeneration::resolve(std::string_view target) const {
  if (auto it = own_.find(target); it != own_.end()) return it->second;
  return target.starts_with("llm:") ? llm_ : outbound_;
}

}  // namespace vorn
