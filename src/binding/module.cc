#include "binding/call_wrapper.h"
#include "binding/errors.h"
#include "binding/handle.h"
#include "binding/interpreter_exit.h"
#include "binding/log_sink.h"
#include "binding/module_state.h"
#include "binding/py_callback.h"
#include "binding/py_compat.h"
#include "binding/py_strings.h"
#include "binding/reentry_guard.h"

namespace vorn::py {

namespace {

int exec_module(PyObject* module) {
  // The core's own threads (a flow's heartbeat, the event writer, the asynchronous
  // runtime) enter Python through the PyGILState API, which reaches the main interpreter
  // only, and the log sink is the process's: a module object in another interpreter could
  // neither be served nor outlive it. Refused everywhere, including the legacy
  // subinterpreters that the multiple-interpreters slot below does not cover.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError,
                    "vorn_core can only be imported in the main interpreter: its threads call "
                    "into Python through the main interpreter");
    return -1;
  }
  ModuleState& st = module_state(module);
  if (!init_strings(&st.strings)) return -1;
  install_log_sink();
  install_exit_hook();
  st.call_wrapper_type = create_call_wrapper_type(module);
  if (!st.call_wrapper_type) return -1;
  st.callback_type = create_callback_type(module);
  if (!st.callback_type) return -1;
  st.handle_type = create_handle_type(module);
  if (!st.handle_type || PyModule_AddType(module, st.handle_type) < 0) return -1;
  st.flow_type = create_flow_type(module);
  if (!st.flow_type) return -1;
  st.error_type = create_error_type();
  if (!st.error_type || add_module_object(module, "VornCoreError", st.error_type) < 0) return -1;
  st.fault_type = create_fault_type();
  if (!st.fault_type) return -1;
  st.idempotency_key_var = PyContextVar_New("vorn_step_idempotency_key", Py_None);
  if (!st.idempotency_key_var) return -1;
  // The guard module is in sys.modules from the import on: the vorn package marks the
  // code it runs as an effect in the guard's context variable, the one the core reads.
  if (!load_guard_module(st)) return -1;
  return 0;
}

// The types refer back to the module (their defining module), so the collector must see
// the state's references to break that cycle.
int traverse_module(PyObject* module, visitproc visit, void* arg) {
  ModuleState& st = module_state(module);
  Py_VISIT(st.handle_type);
  Py_VISIT(st.flow_type);
  Py_VISIT(st.callback_type);
  Py_VISIT(st.call_wrapper_type);
  Py_VISIT(st.error_type);
  Py_VISIT(st.fault_type);
  Py_VISIT(st.get_running_loop);
  Py_VISIT(st.in_effect_var);
  Py_VISIT(st.in_effect);
  Py_VISIT(st.await_awaitable);
  Py_VISIT(st.idempotency_key_var);
  return 0;
}

int clear_module(PyObject* module) {
  ModuleState& st = module_state(module);
  Py_CLEAR(st.handle_type);
  Py_CLEAR(st.flow_type);
  Py_CLEAR(st.callback_type);
  Py_CLEAR(st.call_wrapper_type);
  Py_CLEAR(st.error_type);
  Py_CLEAR(st.fault_type);
  Py_CLEAR(st.get_running_loop);
  Py_CLEAR(st.in_effect_var);
  Py_CLEAR(st.in_effect);
  Py_CLEAR(st.await_awaitable);
  Py_CLEAR(st.idempotency_key_var);
  clear_strings(&st.strings);
  return 0;
}

void free_module(void* module) {
  clear_module(static_cast<PyObject*>(module));
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    // The core's threads enter Python through the PyGILState API, which knows only the
    // main interpreter.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "vorn_core",  "The `vorn_core` extension module.",
    sizeof(ModuleState),   nullptr,      kSlots,
    traverse_module,       clear_module, free_module,
};

}  // namespace
}  // namespace vorn::py

PyMODINIT_FUNC PyInit_vorn_core() {
  return PyModuleDef_Init(&vorn::py::kModule);
}
