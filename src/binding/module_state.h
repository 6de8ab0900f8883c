#ifndef VORN_BINDING_MODULE_STATE_H_
#define VORN_BINDING_MODULE_STATE_H_

#include "binding/py_ref.h"
#include "binding/py_strings.h"

namespace vorn::py {

// What one `vorn_core` module object owns: the Python objects of the interpreter that
// imported it, created when the module is executed and released with the module. A
// second module object made from the same file (another import after the first was
// dropped from sys.modules) gets its own. Every binding entry point finds the state
// through the type it was called on; work that outlives the call (an asynchronous call)
// keeps the type, and so the module, alive.
//
// Process-wide on purpose, elsewhere: the log sink and its loggers (log_sink.h), the exit
// hook (interpreter_exit.h) and the event-loop bridges (loop_bridge.h), which the core's
// own threads reach without holding any module; and the per-thread IN_EFFECT flag
// (core/reentry.h). The core's threads enter Python through the PyGILState API, which
// only knows the main interpreter: the module declares that it cannot be loaded in a
// subinterpreter.
//
// Written while the module is executed and read afterwards, all under the interpreter
// lock; the lazily made member (`get_running_loop`) is filled on first use, under the same
// lock.
struct ModuleState {
  PyTypeObject* handle_type;        // vorn_core.VornCore
  PyTypeObject* flow_type;          // vorn_core.Flow (made by open_flow; not a module attribute)
  PyTypeObject* call_wrapper_type;  // vorn_core.CallWrapper (not a module attribute)
  PyTypeObject* callback_type;      // vorn_core._Callback, for asyncio's done-callbacks
  PyObject* error_type;             // vorn_core.VornCoreError
  PyObject* fault_type;             // vorn_core.VornCoreInternalError (not a module attribute)
  PyObject* get_running_loop;       // asyncio.get_running_loop
  PyObject* in_effect_var;          // _vorn_async_guard._vorn_ctxvar
  PyObject* in_effect;              // _vorn_async_guard._vorn_in_effect
  PyObject* await_awaitable;        // _vorn_async_guard._vorn_await
  // The context variable "vorn_step_idempotency_key": in the context of a flow step's
  // effect, the idempotency key recorded for that step (None for none; reentry_guard.h).
  PyObject* idempotency_key_var;
  Strings strings;
};

// The state of a module object of ours.
inline ModuleState& module_state(PyObject* module) {
  return *static_cast<ModuleState*>(PyModule_GetState(module));
}

// The state of the module that created `type`, one of the module's own heap types.
inline ModuleState& type_state(PyTypeObject* type) {
  return *static_cast<ModuleState*>(PyType_GetModuleState(type));
}

// The state behind a `VornCore` instance: the class is final, so an instance's type is
// always the module's own class.
inline ModuleState& handle_state(PyObject* self) {
  return type_state(Py_TYPE(self));
}

}  // namespace vorn::py

#endif  // VORN_BINDING_MODULE_STATE_H_
