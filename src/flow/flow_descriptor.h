#ifndef VORN_FLOW_FLOW_DESCRIPTOR_H_
#define VORN_FLOW_FLOW_DESCRIPTOR_H_

#include <optional>
#include <string>
#include <string_view>

#include "api/json.h"
#include "journal/types.h"

namespace vorn::flow {

// What a caller asks to enter: one execution of a user entry point. Distinct from the
// journal's FlowDescriptor, which is a stored flow row.
struct FlowDescriptor {
  std::string entrypoint;                     // e.g. "py:pipeline.ingest:main"
  std::string args_hash;                      // the front end's hash of the arguments
  std::optional<std::string> explicit_key;    // separates runs with equal arguments
  std::optional<std::string> code_hash;       // the front end's hash of the flow's code
  std::optional<Json> inputs = std::nullopt;  // the call's arguments, for the flow's record
};

// "{entrypoint}#{args_hash}#{explicit_key}"; an absent explicit key contributes the empty
// text, so such an id ends with "#".
journal::FlowId flow_id_for(const FlowDescriptor& descriptor);
// The same from the parts, for a caller that names a flow before it opens it.
journal::FlowId flow_id_for(std::string_view entrypoint, std::string_view args_hash,
                            std::optional<std::string_view> explicit_key);

}  // namespace vorn::flow

#endif  // VORN_FLOW_FLOW_DESCRIPTOR_H_
