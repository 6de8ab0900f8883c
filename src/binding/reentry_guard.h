#ifndef VORN_BINDING_REENTRY_GUARD_H_
#define VORN_BINDING_REENTRY_GUARD_H_

#include "binding/py_ref.h"

#include <optional>
#include <string>
#include <string_view>

#include "api/vorn_error.h"
#include "binding/module_state.h"
#include "core/flow_slot.h"
#include "core/reentry.h"
#include "runtime/effect.h"
#include "runtime/fifo_mutex.h"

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

// True inside a task running a guarded asynchronous effect: what the guard module's
// `_vorn_in_effect()` answers, read from its context variable (the module fetches the
// guard when it is imported). False when the variable holds anything but True.
bool in_async_effect(const ModuleState& st);

// Either form: the caller is inside an effect.
inline bool inside_effect(const ModuleState& st) {
  return core::in_effect_on_this_thread() || in_async_effect(st);
}

// Waiting for `lock` would wait for the caller's own call: this thread holds it, or an
// asynchronous call holds it while the caller is inside an asynchronous effect (whose
// call cannot finish while the loop's thread waits).
bool waiting_would_deadlock(const ModuleState& st, const FifoMutex& lock);

// Whether the caller runs inside a step of `slot` (its effect, synchronous or
// asynchronous, or a logging handler the call reached): waiting for the slot, or closing
// the flow, would then wait for, or pull the flow out from under, that step.
bool inside_step_of(const ModuleState& st, const core::FlowSlot& slot);

// Waiting for `slot` on this thread could stall the event loop a step of its flow needs:
// a flow is open there, an asynchronous call holds it (its effect runs on an event loop),
// and this thread is running an event loop, whose thread must never
// wait for a step it may itself have to run.
bool waiting_would_stall_a_loop(const core::FlowSlot& slot);
// The same for closing the flow, which also waits for its steps in flight: true as well
// while an asynchronous step of it is in flight.
bool closing_would_stall_a_loop(const core::FlowSlot& slot);

// "VORN-E040": `member` was called where waiting_would_stall_a_loop; `instead` names the
// asynchronous way to do it.
VornError stalled_loop_error(std::string_view member, std::string_view instead);

// The recorded idempotency key of the flow step whose effect runs in the current context:
// what the binding's effect set in its module's `idempotency_key_var` from its attempt context,
// for the effect's own context and every thread or task that carries a copy of it. A new
// `str`, or None (outside a flow step, or for a step without a key); null with an
// exception set on failure.
PyObject* current_step_idempotency_key(const ModuleState& st);

// Sets `idempotency_key_var` to the idempotency key of `step` (None for none) in the current
// context: an asynchronous call's own copy of its caller's context, entered, from which its
// effect's task is created. False with a Python exception set.
bool mark_context_in_step(const ModuleState& st, const StepIdentity& step);

// For the effect of a synchronous flow step: marks the current context as inside an effect
// (the guard's context variable) and as running that step (`idempotency_key_var`: its recorded
// key) for the scope's life, as the asynchronous path marks an effect's task. Code the
// effect runs on another thread in a copy of this context (contextvars.copy_context().run,
// asyncio.to_thread) is then recognised as nested, and its calls pass through instead of
// waiting for the slot the step holds. A thread that does not carry the context (a bare
// ThreadPoolExecutor.submit) is not recognised. Without the guard module (it cannot be
// made) only the key is set. Construct and destroy with the interpreter lock held.
class SyncStepContextScope {
 public:
  SyncStepContextScope(ModuleState& st, const StepIdentity& step);
  ~SyncStepContextScope();
  SyncStepContextScope(const SyncStepContextScope&) = delete;
  SyncStepContextScope& operator=(const SyncStepContextScope&) = delete;

  // The interpreter is ending this thread inside the scope: the lock is gone, and the
  // scope leaves the context (and its tokens) as they are.
  void disown();

 private:
  PyObject* guard_var_ = nullptr;  // borrowed: kept for the life of the process
  PyObject* key_var_;              // borrowed: the module's, alive while its call runs
  Ref guard_token_;
  Ref key_token_;
};

// Makes sure the module state holds the functions of the embedded module
// "_vorn_async_guard" (`in_effect_var`: its context variable `_vorn_ctxvar`, the flag;
// `in_effect`: _vorn_in_effect(); `await_awaitable`: _vorn_await(aw), a coroutine that
// awaits any awaitable). The guard module is created when the module is imported and
// stays in sys.modules for the rest of the process; a second module object of ours finds
// it there, so both read the same context variable. False, with the internal-fault
// exception "embedding the reentrancy-guard module failed" set, when it cannot be
// created.
bool load_guard_module(ModuleState& st);

// Sets the in-effect flag in the current context: an asynchronous call's own copy of its
// caller's context, entered, in which only its effect runs and from which its effect's
// task is created (asyncio copies it into that task and every task the effect creates).
// False with a Python exception set. Requires load_guard_module.
bool mark_context_in_effect(const ModuleState& st);

}  // namespace vorn::py

#endif  // VORN_BINDING_REENTRY_GUARD_H_
