// Target keys and target resolution: parsed keys reassemble into the key they came
// from, wildcard matching agrees with a dynamic-programming matcher, and resolving a
// request against fuzz-chosen keys agrees with a direct model of the four tiers.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/policy/target_resolution.h"
#include "fuzz_support.h"

namespace vorn::fuzz {
namespace {

// In the pattern, '*' matches any run of bytes, including an empty one; every other byte matches
// only itself, case-sensitively. For example, "a*c" matches "abc" and "ac" but not "ab". An empty
// pattern matches only empty text.
bool dp_match(std::string_view pattern, std::string_view text) {
  // at[j]: pattern[0, i) covers text[0, j).
  std::vector<char> at(text.size() + 1, 0);
  at[0] = 1;
  for (char p : pattern) {
    std::vector<char> next(text.size() + 1, 0);
    for (std::size_t j = 0; j <= text.size(); ++j) {
      if (p == '*') {
        // The star either covers nothing more (at[j]) or covers one more byte (next[j-1]); j
        // rises, so next[j-1] is already filled in.
        next[j] = at[j] || (j > 0 && next[j - 1]);
      } else {
        // A literal byte consumes exactly one text byte, and it must be equal.
        next[j] = j > 0 && at[j - 1] && text[j - 1] == p;
      }
    }
    at.swap(next);
  }
  return at[text.size()];
}

// The parts of an outbound key, read step by step as the key grammar describes them.
std::optional<OutboundKeyParts> model_parts(std::string_view key) {
  OutboundKeyParts parts;
  std::string_view rest = key;
  // A method counts only when written in upper case and followed by a space and at least one more
  // character, so "GET" alone is read as a host.
  for (std::string_view m : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    if (rest.size() > m.size() && rest.starts_with(m) && rest[m.size()] == ' ') {
      parts.method = rest.substr(0, m.size());
      rest.remove_prefix(m.size() + 1);
      break;
    }
  }
  // The path begins at the first '/' and keeps it; with no slash, substr(0, npos) leaves all of
  // rest as host and port.
  std::size_t slash = rest.find('/');
  if (slash != std::string_view::npos) parts.path = rest.substr(slash);
  std::string_view host_port = rest.substr(0, slash);
  parts.host = host_port;
  // The port follows the last colon. Non-digits and overlong numbers push value to 1<<20, which
  // fails the 65535 test and leaves the colon in the host. For example, "h:8080" gives host "h"
  // and port 8080, while "h:80a" and "h:" stay whole hosts.
  std::size_t colon = host_port.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view digits = host_port.substr(colon + 1);
    std::uint64_t value = 0;
    for (char c : digits) {
      value = c >= '0' && c <= '9' ? std::min<std::uint64_t>(value * 10 + (c - '0'), 1u << 20)
                                   : 1u << 20;
    }
    if (!digits.empty() && value <= 65535) {
      parts.port = static_cast<std::uint16_t>(value);
      parts.host = host_port.substr(0, colon);
    }
  }
  // An empty host, as in "/x", "GET /x" or ":80", means the key does not parse.
  if (parts.host.empty()) return std::nullopt;
  return parts;
}

void check_parts(std::string_view key) {
  auto parts = parse_outbound_key(key);
  auto want = model_parts(key);
  FUZZ_CHECK(parts == want);
  // A key is bare when it has no '*' and parses to a host with no method, port or path.
  bool bare = key.find('*') == std::string_view::npos && want && !want->method && !want->port &&
              !want->path;
  FUZZ_CHECK(is_bare_host_key(key) == bare);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return out;
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so a multi-byte character
// counts once among the literals.
std::size_t chars(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Four tiers in order: a host that llm_provider_for_host maps to a provider, an exact bare-host
// key, the first matching pattern key in ranked order, and finally the host itself.
std::string model_resolve(const Policy& policy, std::optional<std::string_view> method,
                          std::string_view host, std::optional<std::string_view> scheme,
                          std::optional<std::uint16_t> port, std::optional<std::string_view> path) {
  if (auto provider = llm_provider_for_host(host)) return "llm:" + std::string(*provider);
  // This exact lookup compares bytes, while the pattern tier below lowercases hosts.
  if (!has_non_network_prefix(host) && policy.target.count(std::string(host)) &&
      is_bare_host_key(host))
    return std::string(host);
  struct Candidate {
    std::string key;
    OutboundKeyParts parts;
    std::size_t stars, literals;
  };
  std::vector<Candidate> candidates;
  for (const auto& [key, block] : policy.target) {
    if (has_non_network_prefix(key) || is_bare_host_key(key)) continue;
    auto parts = parse_outbound_key(key);
    if (!parts) continue;
    std::size_t stars = static_cast<std::size_t>(std::count(key.begin(), key.end(), '*'));
    candidates.push_back({key, *parts, stars, chars(key) - stars});
  }
  // Ranking: fewer stars first, then more literal characters, then keys with a method, then key
  // text. For example, "a.com/x" (no star) comes before "*.a.com".
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    if (a.stars != b.stars) return a.stars < b.stars;
    if (a.literals != b.literals) return a.literals > b.literals;
    if (a.parts.method.has_value() != b.parts.method.has_value()) return a.parts.method.has_value();
    return a.key < b.key;
  });
  // Request defaults: method GET (upper-cased), path "/" when absent or empty, and port 443 or 80
  // from the scheme; with no port and another scheme, any candidate that names a port fails.
  std::string req_method = method ? upper(*method) : "GET";
  std::string_view req_path = path && !path->empty() ? *path : "/";
  std::optional<std::uint16_t> req_port = port;
  if (!req_port && scheme == "https") req_port = 443;
  if (!req_port && scheme == "http") req_port = 80;
  for (const Candidate& c : candidates) {
    if (c.parts.method && *c.parts.method != req_method) continue;
    // Hosts match without regard to ASCII case; paths match with case.
    if (!dp_match(lower(c.parts.host), lower(host))) continue;
    if (c.parts.port && c.parts.port != req_port) continue;
    if (c.parts.path && !dp_match(*c.parts.path, req_path)) continue;
    return c.key;
  }
  return std::string(host);
}

// One bool decides between absent and a string of at most max_length bytes.
std::optional<std::string> maybe(FuzzedDataProvider& in, std::size_t max_length) {
  if (!in.ConsumeBool()) return std::nullopt;
  return in.ConsumeRandomLengthString(max_length);
}

}  // namespace
}  // namespace vorn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  using namespace vorn::fuzz;
  FuzzedDataProvider in(data, size);

  std::string pattern = in.ConsumeRandomLengthString(48);
  std::string text = in.ConsumeRandomLengthString(48);
  FUZZ_CHECK(wildcard_match(pattern, text) == dp_match(pattern, text));
  // The same fuzz string is checked both as a wildcard pattern and as a key.
  check_parts(pattern);

  Policy policy;
  std::size_t keys = in.ConsumeIntegralInRange<std::size_t>(0, 6);
  for (std::size_t i = 0; i < keys; ++i) {
    std::string key = in.ConsumeRandomLengthString(40);
    check_parts(key);
    // Keys are created with default blocks; duplicate strings collapse into one entry.
    policy.target[key];
  }
  std::optional<std::string> method = maybe(in, 10);
  std::optional<std::string> scheme = maybe(in, 8);
  std::optional<std::uint16_t> port;
  if (in.ConsumeBool()) port = in.ConsumeIntegral<std::uint16_t>();
  std::optional<std::string> path = maybe(in, 40);
  std::string host = in.ConsumeRandomLengthString(40);

  // These views point into the optionals above, which outlive both resolve calls.
  auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (!s) return std::nullopt;
    return std::string_view(*s);
  };
  std::string got = policy.resolve_target(view(method), host, view(scheme), port, view(path));
  std::string want = model_resolve(policy, view(method), host, view(scheme), port, view(path));
  FUZZ_CHECK(got == want);
  return 0;
}
