#ifndef VORN_CORE_REENTRY_H_
#define VORN_CORE_REENTRY_H_

#include <optional>
#include <string>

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

// The recorded idempotency key of the flow step whose synchronous effect runs on this
// thread: null outside one; otherwise the key, or none when the step has none.
const std::optional<std::string>* step_idempotency_key_on_this_thread();

// Makes `key` the step idempotency key of this thread for its lifetime.
class StepKeyScope {
 public:
  explicit StepKeyScope(const std::optional<std::string>* key);
  ~StepKeyScope();
  StepKeyScope(const StepKeyScope&) = delete;
  StepKeyScope& operator=(const StepKeyScope&) = delete;

 private:
  const std::optional<std::string>* const saved_;
};

}  // namespace vorn::core

#endif  // VORN_CORE_REENTRY_H_
