#ifndef VORN_BINDING_CALL_WRAPPER_H_
#define VORN_BINDING_CALL_WRAPPER_H_

#include "binding/py_ref.h"

#include "binding/module_state.h"

namespace vorn::py {

// `vorn_core.CallWrapper` (not a module attribute): the callable the package makes of a
// decorated function. It keeps the function's plan (core/call_site.h) and
// runs a call through the handle's `execute` path with the function itself as the
// effect, reading the outcome without converting it unless the call failed. The cases it
// does not take (a flow, telemetry, a cache, keyword arguments, a signature to bind) go
// to the package's own wrapper, `fallback`. It binds like a function (a decorated method
// gets its `self`) and has a `__dict__` for the function's metadata.
PyTypeObject* create_call_wrapper_type(PyObject* module);

// VornCore.call_wrapper(fn, fallback, planner, new_state, in_effect, flow, config, handle,
// op, idempotent, least, most), a static method:
// - `planner(handle)` returns (target, cached) for the policy in force on `handle`;
// - `new_state()` the package's state of one call (stop, given_up, failed(exc),
//   interrupted(exc), value, has_value, result(outcome));
// - `in_effect` and `flow` the package's context variables;
// - `config` its configuration module, whose `_default` (an object with `core`, or
//   None), `telemetry` (None when off) and `epoch` (an int) are read on each call;
// - `handle` the handle to use, or None for the default one;
// - `op`, `idempotent`: the request's; `least`..`most` positional arguments fit;
// - `asynchronous`: fn is an `async def`; a call returns an awaitable (the call's future on
//   the running loop, or what `fn` or `fallback` returned) that the package awaits in an
//   `async def` of its own, which keeps the function a coroutine function.
PyObject* handle_call_wrapper(PyObject* cls, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);

}  // namespace vorn::py

#endif  // VORN_BINDING_CALL_WRAPPER_H_
