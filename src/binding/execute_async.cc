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
  if (!st.get_running_loop) {
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return Ref();
    st.get_running_loop = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
    if (!st.get_running_loop) return Ref();
  }
  return Ref::steal(PyObject_CallNoArgs(st.get_running_loop));
}

}  // namespace

PyObject* handle_execute_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  ModuleState& st = handle_state(self);
  VORN_PY_GUARD_BEGIN
  constexpr const char* kFn = "execute_async";
  PyObject* a[3];
  if (!bind_args(kFn, args, nargs, kwnames, {"request", "effect", "idempotency_key"}, 2, a)) {
    return nullptr;
  }
  std::optional<std::string_view> key_view;
  if (!arg_opt_str(kFn, "idempotency_key", a[2], &key_view)) return nullptr;
  auto request = decode_request(st, a[0]);
  if (!request.ok()) return raise(st, request.error());
  if (!load_guard_module(st)) return nullptr;
  const bool nested = in_async_effect(st);
  Ref loop = running_loop(st);
  if (!loop) return nullptr;
  if (nested) return start_nested_async_call(st, a[1], loop.get());
  std::optional<std::string> idempotency_key;
  if (key_view) idempotency_key.emplace(*key_view);
  return start_async_call(st, adopt_handle(self), std::move(request).value(),
                          std::move(idempotency_key), a[1], loop.get());
  VORN_PY_GUARD_END(st)
}

}  // namespace vorn::py
