/*
 * Turns the environment into the feed's directory and size limits. capture() reads the three
 * VORN_EVENTS variables and the working directory once, and the resolve functions work only on
 * that snapshot. Values are trimmed of Unicode white space first, and a bad size falls back to its
 * default with a warning.
 */
#include "events/events_env.h"

#include <charconv>
#include <cstdlib>
#include <system_error>

#include "api/log.h"
#include "api/utf8.h"

namespace vorn::events {

namespace {

// Length of the Unicode White_Space character at the start of `s`, or 0.
std::size_t leading_space_len(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && b(1) == 0x80 &&
        (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF) && b(2) >= 0x80)
      return 3;                                               // U+2000-200A, 2028, 2029, 202F
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the Unicode White_Space character at the end of `s`, or 0.
std::size_t trailing_space_len(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char last = static_cast<unsigned char>(s.back());
  // An ASCII last byte can only end a one-byte character; otherwise the two- and three-byte tails
  // are tried, each counting only if leading_space_len consumes it whole.
  if (last < 0x80) return leading_space_len(s.substr(s.size() - 1));
  for (std::size_t n : {2u, 3u}) {
    if (s.size() >= n && leading_space_len(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

// Strips every leading and trailing white-space character, so an all-space value trims to empty.
std::string_view trim(std::string_view s) {
  while (std::size_t n = leading_space_len(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space_len(s)) s.remove_suffix(n);
  return s;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The variable's value, absent when it is unset or not UTF-8.
std::optional<std::string> read_var(const char* name) {
  const char* v = std::getenv(name);
  // A value that is not UTF-8 behaves exactly like an unset one: no warning, just the default.
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// A positive whole number of bytes: decimal digits only (no sign, unit or fraction),
// within 64 bits, above 0.
std::optional<std::uint64_t> parse_byte_count(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // A value past 2^64-1 fails as out of range, and 0 is refused, so both fall back.
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return std::nullopt;
  return n;
}

std::uint64_t byte_limit(const char* name, const std::optional<std::string>& var,
                         std::uint64_t fallback) {
  if (!var) return fallback;
  // E.g. " 1048576 " gives 1048576, while "1MB" or "0" logs a warning and keeps the default.
  if (auto n = parse_byte_count(trim(*var))) return *n;
  VORN_LOG(kEvents, kWarn, "feed size limit ignored: not a positive number of bytes",
           {"variable", name}, {"value", *var}, {"default", std::to_string(fallback)});
  return fallback;
}

}  // namespace

EventsEnv EventsEnv::capture() {
  EventsEnv env;
  env.events_var = read_var("VORN_EVENTS");
  env.max_bytes_var = read_var("VORN_EVENTS_MAX_BYTES");
  env.keep_bytes_var = read_var("VORN_EVENTS_KEEP_BYTES");
  std::error_code ec;
  env.cwd = std::filesystem::current_path(ec);
  // Without a readable working directory, paths resolve relative to ".".
  if (ec) env.cwd = ".";
  return env;
}

std::optional<std::filesystem::path> resolve_events_dir(const EventsEnv& env) {
  std::filesystem::path base = env.cwd / ".vorn";
  // When the variable is unset, the feed is on only if a .vorn directory already exists here.
  if (!env.events_var) {
    std::error_code ec;
    if (std::filesystem::is_directory(base, ec)) return base / "events";
    return std::nullopt;
  }
  std::string_view v = trim(*env.events_var);
  // Empty, 0, off or false, in any ASCII case, turn the feed off; any other value turns it on even
  // without .vorn.
  if (v.empty() || v == "0" || ascii_iequals(v, "off") || ascii_iequals(v, "false")) {
    return std::nullopt;
  }
  return base / "events";
}

FeedLimits resolve_feed_limits(const EventsEnv& env) {
  FeedLimits limits;
  // Each limit is resolved on its own; a keep below max is dealt with by the feed.
  limits.max_bytes =
      byte_limit("VORN_EVENTS_MAX_BYTES", env.max_bytes_var, FeedLimits::kDefaultMaxBytes);
  limits.keep_bytes =
      byte_limit("VORN_EVENTS_KEEP_BYTES", env.keep_bytes_var, FeedLimits::kDefaultKeepBytes);
  return limits;
}

}  // namespace vorn::events
