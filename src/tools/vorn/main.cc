// vorn: reads what vorn_core writes, the live event feed and the flow journal.

#include <algorithm>
#include <exception>
#include <iostream>
#include <span>
#include <string_view>
#include <vector>

#include "tools/vorn/display.h"
#include "tools/vorn/flows_command.h"
#include "tools/vorn/policy_command.h"
#include "tools/vorn/steps_command.h"
#include "tools/vorn/tool_error.h"
#include "tools/vorn/trace_command.h"

namespace vorn::tool {
namespace {

constexpr char kHelp[] = R"(usage: vorn COMMAND [ARGS]

Reads what vorn_core writes: the live event feed (.vorn/events) and the flow journal
(.vorn/journal.db or a PostgreSQL database), without changing either; explains a policy;
revives a dead flow (the one command that writes to the journal).

commands:
  trace RUN#SEQ   one call from the event feed, as a failure message cites it
  flows           the flows of a journal
  flows revive FLOW_ID
                  a dead flow back to failed, for its next call to resume it
  steps FLOW_ID   the steps of one flow
  policy explain URL --policy FILE
                  the policy key and effective policy of a request to URL

"vorn COMMAND --help" describes a command.
Exit status: 0 done, 1 not found or unreadable, 2 usage.
)";

// One subcommand: the name matched against the first argument, and a handler given the remaining
// arguments and the stream to print to.
struct Command {
  std::string_view name;
  Status<ToolError> (*run)(std::span<const std::string_view> args, std::ostream& out);
};

// Names are compared exactly, so "Trace" or an unlisted name falls through to the unknown command
// usage error.
constexpr Command kCommands[] = {
    {"trace", run_trace},
    {"flows", run_flows},
    {"steps", run_steps},
    {"policy", run_policy},
};

// Prints the error as "prefix: message" on one line, adds a pointer to the command's help only for
// usage errors, and returns the error's exit code as the process status.
int fail(std::string_view prefix, const ToolError& error) {
  std::cerr << prefix << ": " << printable(one_line(error.message));
  if (error.exit == ExitCode::kUsage) std::cerr << " (see \"" << prefix << " --help\")";
  std::cerr << '\n';
  return static_cast<int>(error.exit);
}

// Only a first argument of "-h" or "--help" prints the general help; help after a command name is
// left to that command's own parsing.
int run(std::span<const std::string_view> args) {
  if (args.empty()) return fail("vorn", ToolError::usage("missing COMMAND"));
  const std::string_view name = args[0];
  if (name == "-h" || name == "--help") {
    std::cout << kHelp;
    return 0;
  }
  for (const Command& command : kCommands) {
    if (command.name != name) continue;
    const std::string prefix = "vorn " + std::string(name);
    Status<ToolError> done = command.run(args.subspan(1), std::cout);
    // Flushing before the stream check makes a write failure that only shows at flush time end as
    // a failure instead of exit status 0.
    std::cout.flush();
    if (!done.ok()) return fail(prefix, done.error());
    if (!std::cout) return fail(prefix, ToolError::failure("cannot write the output"));
    return 0;
  }
  return fail("vorn", ToolError::usage("unknown command " + printable_quoted(name)));
}

}  // namespace
}  // namespace vorn::tool

int main(int argc, char** argv) {
  // std::min skips argv[0] when it exists; with argc 0 the range is empty and run reports a
  // missing COMMAND.
  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  try {
    return vorn::tool::run(args);
  } catch (const std::exception& e) {
    // Nothing in the tool throws on bad input; this is memory running out and the like.
    std::cerr << "vorn: " << vorn::tool::printable(vorn::tool::one_line(e.what())) << '\n';
    // Any exception that reaches here ends the tool with status 1, the same as a not found or
    // unreadable result.
    return 1;
  }
}
