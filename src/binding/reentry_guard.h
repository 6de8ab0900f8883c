#ifndef VORN_BINDING_REENTRY_GUARD_H_
#define VORN_BINDING_REENTRY_GUARD_H_

#include "binding/py_ref.h"

#include "engine/fifo_mutex.h"

namespace vorn::py {

// Whether Python code that calls into a handle runs inside an effect of a call in
// progress: such a call must not wait for a lock that the call around it holds, or it
// waits for itself forever. Two forms answer the same question:
//
//  - the thread form, for synchronous effects: `IN_EFFECT`, true on the thread while the
//    binding calls a synchronous effect; and a handle lock (`runtime` or the flow slot)
//    held by the calling thread itself, which a running call's code can reach on its own
//    thread in other ways too (a logging handler, say);
//  - the context form, for asynchronous effects: the context variable of the embedded
//    guard module, set inside the task that runs an effect and copied by asyncio into
//    every task the effect creates, so that other tasks on the same loop stay unmarked.
//
// All functions require the interpreter lock.

// True exactly while this thread is inside a synchronous effect called by the binding.
bool in_sync_effect();

// Marks this thread as inside a synchronous effect for its lifetime.
class SyncEffectScope {
 public:
  SyncEffectScope();
  ~SyncEffectScope();
  SyncEffectScope(const SyncEffectScope&) = delete;
  SyncEffectScope& operator=(const SyncEffectScope&) = delete;

 private:
  const bool saved_;
};

// True inside a task running a guarded asynchronous effect: the guard module's
// `_vorn_in_effect()`, read as a bool. False until the module exists (no asynchronous
// effect has run yet), and when the call raises or answers something else.
bool in_async_effect();

// Either form: the caller is inside an effect.
inline bool inside_effect() {
  return in_sync_effect() || in_async_effect();
}

// Waiting for `lock` would wait for the caller's own call: this thread holds it, or an
// asynchronous call holds it while the caller is inside an asynchronous effect (whose
// call cannot finish while the loop's thread waits).
bool waiting_would_deadlock(const FifoMutex& lock);

// The embedded module "_vorn_async_guard", created on first use and kept for the rest of
// the process. Null, with the internal-fault exception "embedding the reentrancy-guard
// module failed" set, when it cannot be created.
struct GuardModule {
  PyObject* guarded;    // _vorn_guarded(coro): a coroutine awaiting coro with the flag set
  PyObject* in_effect;  // _vorn_in_effect()
};
const GuardModule* guard_module();

// `_vorn_guarded(awaitable)`: a new reference, or null with a Python exception set.
Ref guarded_awaitable(PyObject* awaitable);

}  // namespace vorn::py

#endif  // VORN_BINDING_REENTRY_GUARD_H_
