#include "binding/reentry_guard.h"

#include "api/vorn_error.h"
#include "binding/errors.h"

namespace vorn::py {

namespace {

constexpr const char* kGuardSource =
    "import contextvars\n"
    "\n"
    "_vorn_ctxvar = contextvars.ContextVar(\"_vorn_in_effect\", default=False)\n"
    "\n"
    "\n"
    "async def _vorn_guarded(coro):\n"
    "    token = _vorn_ctxvar.set(True)\n"
    "    try:\n"
    "        return await coro\n"
    "    finally:\n"
    "        _vorn_ctxvar.reset(token)\n"
    "\n"
    "\n"
    "def _vorn_in_effect():\n"
    "    return _vorn_ctxvar.get()\n";

constexpr const char* kGuardName = "_vorn_async_guard";

// The guard module from sys.modules, or compiled from its source and executed (which
// enters it there). A new reference, or null with an exception set.
Ref guard_module() {
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* existing = PyDict_GetItemString(modules, kGuardName);
  if (existing) return Ref::borrow(existing);
  Ref code = Ref::steal(Py_CompileString(kGuardSource, "_vorn_async_guard.py", Py_file_input));
  return code
             ? Ref::steal(PyImport_ExecCodeModuleEx(kGuardName, code.get(), "_vorn_async_guard.py"))
             : Ref();
}

}  // namespace

bool in_async_effect(const ModuleState& st) {
  if (!st.in_effect) return false;
  Ref flag = Ref::steal(PyObject_CallNoArgs(st.in_effect));
  if (!flag) {
    PyErr_Clear();
    return false;
  }
  return flag.get() == Py_True;
}

bool waiting_would_deadlock(const ModuleState& st, const FifoMutex& lock) {
  return lock.held_by_this_thread() || (lock.held_asynchronously() && in_async_effect(st));
}

bool load_guard_module(ModuleState& st) {
  if (st.guarded) return true;
  Ref module = guard_module();
  Ref guarded = module ? Ref::steal(PyObject_GetAttrString(module.get(), "_vorn_guarded")) : Ref();
  Ref in_effect =
      guarded ? Ref::steal(PyObject_GetAttrString(module.get(), "_vorn_in_effect")) : Ref();
  if (!in_effect) {
    PyErr_Clear();
    raise(st, InternalFault{"embedding the reentrancy-guard module failed"});
    return false;
  }
  st.guarded = guarded.release();
  st.in_effect = in_effect.release();
  return true;
}

Ref guarded_awaitable(const ModuleState& st, PyObject* awaitable) {
  return Ref::steal(PyObject_CallOneArg(st.guarded, awaitable));
}

}  // namespace vorn::py
