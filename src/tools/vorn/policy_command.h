#ifndef VORN_TOOLS_VORN_POLICY_COMMAND_H_
#define VORN_TOOLS_VORN_POLICY_COMMAND_H_

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "api/result.h"
#include "tools/vorn/tool_error.h"

namespace vorn::tool {

extern const char kPolicyHelp[];

// The parts of an http(s) URL that target resolution reads; the host lower-cased, as the
// HTTP clients give it.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;  // "/" when the URL has none

  bool operator==(const UrlParts&) const = default;
};

// None when `url` has no "scheme://", no host or a port that is not 0 to 65535.
std::optional<UrlParts> parse_url(std::string_view url);

// `vorn policy explain URL --policy FILE [--method METHOD] [--json]`: the key of the policy
// a request to URL runs under and its effective policy, and the keys of the policy that
// never match.
Status<ToolError> run_policy(std::span<const std::string_view> args, std::ostream& out);

}  // namespace vorn::tool

#endif  // VORN_TOOLS_VORN_POLICY_COMMAND_H_
