#include "api/fork_guard.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <new>

namespace vorn {

namespace {

std::atomic<std::uint64_t> g_epoch{0};

}  // namespace

struct ForkRegistry {
  std::mutex mu;
  ForkGuarded* head = nullptr;  // guarded by mu

  static ForkRegistry& get() {
    // Never destroyed: objects may unregister during static destruction.
    static ForkRegistry* registry = [] {
      auto* r = new ForkRegistry();
      pthread_atfork(&ForkRegistry::prepare, &ForkRegistry::parent, &ForkRegistry::child);
      return r;
    }();
    return *registry;
  }

  static void prepare() {
    ForkRegistry& r = get();
    r.mu.lock();
    for (ForkGuarded* g = r.head; g; g = g->next_) g->lock_for_fork();
  }
  static void parent() {
    ForkRegistry& r = get();
    for (ForkGuarded* g = r.head; g; g = g->next_) g->unlock_in_parent();
    r.mu.unlock();
  }
  static void child() {
    g_epoch.fetch_add(1);
    ForkRegistry& r = get();
    for (ForkGuarded* g = r.head; g; g = g->next_) g->reset_in_child();
    new (&r.mu) std::mutex();
  }
};

std::uint64_t fork_epoch() {
  // Registering the handlers early enough: the first object that cares asks for the
  // epoch before any fork it could be inherited through.
  static const bool installed = (ForkRegistry::get(), true);
  (void)installed;
  return g_epoch.load(std::memory_order_acquire);
}

ForkGuarded::ForkGuarded() {
  ForkRegistry& r = ForkRegistry::get();
  std::lock_guard lock(r.mu);
  next_ = r.head;
  if (r.head) r.head->prev_ = this;
  r.head = this;
}

ForkGuarded::~ForkGuarded() {
  ForkRegistry& r = ForkRegistry::get();
  std::lock_guard lock(r.mu);
  (prev_ ? prev_->next_ : r.head) = next_;
  if (next_) next_->prev_ = prev_;
}

}  // namespace vorn
