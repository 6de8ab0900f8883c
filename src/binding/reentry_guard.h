#ifndef VORN_BINDING_REENTRY_GUARD_H_
#define VORN_BINDING_REENTRY_GUARD_H_

#include "binding/py_ref.h"

#include "binding/module_state.h"
#include "core/reentry.h"
#include "engine/fifo_mutex.h"

namespace vorn::py {

// Whether Python code that calls into a handle runs inside an effect of a call in
// progress: such a call must not wait for a lock that the call around it holds, or it
// waits for itself forever. Two forms answer the same question:
//
//  - the thread form, for synchronous effects: `IN_EFFECT` (core/reentry.h), true on the
//    thread while the binding calls a synchronous effect; and a handle lock (the clock box
//    or a flow slot) held by the calling thread itself, which a running call's code can
//    reach on its own thread in other ways too (a logging handler, say:
//    CoreHandle::nested_on_this_thread);
//  - the context form, for asynchronous effects: the context variable of the embedded
//    guard module, set inside the task that runs an effect and copied by asyncio into
//    every task the effect creates, so that other tasks on the same loop stay unmarked.
//
// All functions require the interpreter lock.

// True inside a task running a guarded asynchronous effect: the guard module's
// `_vorn_in_effect()`, read as a bool. False until this module has fetched the guard (no
// asynchronous call has been made yet), and when the call raises or answers something
// else.
bool in_async_effect(const ModuleState& st);

// Either form: the caller is inside an effect.
inline bool inside_effect(const ModuleState& st) {
  return core::in_effect_on_this_thread() || in_async_effect(st);
}

// Waiting for `lock` would wait for the caller's own call: this thread holds it, or an
// asynchronous call holds it while the caller is inside an asynchronous effect (whose
// call cannot finish while the loop's thread waits).
bool waiting_would_deadlock(const ModuleState& st, const FifoMutex& lock);

// Makes sure the module state holds the functions of the embedded module
// "_vorn_async_guard" (`guarded`: _vorn_guarded(coro), a coroutine awaiting coro with the
// flag set; `in_effect`: _vorn_in_effect()). The guard module is created on first use and
// stays in sys.modules for the rest of the process; a second module object of ours finds
// it there, so both read the same context variable. False, with the internal-fault
// exception "embedding the reentrancy-guard module failed" set, when it cannot be
// created.
bool load_guard_module(ModuleState& st);

// `_vorn_guarded(awaitable)`: a new reference, or null with a Python exception set.
// Requires load_guard_module.
Ref guarded_awaitable(const ModuleState& st, PyObject* awaitable);

}  // namespace vorn::py

#endif  // VORN_BINDING_REENTRY_GUARD_H_
