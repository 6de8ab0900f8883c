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
    "async def _vorn_await(awaitable):\n"
    "    return await awaitable\n"
    "\n"
    "\n"
    "def _vorn_in_effect():\n"
    "    return _vorn_ctxvar.get()\n";

constexpr const char* kGuardName = "_vorn_async_guard";

// The guard module: the one in sys.modules, or a new one compiled and executed on its own
// and only then entered there. Executing may let other threads run (its import does), and
// one of them must never find a module that is still half made. A new reference, or null
// with an exception set.
Ref guard_module() {
  PyObject* modules = PyImport_GetModuleDict();
  if (PyObject* existing = PyDict_GetItemString(modules, kGuardName)) return Ref::borrow(existing);
  Ref code = Ref::steal(Py_CompileString(kGuardSource, "_vorn_async_guard.py", Py_file_input));
  Ref module = code ? Ref::steal(PyModule_New(kGuardName)) : Ref();
  if (!module) return Ref();
  PyObject* globals = PyModule_GetDict(module.get());
  Ref file = Ref::steal(PyUnicode_FromString("_vorn_async_guard.py"));
  if (!file || PyDict_SetItemString(globals, "__file__", file.get()) < 0 ||
      PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) < 0) {
    return Ref();
  }
  Ref ran = Ref::steal(PyEval_EvalCode(code.get(), globals, globals));
  if (!ran) return Ref();
  // Whichever thread finished first publishes its module; the others use that one.
  Ref name = Ref::steal(PyUnicode_FromString(kGuardName));
  PyObject* published = name ? PyDict_SetDefault(modules, name.get(), module.get()) : nullptr;
  return published ? Ref::borrow(published) : Ref();
}

}  // namespace

bool in_async_effect(const ModuleState& st) {
  if (!st.in_effect_var) return false;
  // What _vorn_in_effect() answers, read from its variable without calling it.
  PyObject* flag = nullptr;
  if (PyContextVar_Get(st.in_effect_var, nullptr, &flag) < 0) {
    PyErr_Clear();
    return false;
  }
  const bool inside = flag == Py_True;
  Py_XDECREF(flag);
  return inside;
}

bool waiting_would_deadlock(const ModuleState& st, const FifoMutex& lock) {
  return lock.held_by_this_thread() || (lock.held_asynchronously() && in_async_effect(st));
}

bool inside_step_of(const ModuleState& st, const core::FlowSlot& slot) {
  return waiting_would_deadlock(st, slot.mu) || slot.engine_call_on_this_thread() ||
         (slot.async_steps_in_flight() > 0 && in_async_effect(st));
}

namespace {

bool on_a_running_loop() {
  Ref events = Ref::steal(PyImport_ImportModule("asyncio.events"));
  Ref loop =
      events ? Ref::steal(PyObject_CallMethod(events.get(), "_get_running_loop", nullptr)) : Ref();
  if (!loop) {
    PyErr_Clear();
    return false;
  }
  return loop.get() != Py_None;
}

}  // namespace

bool waiting_would_stall_a_loop(const core::FlowSlot& slot) {
  if (!slot.holds_flow() || !slot.mu.held_asynchronously()) return false;
  return on_a_running_loop();
}

bool closing_would_stall_a_loop(const core::FlowSlot& slot) {
  if (!slot.holds_flow() || (!slot.mu.held_asynchronously() && slot.async_steps_in_flight() == 0)) {
    return false;
  }
  return on_a_running_loop();
}

VornError stalled_loop_error(std::string_view member, std::string_view instead) {
  return VornError{ErrorCode::kOperationFailed,
                   std::string(member) +
                       " called on an event loop's thread while an asynchronous step of this "
                       "flow is in flight: waiting for it here would freeze the loop that step "
                       "needs. Use the asynchronous form: " +
                       std::string(instead)};
}

namespace {

// The step's idempotency key as Python sees it: a new `str` (undecodable bytes replaced),
// or None. Null with an exception set.
Ref step_key_text(const StepIdentity& step) {
  const std::optional<std::string>& key = step.idempotency_key;
  if (!key) return Ref::borrow(Py_None);
  return Ref::steal(
      PyUnicode_DecodeUTF8(key->data(), static_cast<Py_ssize_t>(key->size()), "replace"));
}

}  // namespace

PyObject* current_step_idempotency_key(const ModuleState& st) {
  PyObject* value = nullptr;
  if (PyContextVar_Get(st.idempotency_key_var, Py_None, &value) < 0) return nullptr;
  return value;
}

bool mark_context_in_step(const ModuleState& st, const StepIdentity& step) {
  Ref key = step_key_text(step);
  Ref token = key ? Ref::steal(PyContextVar_Set(st.idempotency_key_var, key.get())) : Ref();
  return static_cast<bool>(token);
}

bool load_guard_module(ModuleState& st) {
  if (st.in_effect_var) return true;
  Ref module = guard_module();
  Ref var = module ? Ref::steal(PyObject_GetAttrString(module.get(), "_vorn_ctxvar")) : Ref();
  Ref in_effect = var ? Ref::steal(PyObject_GetAttrString(module.get(), "_vorn_in_effect")) : Ref();
  Ref await_awaitable =
      in_effect ? Ref::steal(PyObject_GetAttrString(module.get(), "_vorn_await")) : Ref();
  if (!await_awaitable) {
    PyErr_Clear();
    raise(st, InternalFault{"embedding the reentrancy-guard module failed"});
    return false;
  }
  if (st.in_effect_var) return true;  // another thread got there while this one made its module
  st.in_effect_var = var.release();
  st.in_effect = in_effect.release();
  st.await_awaitable = await_awaitable.release();
  return true;
}

namespace {

// The guard module's `_vorn_ctxvar`. Borrowed, or null (nothing set) when it cannot be
// had.
PyObject* guard_context_var(ModuleState& st) {
  if (!load_guard_module(st)) {
    PyErr_Clear();
    return nullptr;
  }
  return st.in_effect_var;
}

}  // namespace

SyncStepContextScope::SyncStepContextScope(ModuleState& st, const StepIdentity& step)
    : key_var_(st.idempotency_key_var) {
  guard_var_ = guard_context_var(st);
  if (guard_var_) guard_token_ = Ref::steal(PyContextVar_Set(guard_var_, Py_True));
  Ref key = step_key_text(step);
  if (key) key_token_ = Ref::steal(PyContextVar_Set(key_var_, key.get()));
  if (!guard_token_ || !key_token_) PyErr_Clear();
}

void SyncStepContextScope::disown() {
  (void)guard_token_.release();
  (void)key_token_.release();
}

SyncStepContextScope::~SyncStepContextScope() {
  if (!guard_token_ && !key_token_) return;
  // The effect's own exception, if one is pending, outlives the resets.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (key_token_ && PyContextVar_Reset(key_var_, key_token_.get()) < 0) PyErr_Clear();
  if (guard_token_ && PyContextVar_Reset(guard_var_, guard_token_.get()) < 0) PyErr_Clear();
  PyErr_Restore(type, value, traceback);
}

bool mark_context_in_effect(const ModuleState& st) {
  Ref token = Ref::steal(PyContextVar_Set(st.in_effect_var, Py_True));
  return static_cast<bool>(token);
}

}  // namespace vorn::py
