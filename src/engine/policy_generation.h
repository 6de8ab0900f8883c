#ifndef VORN_ENGINE_POLICY_GENERATION_H_
#define VORN_ENGINE_POLICY_GENERATION_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/json.h"
#include "api/policy/policy.h"
#include "api/policy/resolved_policy.h"

namespace vorn {

// One configured policy: the document as it was given, the typed policy read from it, and
// every target's resolution worked out in advance: targets without a block of their own
// share one resolved policy (one for "llm:" keys, one for the rest), and each target block
// has its own. Immutable, and replaced whole by the next configure, so that every reader
// sees one document and its resolutions together; numbered so that a target record can
// tell whether the resolution it cached belongs to the current generation.
class PolicyGeneration {
 public:
  PolicyGeneration(Policy policy, Json document, std::uint64_t number);
  PolicyGeneration(const PolicyGeneration&) = delete;
  PolicyGeneration& operator=(const PolicyGeneration&) = delete;

  const Policy& policy() const { return policy_; }
  // The document exactly as given to configure; null before the first one.
  const Json& document() const { return document_; }
  // Unique in the process (no two engines share one) and never 0.
  std::uint64_t number() const { return number_; }

  // Policy::resolve(target), kept by this generation: valid as long as it lives.
  const ResolvedPolicy& resolve(std::string_view target) const;

  // resolve(target) written as a target block of the document (target_block_json), made
  // once per resolution on first use and kept: valid as long as this generation lives.
  const Json& target_block(std::string_view target) const;

  // The raw layer reader (layer_lookup) over the document: the value as written.
  std::optional<Json> layer(std::string_view target, std::string_view key) const;

 private:
  // One resolution, and its target block once it has been asked for.
  struct Resolution {
    ResolvedPolicy policy;
    mutable std::once_flag block_made;
    mutable Json block;
  };
  const Resolution& resolution(std::string_view target) const;

  const Policy policy_;
  const Json document_;
  const std::uint64_t number_;
  Resolution outbound_;  // a key without a block of its own
  Resolution llm_;       // an "llm:" key without a block of its own
  std::map<std::string, Resolution, std::less<>> own_;
};

}  // namespace vorn

#endif  // VORN_ENGINE_POLICY_GENERATION_H_
