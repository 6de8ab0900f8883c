#ifndef VORN_API_PER_PROCESS_H_
#define VORN_API_PER_PROCESS_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "api/fork_guard.h"

namespace vorn {

// One object per process, for what must never cross a fork(): a database connection, a
// thread or a pool of them, a file a writer thread owns, an identity derived from the pid.
//
// The rule it keeps, written once here: a forked child never touches an inherited object.
// Not its connection (the parent still talks on it), not its threads (they do not exist in
// the child), not its locks (a parent thread may have held one at the fork). Reached in a
// child, the inherited object is left exactly as it is (deliberately never destroyed) and a
// fresh one is made for the child on first use.
//
//   state       event                          to
//   empty       get_or_make / try_get_or_make  ours (made in this process)
//   ours        fork                           inherited (in the child)
//   inherited   get_or_make / try_get_or_make  ours (a fresh one; the inherited one leaks)
//   ours        destruction                    destroyed
//   inherited   destruction                    left as it is
//
// Thread-safe: makers racing for an empty or inherited slot may each run `make`; one
// result is kept and the others are destroyed before the call returns. Objects are reached
// lock-free once made.
template <class T>
class PerProcess {
 public:
  PerProcess() = default;
  // Starts with `initial`, counted as made in this process.
  explicit PerProcess(std::unique_ptr<T> initial)
      : slot_(initial ? new Slot{fork_epoch(), std::move(initial)} : nullptr) {}
  ~PerProcess() {
    Slot* s = slot_.load(std::memory_order_acquire);
    if (s && s->epoch == fork_epoch()) delete s;
  }
  PerProcess(const PerProcess&) = delete;
  PerProcess& operator=(const PerProcess&) = delete;

  // This process's object, or null when none has been made here (none at all, or only an
  // inherited one).
  T* get() const {
    Slot* s = slot_.load(std::memory_order_acquire);
    return s && s->epoch == fork_epoch() ? s->object.get() : nullptr;
  }

  // Whether the slot holds an object made before a fork, in another process.
  bool holds_inherited() const {
    Slot* s = slot_.load(std::memory_order_acquire);
    return s && s->epoch != fork_epoch();
  }

  // This process's object, made by `make()` (a std::unique_ptr<T>, never null) when there
  // is none yet.
  template <class Make>
  T& get_or_make(Make&& make) {
    if (T* t = get()) return *t;
    return install(make());
  }

  // As get_or_make, for a fallible maker: `make()` returns a Result<std::unique_ptr<T>, E>
  // (api/result.h); its error is returned as is and leaves the slot unchanged.
  template <class R, class Make>
  R try_get_or_make(Make&& make) {
    if (T* t = get()) return t;
    auto made = make();
    if (!made.ok()) return std::move(made).error();
    return &install(std::move(made).value());
  }

  // Replaces this process's object with `fresh` (destroying the previous one when it was
  // made here, leaving an inherited one alone). Callers serialise replacement with every
  // use of the previous object.
  void reset(std::unique_ptr<T> fresh) {
    Slot* next = fresh ? new Slot{fork_epoch(), std::move(fresh)} : nullptr;
    Slot* prev = slot_.exchange(next, std::memory_order_acq_rel);
    if (prev && prev->epoch == fork_epoch()) delete prev;
  }

 private:
  struct Slot {
    std::uint64_t epoch;
    std::unique_ptr<T> object;
  };

  T& install(std::unique_ptr<T> fresh) {
    const std::uint64_t epoch = fork_epoch();
    auto* mine = new Slot{epoch, std::move(fresh)};
    Slot* seen = slot_.load(std::memory_order_acquire);
    while (!seen || seen->epoch != epoch) {
      if (slot_.compare_exchange_weak(seen, mine, std::memory_order_acq_rel)) {
        return *mine->object;
      }
    }
    delete mine;  // another thread of this process got there first
    return *seen->object;
  }

  std::atomic<Slot*> slot_{nullptr};
};

}  // namespace vorn

#endif  // VORN_API_PER_PROCESS_H_
