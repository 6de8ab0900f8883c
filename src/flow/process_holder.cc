#include "flow/process_holder.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>

#include "api/per_process.h"

namespace vorn::flow {

namespace {

std::string make_holder() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
    std::snprintf(host, sizeof host, "%s", "localhost");
  }
  std::uint32_t tag = 0;
  try {
    tag = std::random_device{}();
  } catch (...) {
    // No entropy source: the clock and the pid still separate processes in practice.
    tag = static_cast<std::uint32_t>(::getpid()) ^
          static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&tag));
  }
  char tag_text[9];
  std::snprintf(tag_text, sizeof tag_text, "%08x", tag);
  return "pid-" + std::to_string(::getpid()) + "@" + host + ":" + tag_text;
}

}  // namespace

const std::string& process_holder() {
  // One per process, drawn anew in a forked child; never destroyed, since leases are
  // renewed under it until the process ends.
  static auto* holder = new PerProcess<const std::string>();
  return holder->get_or_make([] { return std::make_unique<const std::string>(make_holder()); });
}

}  // namespace vorn::flow
