#ifndef VORN_TOOLS_VORN_TOOL_ERROR_H_
#define VORN_TOOLS_VORN_TOOL_ERROR_H_

#include <string>
#include <utility>

namespace vorn::tool {

// The exit status of a command: 0 done, 1 something asked for was not found or could not
// be read, 2 the command line itself is wrong.
enum class ExitCode : int { kOk = 0, kFailure = 1, kUsage = 2 };

// Why a command stopped: its exit status and a message of one line, printed after the
// command's name ("vorn trace: ...").
struct ToolError {
  ExitCode exit = ExitCode::kFailure;
  std::string message;

  static ToolError failure(std::string message) {
    return ToolError{ExitCode::kFailure, std::move(message)};
  }
  static ToolError usage(std::string message) {
    return ToolError{ExitCode::kUsage, std::move(message)};
  }
};

}  // namespace vorn::tool

#endif  // VORN_TOOLS_VORN_TOOL_ERROR_H_
