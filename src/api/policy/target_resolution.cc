/*
 * Maps an outbound request to the key of the policy's target map that governs it, and finds keys
 * that can never be chosen. Resolution runs in three tiers: a known LLM API host maps to
 * "llm:{provider}", then a bare host key equal to the request host wins, then the pattern keys,
 * sorted by more_specific_than, are tried in order and the first whose method, host, port and path
 * all match wins. With no match the host itself is returned. shadowed_keys replays the same tiers
 * over the keys themselves, so both rest on parse_outbound_key, the same sort and wildcard_match.
 */
#include "api/policy/target_resolution.h"

#include <algorithm>
#include <vector>

namespace vorn {

namespace {

// Named once because it is both an exact entry of the host map and the suffix that
// llm_provider_for_host tests for regional hosts.
constexpr std::string_view kAiPlatformHost = "aiplatform.googleapis.com";

// Exact host to provider pairs, consulted first by both resolve_target and shadowed_keys; two
// hosts share one provider.
constexpr std::array<LlmHost, 4> kLlmHosts = {{
    {"api.openai.com", "openai"},
    {"api.anthropic.com", "anthropic"},
    {"generativelanguage.googleapis.com", "google-genai"},
    {kAiPlatformHost, "google-genai"},
}};

// Upper case only: a key written "get h/x" keeps "get h" as its host text.
constexpr std::string_view kMethods[] = {"GET",   "HEAD",   "POST",   "PUT",
                                         "PATCH", "DELETE", "OPTIONS"};

// Only ASCII letters change; bytes of multibyte UTF-8 sequences are left as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so valid UTF-8 yields its
// code point count: the two-byte "é" counts 1.
std::size_t code_points(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::optional<OutboundKeyParts> parse_outbound_key(std::string_view key) {
  OutboundKeyParts parts;
  std::string_view rest = key;
  for (std::string_view m : kMethods) {
    // The size check guards the index: a key of just "GET" stays a host, while "GET " leaves an
    // empty host and so fails.
    if (rest.size() > m.size() && rest.starts_with(m) && rest[m.size()] == ' ') {
      parts.method = rest.substr(0, m.size());
      rest.remove_prefix(m.size() + 1);
      break;
    }
  }
  std::string_view host_port = rest;
  if (std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    parts.path = rest.substr(slash);
    host_port = rest.substr(0, slash);
  }
  parts.host = host_port;
  // rfind takes the last colon, so in "a:b:80" only "80" is tried as the port and "a:b" stays the
  // host.
  if (std::size_t colon = host_port.rfind(':'); colon != std::string_view::npos) {
    std::string_view digits = host_port.substr(colon + 1);
    bool ok = !digits.empty();
    std::uint32_t value = 0;
    for (char c : digits) {
      // The bound is tested before each further digit, so value never exceeds 655359 and cannot
      // wrap; the check below catches a last digit that crossed 65535.
      if (c < '0' || c > '9' || value > 65535) {
        ok = false;
        break;
      }
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    // On a refused port, such as "h:99999" or "h:", the colon and what follows stay part of the
    // host.
    if (ok && value <= 65535) {
      parts.port = static_cast<std::uint16_t>(value);
      parts.host = host_port.substr(0, colon);
    }
  }
  // Keys such as ":80" or "/path" end here.
  if (parts.host.empty()) return std::nullopt;
  return parts;
}

bool is_bare_host_key(std::string_view key) {
  // Checked first because parse_outbound_key accepts '*' in the host, and a pattern host must not
  // be taken for a bare host.
  if (key.find('*') != std::string_view::npos) return false;
  auto parts = parse_outbound_key(key);
  return parts && !parts->method && !parts->port && !parts->path;
}

bool has_non_network_prefix(std::string_view key) {
  for (std::string_view p : {"py:", "ts:", "rs:", "llm:", "tool:", "mcp:"}) {
    if (key.starts_with(p)) return true;
  }
  return false;
}

std::optional<std::string_view> llm_provider_for_host(std::string_view host) {
  for (const auto& [h, provider] : kLlmHosts) {
    if (host == h) return provider;
  }
  // A regional host needs a '-' right before the suffix: "us-central1-aiplatform.googleapis.com"
  // matches, "xaiplatform.googleapis.com" does not.
  if (host.size() > kAiPlatformHost.size() && host.ends_with(kAiPlatformHost) &&
      host[host.size() - kAiPlatformHost.size() - 1] == '-')
    return "google-genai";
  return std::nullopt;
}

// On a mismatch the most recent '*' absorbs one more character and matching restarts just after
// it. Example: "a*c" against "abbc": the star first absorbs nothing, 'c' fails against 'b' twice,
// resume moves to 2 and then 3, and 'c' meets the final 'c'.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos;  // position of the most recent '*'
  std::size_t resume = 0;                     // text position that '*' has absorbed up to
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::optional<OutboundPattern> OutboundPattern::from_key(std::string_view key) {
  auto parts = parse_outbound_key(key);
  if (!parts) return std::nullopt;
  OutboundPattern p;
  p.key = std::string(key);
  p.host = ascii_lower(parts->host);
  if (parts->method) p.method = std::string(*parts->method);
  p.port = parts->port;
  if (parts->path) p.path = std::string(*parts->path);
  p.wildcard_count = static_cast<std::size_t>(std::count(key.begin(), key.end(), '*'));
  p.literal_count = code_points(key) - p.wildcard_count;
  return p;
}

bool OutboundPattern::more_specific_than(const OutboundPattern& other) const {
  if (wildcard_count != other.wildcard_count) return wildcard_count < other.wildcard_count;
  if (literal_count != other.literal_count) return literal_count > other.literal_count;
  if (method.has_value() != other.method.has_value()) return method.has_value();
  return key < other.key;
}

namespace {

// Whether every text `pattern` matches is matched by `wider` too. Sound for the keys' own
// wildcards: a '*' of `pattern`, read as a character, can only be absorbed by a '*' of
// `wider`, which matches any run in its place.
bool covers(std::string_view wider, std::string_view pattern) {
  return wildcard_match(wider, pattern);
}

// Whether every request `p` matches is matched by `wider` too. A request's path always
// starts with '/', so a pattern without a path stands for "/*".
bool covers(const OutboundPattern& wider, const OutboundPattern& p) {
  // An absent field of `wider` matches anything; a present method or port must equal the other's,
  // so a key without a method is never covered by one with a method.
  if (wider.method && wider.method != p.method) return false;
  if (!covers(wider.host, p.host)) return false;
  if (wider.port && wider.port != p.port) return false;
  if (wider.path && !covers(*wider.path, p.path ? std::string_view(*p.path) : "/*")) return false;
  return true;
}

}  // namespace

// Sorting as resolve_target does makes index order the resolution order, so only patterns before i
// can take a request from pattern i.
std::vector<ShadowedKey> shadowed_keys(const Policy& policy) {
  std::vector<OutboundPattern> patterns;
  for (const auto& entry : policy.target) {
    const std::string& key = entry.first;
    if (has_non_network_prefix(key)) continue;
    if (auto p = OutboundPattern::from_key(key)) patterns.push_back(std::move(*p));
  }
  std::stable_sort(
      patterns.begin(), patterns.end(),
      [](const OutboundPattern& a, const OutboundPattern& b) { return a.more_specific_than(b); });
  std::vector<ShadowedKey> out;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const OutboundPattern& p = patterns[i];
    // Only a host without '*' can equal a request host exactly, which the first two tiers need.
    const bool literal_host = p.host.find('*') == std::string::npos;
    if (literal_host) {
      if (auto provider = llm_provider_for_host(p.host)) {
        out.push_back({p.key, "llm:" + std::string(*provider)});
        continue;
      }
    }
    if (is_bare_host_key(p.key)) continue;  // tier 2 is exact: only the LLM map overrides it
    // When the map holds the pattern's host as a bare key, every request for that host stops at
    // tier 2: with "h" present, "POST h/v1" is reported as shadowed by "h".
    if (literal_host && policy.target.count(p.host) != 0 && is_bare_host_key(p.host)) {
      out.push_back({p.key, p.host});
      continue;
    }
    // Bare host keys are skipped because resolve_target never tries them as patterns; the first
    // earlier covering pattern is the one reported.
    for (std::size_t j = 0; j < i; ++j) {
      if (!is_bare_host_key(patterns[j].key) && covers(patterns[j], p)) {
        out.push_back({p.key, patterns[j].key});
        break;
      }
    }
  }
  // Reports come out in key text order, not resolution order.
  std::sort(out.begin(), out.end(),
            [](const ShadowedKey& a, const ShadowedKey& b) { return a.key < b.key; });
  return out;
}

const std::array<LlmHost, 4>& Policy::known_llm_hosts() {
  return kLlmHosts;
}

std::string Policy::resolve_target(std::optional<std::string_view> method, std::string_view host,
                                   std::optional<std::string_view> scheme,
                                   std::optional<std::uint16_t> port,
                                   std::optional<std::string_view> path) const {
  // Tier 1 compares the host as given, without lower-casing.
  if (auto provider = llm_provider_for_host(host)) return "llm:" + std::string(*provider);

  // Tier 2 is an exact lookup of the host as given, while the pattern tier below lower-cases it.
  if (!has_non_network_prefix(host) && target.count(std::string(host)) != 0 &&
      is_bare_host_key(host))
    return std::string(host);

  // Patterns are rebuilt and sorted on every call; bare host keys are left out because only tier 2
  // serves them.
  std::vector<OutboundPattern> patterns;
  for (const auto& entry : target) {
    const std::string& key = entry.first;
    if (has_non_network_prefix(key) || is_bare_host_key(key)) continue;
    if (auto p = OutboundPattern::from_key(key)) patterns.push_back(std::move(*p));
  }
  if (!patterns.empty()) {
    std::stable_sort(
        patterns.begin(), patterns.end(),
        [](const OutboundPattern& a, const OutboundPattern& b) { return a.more_specific_than(b); });
    std::string req_host = ascii_lower(host);
    // Request defaults: GET, path "/" when missing or empty, and port 443 or 80 from an "https" or
    // "http" scheme; any other scheme leaves the port absent, so no pattern with a port matches.
    std::string req_method = method ? ascii_upper(*method) : "GET";
    std::string_view req_path = path && !path->empty() ? *path : std::string_view("/");
    std::optional<std::uint16_t> req_port = port;
    if (!req_port && scheme == "https") req_port = 443;
    if (!req_port && scheme == "http") req_port = 80;
    for (const OutboundPattern& p : patterns) {
      if (p.method && *p.method != req_method) continue;
      if (!wildcard_match(p.host, req_host)) continue;
      if (p.port && p.port != req_port) continue;
      if (p.path && !wildcard_match(*p.path, req_path)) continue;
      return p.key;
    }
  }
  // Nothing matched: the host as given is the target, whether or not the map holds it.
  return std::string(host);
}

}  // namespace vorn
