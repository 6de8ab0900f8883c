#ifndef VORN_TOOLS_VORN_FLOWS_COMMAND_H_
#define VORN_TOOLS_VORN_FLOWS_COMMAND_H_

#include <ostream>
#include <span>
#include <string_view>

#include "api/result.h"
#include "tools/vorn/tool_error.h"

namespace vorn::tool {

extern const char kFlowsHelp[];

// `vorn flows [--journal LOCATION] [--status S] [--entrypoint E] [--json]`: the journal's
// flows, oldest first, as a table or JSON, each with the error it recorded. `vorn flows
// revive FLOW_ID [--journal LOCATION]`: a dead flow back to failed.
Status<ToolError> run_flows(std::span<const std::string_view> args, std::ostream& out);

}  // namespace vorn::tool

#endif  // VORN_TOOLS_VORN_FLOWS_COMMAND_H_
