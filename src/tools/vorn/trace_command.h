#ifndef VORN_TOOLS_VORN_TRACE_COMMAND_H_
#define VORN_TOOLS_VORN_TRACE_COMMAND_H_

#include <ostream>
#include <span>
#include <string_view>

#include "api/result.h"
#include "tools/vorn/tool_error.h"

namespace vorn::tool {

extern const char kTraceHelp[];

// `vorn trace RUN#SEQ [--dir DIR] [--json]`: the records of one call from the live event
// feed (call_events.h), as a table of times and what happened, or with --json as the lines
// themselves.
Status<ToolError> run_trace(std::span<const std::string_view> args, std::ostream& out);

}  // namespace vorn::tool

#endif  // VORN_TOOLS_VORN_TRACE_COMMAND_H_
