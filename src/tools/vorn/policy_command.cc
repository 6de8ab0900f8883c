/*
 * Implements `vorn policy explain`. parse_url splits the URL into the parts target resolution
 * needs, and read_document loads the JSON file. read_policy turns it into a policy, whose
 * resolve_target picks the key a request runs under. The output is the effective block for that
 * key and the keys no request can reach, printed as text or as one JSON object. Usage errors (exit
 * 2) are all checked before the policy file is opened, so a bad command line never reports a file
 * problem.
 */
#include "tools/vorn/policy_command.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "api/json.h"
#include "api/policy/policy_reader.h"
#include "api/policy/policy_writer.h"
#include "api/policy/target_resolution.h"
#include "tools/vorn/command_line.h"
#include "tools/vorn/display.h"

namespace vorn::tool {
namespace {

// ASCII-only case mapping that ignores the locale; every byte outside A–Z is left as it is.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Reads the whole file as bytes. Parsing with exceptions off gives a discarded value on a syntax
// error, which becomes a failure (exit 1) naming the file rather than an exception.
Result<Json, ToolError> read_document(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return ToolError::failure("cannot read the policy file " + printable_quoted(path));
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  Json document = Json::parse(text, nullptr, false);
  if (document.is_discarded()) {
    return ToolError::failure("the policy file " + printable_quoted(path) + " is not JSON");
  }
  return document;
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  // A position of 0 rejects "://x", which has an empty scheme.
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  UrlParts parts;
  parts.scheme = lower(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  // The authority ends at the first '/', '?' or '#'; the tail keeps that delimiter, so a tail such
  // as "?q" later yields an empty path.
  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // The last '@' is taken, so everything before it counts as user information, even text that
  // holds more '@' signs.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);  // user information
  }
  std::string_view host = authority;
  std::string_view port_text;
  // For example, "[::1]:80" gives host "::1" and port 80. Any text after ']' other than ":PORT"
  // rejects the URL, and "[]" is rejected later as an empty host.
  if (authority.starts_with('[')) {  // an IPv6 literal: the host is what the brackets hold
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  parts.host = lower(host);
  if (!port_text.empty()) {
    std::uint32_t value = 0;
    for (char c : port_text) {
      // Testing the value before multiplying bounds it at 65535 * 10 + 9 before the next test, so
      // the uint32 cannot wrap; a value that reaches 65536 or more on the last digit, such as
      // "70000", is caught by the check after the loop.
      if (c < '0' || c > '9' || value > 65535) return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    parts.port = static_cast<std::uint16_t>(value);
  }
  parts.path = std::string(tail.substr(0, tail.find_first_of("?#")));
  if (parts.path.empty()) parts.path = "/";
  return parts;
}

const char kPolicyHelp[] =
    R"(usage: vorn policy explain URL --policy FILE [--method METHOD] [--json]

Shows which key of a policy document a request to URL runs under, and the effective
policy it gets there (every layer applied, as a target block of the document); then the
keys of the document that no request can match, each with the key that takes its
requests instead. The target is the one the HTTP integrations give the request: the LLM
host map, an exact host key, the most specific pattern key, else the host itself.

options:
  --policy FILE    the policy document, a JSON file (what vorn.configure is given)
  --method METHOD  the request's method (default GET)
  --json           print {"target", "key", "policy", "shadowed"} as one JSON object
  -h, --help       show this help

Exit status: 0 explained, 1 policy file unreadable or invalid, 2 usage.
)";

Status<ToolError> run_policy(std::span<const std::string_view> args, std::ostream& out) {
  static constexpr OptionSpec kOptions[] = {{"policy", true}, {"method", true}, {"json", false}};
  auto parsed = parse_args(args, kOptions, 2);
  if (!parsed.ok()) return parsed.error();
  if (parsed->help) {
    out << kPolicyHelp;
    return {};
  }
  // The subcommand, then the URL, then --policy are checked in that order, and each one missing is
  // a usage error.
  if (parsed->positional.empty()) return ToolError::usage("missing explain");
  if (parsed->positional[0] != "explain") {
    return ToolError::usage("unknown subcommand " + printable_quoted(parsed->positional[0]));
  }
  if (parsed->positional.size() < 2) return ToolError::usage("missing URL");
  const std::string& url = parsed->positional[1];
  const std::optional<UrlParts> parts = parse_url(url);
  if (!parts) return ToolError::usage("not a URL with a host: " + printable_quoted(url));
  const std::optional<std::string> path = parsed->value("policy");
  if (!path) return ToolError::usage("missing --policy FILE");

  auto document = read_document(*path);
  if (!document.ok()) return document.error();
  // Errors that read_policy reports about the document's content are failures that carry the
  // file's name, not usage errors.
  auto policy = read_policy(*document);
  if (!policy.ok()) {
    return ToolError::failure("the policy file " + printable_quoted(*path) + ": " +
                              policy.error().message);
  }
  // The method is upper-cased before resolution, so "post" and "POST" resolve the same; it
  // defaults to GET.
  const std::string method = upper(parsed->value("method").value_or("GET"));
  const std::string target =
      policy->resolve_target(method, parts->host, parts->scheme, parts->port, parts->path);
  // The request has a key only when the resolved target is one of the document's target keys.
  // Otherwise resolve still yields a block: empty means no policy applies, and non-empty means
  // only the defaults do.
  const bool matched = policy->target.contains(target);
  const Json block = target_block_json(policy->resolve(target));
  const std::vector<ShadowedKey> shadowed = shadowed_keys(*policy);

  if (parsed->has("json")) {
    Json never = Json::array();
    // Each shadowed key becomes {"key", "by"}; "shadowed" is an empty array when every key can
    // match.
    for (const ShadowedKey& s : shadowed) never.push_back({{"key", s.key}, {"by", s.by}});
    const Json all = {{"target", target},
                      {"key", matched ? Json(target) : Json(nullptr)},
                      {"policy", block},
                      {"shadowed", never}};
    out << json_text(all, 2) << '\n';
    return {};
  }
  out << method << ' ' << printable(url) << '\n';
  if (matched) {
    out << "key: " << printable(target) << '\n';
  } else {
    out << "key: none (runs as " << printable(target) << ", "
        << (block.empty() ? "with no policy" : "with the defaults only") << ")\n";
  }
  out << "policy: " << json_text(block, 2) << '\n';
  for (const ShadowedKey& s : shadowed) {
    out << "never matches: " << printable(s.key) << " (its requests resolve to " << printable(s.by)
        << ")\n";
  }
  return {};
}

}  // namespace vorn::tool
