#ifndef VORN_BINDING_HANDLE_H_
#define VORN_BINDING_HANDLE_H_

#include "binding/py_ref.h"

#include <memory>
#include <mutex>
#include <optional>

#include "binding/module_state.h"
#include "engine/current_thread_runtime.h"
#include "engine/engine.h"
#include "engine/fifo_mutex.h"
#include "flow/flow_handle.h"

namespace vorn::py {

// The open flow of a handle, behind a first-come-first-served mutex for which threads
// (`execute` and the flow members) and asynchronous calls wait in one queue, so calls are
// admitted, and journaled, in the order they asked. Shared so that pending asynchronous
// work can keep it alive.
struct FlowSlot {
  FifoMutex mu;
  std::unique_ptr<flow::FlowHandle> flow;  // guarded by mu
};

// A handle's private runtime behind its lock. On a paused handle (one virtual clock)
// synchronous paths that drive the runtime (execute, report, advance_clock, enter_flow)
// take `mu` with the interpreter lock released; the runtime runs one call at a time on the
// thread that drives it, so a thread that holds `mu` and is inside an effect may use `rt`
// directly without locking again. A real clock holds no state: its users need no lock, and
// each synchronous call drives a runtime of its own.
struct RuntimeBox {
  explicit RuntimeBox(bool paused) : rt(paused) {}
  FifoMutex mu;
  CurrentThreadRuntime rt;  // guarded by mu
};

// The instance layout of `VornCore`. Members are constructed in place after tp_alloc and
// destroyed in tp_dealloc.
struct HandleObject {
  PyObject_HEAD std::shared_ptr<Engine> engine;
  std::unique_ptr<RuntimeBox> runtime;
  std::shared_ptr<FlowSlot> active_flow;
  bool paused;
  // The fork epoch `runtime` and `active_flow` belong to (see adopt_handle).
  std::uint64_t epoch;
};

// Creates the `VornCore` class of `module` (a new reference, or null with an exception
// set).
PyTypeObject* create_handle_type(PyObject* module);

// The handle of `self`, made usable in this process first. A handle inherited by a child
// of fork() has no open flow there: the flow belongs to the parent, which keeps it (its
// lease, its heartbeat thread). The child gets an empty flow slot and a runtime of its
// own; the inherited ones, whose locks other threads of the parent may have held at the
// fork, are left untouched. Requires the interpreter lock.
HandleObject* adopt_handle(PyObject* self);

// Runs `fn(rt)` on the handle's runtime, under its lock when the clock is virtual, waiting
// for the lock with the interpreter lock released. A thread that already holds it (it is inside a
// synchronous effect of this handle's running call) uses the runtime directly instead of waiting
// for itself forever.
template <class Fn>
decltype(auto) with_runtime(RuntimeBox& box, Fn&& fn) {
  if (!box.rt.paused() || box.mu.held_by_this_thread()) return fn(box.rt);
  GilRelease nogil;
  std::lock_guard lock(box.mu);
  return fn(box.rt);
}

// Method implementations, one group per file.
PyObject* handle_configure(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);
PyObject* handle_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames);
PyObject* handle_execute_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);
PyObject* handle_report(PyObject* self, PyObject* unused);
PyObject* handle_flush_events(PyObject* self, PyObject* unused);
PyObject* handle_advance_clock(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);
PyObject* handle_layer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* handle_resolve_target(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);
PyObject* handle_known_llm_hosts(PyObject* unused_self, PyObject* unused);
PyObject* handle_persistent(PyObject* self, void* unused);
PyObject* handle_enter_flow(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);
PyObject* handle_exit_flow(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);
PyObject* handle_journal_time(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);
PyObject* handle_journal_random(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);
PyObject* handle_recorded_idempotency_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames);
PyObject* handle_steps_for_flow(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);
PyObject* handle_flows_by_entrypoint(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames);

}  // namespace vorn::py

#endif  // VORN_BINDING_HANDLE_H_
