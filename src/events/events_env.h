#ifndef VORN_EVENTS_EVENTS_ENV_H_
#define VORN_EVENTS_EVENTS_ENV_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace vorn::events {

// The environment that decides the feed, captured once.
struct EventsEnv {
  EventsEnv() = default;
  EventsEnv(std::filesystem::path cwd, std::optional<std::string> events_var,
            std::optional<std::string> max_bytes_var = std::nullopt,
            std::optional<std::string> keep_bytes_var = std::nullopt)
      : cwd(std::move(cwd)),
        events_var(std::move(events_var)),
        max_bytes_var(std::move(max_bytes_var)),
        keep_bytes_var(std::move(keep_bytes_var)) {}

  std::filesystem::path cwd;              // current directory, "." when unreadable
  std::optional<std::string> events_var;  // VORN_EVENTS; absent when unset or not UTF-8
  // VORN_EVENTS_MAX_BYTES and VORN_EVENTS_KEEP_BYTES, likewise.
  std::optional<std::string> max_bytes_var;
  std::optional<std::string> keep_bytes_var;

  // Reads the variables and the current directory.
  static EventsEnv capture();
};

// How large a handle's feed may grow. A file that a record would carry past `max_bytes`
// is closed and the feed goes on in a new file; the handle's oldest files are deleted so
// that its files, with the current one full, take at most `keep_bytes` together (a keep
// below the file size also caps the file size, so that the feed stays within it).
struct FeedLimits {
  static constexpr std::uint64_t kDefaultMaxBytes = std::uint64_t{64} << 20;    // 64 MiB
  static constexpr std::uint64_t kDefaultKeepBytes = std::uint64_t{512} << 20;  // 512 MiB

  std::uint64_t max_bytes = kDefaultMaxBytes;
  std::uint64_t keep_bytes = kDefaultKeepBytes;
};

// The events directory ({cwd}/.vorn/events) or none when the feed is off:
// unset => on only if {cwd}/.vorn is an existing directory; set => trimmed, and off when
// empty or "0"/"off"/"false" (ASCII case-insensitive), on otherwise.
std::optional<std::filesystem::path> resolve_events_dir(const EventsEnv& env);

// The limits from VORN_EVENTS_MAX_BYTES and VORN_EVENTS_KEEP_BYTES: each a positive whole
// number of bytes in decimal digits, blanks around it trimmed; unset, the default. A value
// of another form is not used: it logs a warning (target kEvents, "feed size limit
// ignored: not a positive number of bytes", fields variable, value and default) and the
// default holds.
FeedLimits resolve_feed_limits(const EventsEnv& env);

}  // namespace vorn::events

#endif  // VORN_EVENTS_EVENTS_ENV_H_
