#ifndef VORN_ENGINE_POLICY_GENERATION_H_
#define VORN_ENGINE_POLICY_GENERATION_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "api/policy/policy.h"
#include "api/policy/resolved_policy.h"

namespace vorn {

// One configured policy with every target's resolution worked out in advance: targets
// without a block of their own share one resolved policy (one for "llm:" keys, one for the
// rest), and each target block has its own. Immutable; numbered so that a target record
// can tell whether the resolution it cached belongs to the current generation.
class PolicyGeneration {
 public:
  PolicyGeneration(Policy policy, std::uint64_t number);
  PolicyGeneration(const PolicyGeneration&) = delete;
  PolicyGeneration& operator=(const PolicyGeneration&) = delete;

  const Policy& policy() const { return policy_; }
  // Unique per engine and never 0.
  std::uint64_t number() const { return number_; }

  // Policy::resolve(target), kept by this generation: valid as long as it lives.
  const ResolvedPolicy& resolve(std::string_view target) const;

 private:
  const Policy policy_;
  const std::uint64_t number_;
  ResolvedPolicy outbound_;  // a key without a block of its own
  ResolvedPolicy llm_;       // an "llm:" key without a block of its own
  std::map<std::string, ResolvedPolicy, std::less<>> own_;
};

}  // namespace vorn

#endif  // VORN_ENGINE_POLICY_GENERATION_H_
