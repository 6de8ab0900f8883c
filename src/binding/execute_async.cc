/*
 * Starts calls and loop lookups that run against the running asyncio loop. `async_call` decodes
 * the request, makes sure the guard module is loaded and fetches the running loop. It then starts
 * either a nested call, when invoked from inside an async effect, or a full call through the core
 * with the request, slot and idempotency key. `handle_execute_async` binds the same arguments as
 * `execute` and uses the handle's active slot.
 */
#include "binding/args.h"
#include "binding/async_call.h"
#include "binding/errors.h"
#include "binding/handle.h"
#include "binding/records_py.h"
#include "binding/reentry_guard.h"

namespace vorn::py {

namespace {

// asyncio.get_running_loop(): a new reference, or null with the interpreter's own
// "no running event loop" error set.
Ref running_loop(ModuleState& st) {
  // `get_running_loop` is looked up once and cached in the module state, which owns that
  // reference. If the import or the lookup fails, the cache stays null, so the next call tries
  // again.
  if (!st.get_running_loop) {
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return Ref();
    st.get_running_loop = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
    if (!st.get_running_loop) return Ref();
  }
  return Ref::steal(PyObject_CallNoArgs(st.get_running_loop));
}

}  // namespace

PyObject* async_call(ModuleState& st, const std::shared_ptr<core::CoreHandle>& core,
                     const std::shared_ptr<core::FlowSlot>& slot, PyObject* request_obj,
                     PyObject* effect, std::optional<std::string> idempotency_key) {
  auto request = decode_request(st, request_obj);
  if (!request.ok()) return raise(st, request.error());
  if (!load_guard_module(st)) return nullptr;
  // The nested check comes before the loop is fetched, but both paths need a loop. Without a
  // running loop, asyncio's RuntimeError is raised before anything starts. A bad request is
  // rejected on both paths, since it is decoded first.
  const bool nested = in_async_effect(st);
  Ref loop = running_loop(st);
  if (!loop) return nullptr;
  if (nested) return start_nested_async_call(st, effect, loop.get());
  return start_async_call(st, core, slot, std::move(request).value(), std::move(idempotency_key),
                          effect, loop.get());
}

// Returns a new reference that the caller must take over, for example with `Ref::steal`. The
// result is null with the "no running event loop" error set.
PyObject* running_loop_or_null(ModuleState& st) {
  return running_loop(st).release();
}

PyObject* handle_execute_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  ModuleState& st = handle_state(self);
  VORN_PY_GUARD_BEGIN
  PyObject *request, *effect;
  std::optional<std::string> key;
  if (!bind_call_args("execute_async", args, nargs, kwnames, &request, &effect, &key)) {
    return nullptr;
  }
  const std::shared_ptr<core::CoreHandle>& core = core_of(self);
  return async_call(st, core, core->active_slot(), request, effect, std::move(key));
  VORN_PY_GUARD_END(st)
}

}  // namespace vorn::py
