/*
 * Builds a flow's id by joining its entry point, argument hash and optional explicit key with '#',
 * either from a descriptor or from the separate parts.
 */
#include "flow/flow_descriptor.h"

namespace vorn::flow {

journal::FlowId flow_id_for(const FlowDescriptor& descriptor) {
  return flow_id_for(descriptor.entrypoint, descriptor.args_hash, descriptor.explicit_key);
}

journal::FlowId flow_id_for(std::string_view entrypoint, std::string_view args_hash,
                            std::optional<std::string_view> explicit_key) {
  const std::string_view key = explicit_key.value_or("");
  journal::FlowId id;
  // The extra 2 is for the two '#' separators, so the append below fits in a single allocation.
  id.reserve(entrypoint.size() + args_hash.size() + key.size() + 2);
  // With no explicit key, entry point "e" and hash "h" give "e#h#": the trailing separator is
  // still written.
  id.append(entrypoint).append(1, '#').append(args_hash).append(1, '#').append(key);
  return id;
}

}  // namespace vorn::flow
