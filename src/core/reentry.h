#ifndef VORN_CORE_REENTRY_H_
#define VORN_CORE_REENTRY_H_

namespace vorn::core {

// The thread form of re-entry: `IN_EFFECT`, true on a thread while a bridge runs a
// synchronous effect of a call there. A call made on that thread (from inside the effect,
// on this handle or another) passes through as one direct attempt: waiting for a lock the
// surrounding call holds would never end, and its own layers and journal belong to the
// outer call. (The asynchronous form, a context variable of the caller's event loop, is
// the Python binding's.)

// True exactly while this thread runs a synchronous effect.
bool in_effect_on_this_thread();

// Marks this thread as inside a synchronous effect for its lifetime.
class InEffectScope {
 public:
  InEffectScope();
  ~InEffectScope();
  InEffectScope(const InEffectScope&) = delete;
  InEffectScope& operator=(const InEffectScope&) = delete;

 private:
  const bool saved_;
};

}  // namespace vorn::core

#endif  // VORN_CORE_REENTRY_H_
