#ifndef VORN_TOOLS_VORN_STEPS_COMMAND_H_
#define VORN_TOOLS_VORN_STEPS_COMMAND_H_

#include <ostream>
#include <span>
#include <string_view>

#include "api/result.h"
#include "tools/vorn/tool_error.h"

namespace vorn::tool {

extern const char kStepsHelp[];

// `vorn steps FLOW_ID [--journal LOCATION] [--json]`: one flow's steps in seq order, as a
// table or as a JSON array.
Status<ToolError> run_steps(std::span<const std::string_view> args, std::ostream& out);

}  // namespace vorn::tool

#endif  // VORN_TOOLS_VORN_STEPS_COMMAND_H_
