/*
 * Parses one command's arguments against a list of option specs into positional arguments, a
 * name-to-value map and a help flag. find_spec scans the specs by name, and parse_args walks the
 * arguments once. A value is read after "=" or from the next argument.
 */
#include "tools/vorn/command_line.h"

#include "tools/vorn/display.h"

namespace vorn::tool {
namespace {

const OptionSpec* find_spec(std::span<const OptionSpec> specs, std::string_view name) {
  for (const OptionSpec& spec : specs) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> ParsedArgs::value(std::string_view name) const {
  auto it = options.find(name);
  if (it == options.end()) return std::nullopt;
  return it->second;
}

Result<ParsedArgs, ToolError> parse_args(std::span<const std::string_view> args,
                                         std::span<const OptionSpec> specs,
                                         std::size_t max_positional) {
  ParsedArgs parsed;
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // A lone "-" is positional, and so is every argument after "--".
    if (options_done || !arg.starts_with("-") || arg == "-") {
      if (parsed.positional.size() == max_positional) {
        return ToolError::usage("unexpected argument " + printable_quoted(arg));
      }
      parsed.positional.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      parsed.help = true;
      // Returns at once, so later arguments, even unknown options, are never checked.
      return parsed;
    }
    // Any single-dash option other than "-h" is rejected.
    if (!arg.starts_with("--")) return ToolError::usage("unknown option " + printable_quoted(arg));
    const std::string_view body = arg.substr(2);
    const auto eq = body.find('=');
    // With no "=", eq is npos and name is the whole body; "--out=x" gives name "out" and value
    // "x".
    const std::string_view name = body.substr(0, eq);
    const OptionSpec* spec = find_spec(specs, name);
    if (spec == nullptr) return ToolError::usage("unknown option " + printable_quoted(arg));
    if (parsed.has(name)) return ToolError::usage("--" + std::string(name) + " given twice");
    std::string value;
    if (eq != std::string_view::npos) {
      if (!spec->takes_value) {
        return ToolError::usage("--" + std::string(name) + " takes no value");
      }
      value = body.substr(eq + 1);
    } else if (spec->takes_value) {
      if (i + 1 == args.size()) {
        return ToolError::usage("--" + std::string(name) + " needs a value");
      }
      // Takes the next argument even if it starts with "-"; in "--out --all", "--all" becomes the
      // value.
      value = args[++i];
    }
    parsed.options.emplace(name, std::move(value));
  }
  return parsed;
}

}  // namespace vorn::tool
