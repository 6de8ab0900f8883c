#include "flow/process_holder.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <random>

#include "api/fork_guard.h"

namespace vorn::flow {

namespace {

struct Holder {
  std::uint64_t epoch;
  std::string text;
};

// One per process; replaced (the old one left in place) in a forked child.
std::atomic<const Holder*> g_holder{nullptr};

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
  const std::uint64_t epoch = fork_epoch();
  const Holder* h = g_holder.load(std::memory_order_acquire);
  while (!h || h->epoch != epoch) {
    auto* fresh = new Holder{epoch, make_holder()};
    if (g_holder.compare_exchange_strong(h, fresh, std::memory_order_acq_rel)) return fresh->text;
    delete fresh;
  }
  return h->text;
}

}  // namespace vorn::flow
