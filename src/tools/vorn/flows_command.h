#ifndef VORN_TOOLS_VORN_FLOWS_COMMAND_H_
#define VORN_TOOLS_VORN_FLOWS_COMMAND_H_

#include <ostream>
#include <span>
#include <string_view>

#include "api/result.h"
#include "tools/vorn/tool_error.h"

namespace vorn::tool {

extern const char kFlowsHelp[];

// `vorn flows [--journal LOCATION] [--status S] [--entrypoint E]`: the journal's flows,
// oldest first, as a table.
Status<ToolError> run_flows(std::span<const std::string_view> args, std::ostream& out);

}  // namespace vorn::tool

#endif  // VORN_TOOLS_VORN_FLOWS_COMMAND_H_
