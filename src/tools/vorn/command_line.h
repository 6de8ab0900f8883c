#ifndef VORN_TOOLS_VORN_COMMAND_LINE_H_
#define VORN_TOOLS_VORN_COMMAND_LINE_H_

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/result.h"
#include "tools/vorn/tool_error.h"

namespace vorn::tool {

// An option a command accepts: "--{name}", followed by a value when `takes_value`.
struct OptionSpec {
  std::string_view name;
  bool takes_value = false;
};

// The arguments of one command after parsing.
struct ParsedArgs {
  bool help = false;  // "-h" or "--help" was given; nothing else was looked at after it
  std::vector<std::string> positional;
  std::map<std::string, std::string, std::less<>> options;  // name -> value ("" for flags)

  bool has(std::string_view name) const { return options.contains(name); }
  std::optional<std::string> value(std::string_view name) const;
};

// Parses the arguments that follow a command's name:
//
//   args   := { item } [ "--" { positional } ]
//   item   := "-h" | "--help" | "--" NAME [ "=" VALUE ] | "--" NAME VALUE | positional
//
// A value goes with an option that takes one, either after "=" or as the next argument;
// a flag takes none. Everything after "--" is positional, so a flow id that starts with
// "-" can still be given. Usage errors: an unknown option, a missing or unexpected value,
// an option given twice, more positional arguments than `max_positional`.
Result<ParsedArgs, ToolError> parse_args(std::span<const std::string_view> args,
                                         std::span<const OptionSpec> specs,
                                         std::size_t max_positional);

}  // namespace vorn::tool

#endif  // VORN_TOOLS_VORN_COMMAND_LINE_H_
