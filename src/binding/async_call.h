#ifndef VORN_BINDING_ASYNC_CALL_H_
#define VORN_BINDING_ASYNC_CALL_H_

#include "binding/py_ref.h"

#include <optional>
#include <string>

#include "api/records.h"
#include "binding/handle.h"

namespace vorn::py {

// `execute_async` after its arguments are bound and its request decoded, on the caller's
// thread with the interpreter lock held, inside the caller's running event loop `loop`.
//
// The full path: the call runs on the shared runtime's threads (first the flow slot, in
// its queue; then the engine, or the open flow's next step), each attempt's coroutine
// runs as a task on `loop` in a copy of the caller's context, and the outcome dict is set
// on the returned future on the loop's thread. No thread is held while the call waits.
//
// Returns a new future of `loop`, or null with an exception set.
PyObject* start_async_call(ModuleState& st, HandleObject* h, Request request,
                           std::optional<std::string> idempotency_key, PyObject* effect,
                           PyObject* loop);

// The pass-through of a call made from inside an asynchronous effect: no lock, no flow,
// no engine layer; `effect(1)` runs once as a task on `loop` and its result becomes a
// one-attempt outcome ("t-nested"). Returns a new future of `loop`, or null with an
// exception set.
PyObject* start_nested_async_call(const ModuleState& st, PyObject* effect, PyObject* loop);

}  // namespace vorn::py

#endif  // VORN_BINDING_ASYNC_CALL_H_
