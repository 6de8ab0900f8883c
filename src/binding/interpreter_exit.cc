#include "binding/interpreter_exit.h"

#include <atomic>
#include <memory>

#include "binding/loop_bridge.h"
#include "binding/py_ref.h"
#include "engine/shared_runtime.h"

namespace vorn::py {

namespace {

std::atomic<bool> g_exiting{false};
bool g_installed = false;  // guarded by the interpreter lock

PyObject* on_exit(PyObject*, PyObject*) {
  g_exiting.store(true);
  std::shared_ptr<SharedRuntime> stopped;
  {
    GilRelease nogil;
    stopped = SharedRuntime::shutdown();
  }
  // With the lock held again: queued work owns Python references.
  LoopBridge::abandon_all();
  stopped.reset();
  Py_RETURN_NONE;
}

PyMethodDef kOnExit = {"_vorn_on_exit", on_exit, METH_NOARGS, nullptr};

}  // namespace

bool interpreter_exiting() {
  return g_exiting.load(std::memory_order_relaxed);
}

void install_exit_hook() {
  if (g_installed) return;
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  Ref hook = Ref::steal(PyCFunction_New(&kOnExit, nullptr));
  Ref registered = atexit && hook
                       ? Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()))
                       : Ref();
  if (!registered) {
    PyErr_Clear();
    return;
  }
  g_installed = true;
}

}  // namespace vorn::py
