/*
 * Builds and parses the text that names this process as a lease holder: "pid-{pid}@{host}:{tag}".
 * The tag is an 8-hex-digit hash of the boot id and PID namespace, a dash and the process's start
 * ticks. When /proc cannot supply these, it is a random 8-hex-digit tag instead. process_holder
 * makes the text once per process. parse_holder splits a holder text back into pid, host, lineage
 * and start ticks, for comparison with the present process.
 */
#include "flow/process_holder.h"

#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>

#include "api/per_process.h"
#include "flow/process_stat.h"

namespace vorn::flow {

namespace {

std::string host_name() {
  char host[256] = {};
  // Passing one byte less than the buffer keeps the name terminated even if it is truncated. A
  // failure or an empty name falls back to "localhost".
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "localhost";
  return host;
}

std::string first_line(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string link_text(const char* path) {
  char text[PATH_MAX];
  // readlink does not terminate its output, so the returned length sizes the string. An error
  // gives empty text, which lineage_of rejects.
  const ssize_t n = ::readlink(path, text, sizeof text);
  return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

std::string random_tag() {
  std::uint32_t tag = 0;
  try {
    tag = std::random_device{}();
  } catch (...) {
    // No entropy source: the clock and the pid still separate processes in practice.
    tag = static_cast<std::uint32_t>(::getpid()) ^
          static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&tag));
  }
  char text[9];
  std::snprintf(text, sizeof text, "%08x", tag);
  return text;
}

std::string make_tag() {
  auto lineage =
      lineage_of(first_line("/proc/sys/kernel/random/boot_id"), link_text("/proc/self/ns/pid"));
  auto self = read_process_stat(0);
  // A random tag has no dash after its eighth character, so parse_holder rejects this holder text.
  if (!lineage || !self) return random_tag();
  return *lineage + "-" + std::to_string(self->start_ticks);
}

bool lower_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

template <class Int>
bool decimal(std::string_view text, Int* out) {
  // Checking for digits first rejects signs and spaces. from_chars then catches values too large
  // for Int.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && at == text.data() + text.size();
}

}  // namespace

std::optional<std::string> lineage_of(std::string_view boot_id, std::string_view pid_namespace) {
  if (boot_id.empty() || pid_namespace.empty()) return std::nullopt;
  std::uint32_t hash = 2166136261u;
  auto mix = [&hash](std::string_view text) {
    for (unsigned char c : text) {
      hash ^= c;
      hash *= 16777619u;
    }
  };
  mix(boot_id);
  // Without the separator, boot "ab" with namespace "c" and boot "a" with namespace "bc" would
  // hash the same bytes.
  mix(std::string_view("\0", 1));  // so that no two pairs join to the same text
  mix(pid_namespace);
  char text[9];
  std::snprintf(text, sizeof text, "%08x", hash);
  return std::string(text);
}

std::string holder_text(pid_t pid, std::string_view host, std::string_view tag) {
  std::string text = "pid-" + std::to_string(pid) + "@";
  text.append(host).append(":").append(tag);
  return text;
}

std::optional<HolderParts> parse_holder(std::string_view holder) {
  constexpr std::string_view kPrefix = "pid-";
  if (!holder.starts_with(kPrefix)) return std::nullopt;
  holder.remove_prefix(kPrefix.size());
  const std::size_t at = holder.find('@');
  // The last colon marks where the tag starts, since the tag holds no colon.
  // "pid-42@h:1a2b3c4d-987" splits into pid 42, host "h" and tag "1a2b3c4d-987".
  const std::size_t colon = holder.rfind(':');
  if (at == std::string_view::npos || colon == std::string_view::npos || colon < at) {
    return std::nullopt;
  }
  HolderParts parts;
  if (!decimal(holder.substr(0, at), &parts.pid) || parts.pid <= 0) return std::nullopt;
  parts.host = holder.substr(at + 1, colon - at - 1);
  const std::string_view tag = holder.substr(colon + 1);
  const std::size_t dash = tag.find('-');
  // The only shape accepted is 8 lowercase hex digits, a dash, then decimal start ticks.
  if (parts.host.empty() || dash != 8) return std::nullopt;
  parts.lineage = tag.substr(0, dash);
  if (!lower_hex(parts.lineage) || !decimal(tag.substr(dash + 1), &parts.start_ticks)) {
    return std::nullopt;
  }
  return parts;
}

const std::string& process_holder() {
  // One per process, made anew in a forked child (its pid and start are its own); never
  // destroyed, since leases are renewed under it until the process ends.
  static auto* holder = new PerProcess<const std::string>();
  return holder->get_or_make([] {
    return std::make_unique<const std::string>(holder_text(::getpid(), host_name(), make_tag()));
  });
}

}  // namespace vorn::flow
