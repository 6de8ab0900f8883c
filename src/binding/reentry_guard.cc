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

thread_local bool t_in_effect = false;

// Created once and kept for the process; guarded by the interpreter lock.
GuardModule g_guard{nullptr, nullptr};

bool create_guard_module() {
  Ref code = Ref::steal(Py_CompileString(kGuardSource, "_vorn_async_guard.py", Py_file_input));
  Ref module = code ? Ref::steal(PyImport_ExecCodeModuleEx("_vorn_async_guard", code.get(),
                                                           "_vorn_async_guard.py"))
                    : Ref();
  Ref guarded = module ? Ref::steal(PyObject_GetAttrString(module.get(), "_vorn_guarded")) : Ref();
  Ref in_effect =
      guarded ? Ref::steal(PyObject_GetAttrString(module.get(), "_vorn_in_effect")) : Ref();
  if (!in_effect) return false;
  g_guard.guarded = guarded.release();
  g_guard.in_effect = in_effect.release();
  return true;
}

}  // namespace

bool in_sync_effect() {
  return t_in_effect;
}

SyncEffectScope::SyncEffectScope() : saved_(t_in_effect) {
  t_in_effect = true;
}

SyncEffectScope::~SyncEffectScope() {
  t_in_effect = saved_;
}

bool in_async_effect() {
  if (!g_guard.in_effect) return false;
  Ref flag = Ref::steal(PyObject_CallNoArgs(g_guard.in_effect));
  if (!flag) {
    PyErr_Clear();
    return false;
  }
  return flag.get() == Py_True;
}

bool waiting_would_deadlock(const FifoMutex& lock) {
  return lock.held_by_this_thread() || (lock.held_asynchronously() && in_async_effect());
}

const GuardModule* guard_module() {
  if (g_guard.guarded) return &g_guard;
  if (create_guard_module()) return &g_guard;
  PyErr_Clear();
  raise(InternalFault{"embedding the reentrancy-guard module failed"});
  return nullptr;
}

Ref guarded_awaitable(PyObject* awaitable) {
  return Ref::steal(PyObject_CallOneArg(g_guard.guarded, awaitable));
}

}  // namespace vorn::py
