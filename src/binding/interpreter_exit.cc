#include "binding/interpreter_exit.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "binding/loop_bridge.h"
#include "runtime/worker_pool.h"

namespace vorn::py {

namespace {

std::atomic<bool> g_exiting{false};
std::atomic<std::thread::id> g_exiting_thread;
// Threads between their check of g_exiting and holding the lock, and GilIfAlive scopes
// still open. The exit hook waits for both with the lock released, so that none is left
// waiting for it, or inside Python, when finalization begins.
std::atomic<int> g_entering{0};
std::atomic<int> g_in_python{0};
bool g_installed = false;                     // guarded by the interpreter lock
std::atomic<unsigned long> g_main_thread{0};  // Python's ident of its main thread

constexpr auto kEnteringWait = std::chrono::seconds(2);

// A child of fork() has only the forking thread: counts of the others start again.
void reset_in_child() {
  g_entering.store(0);
  g_in_python.store(0);
}

const bool g_reset_registered = [] {
  pthread_atfork(nullptr, nullptr, &reset_in_child);
  return true;
}();

bool may_take_lock() {
  return !g_exiting.load() || g_exiting_thread.load() == std::this_thread::get_id();
}

[[noreturn]] void park_forever() {
  for (;;) pause();
}

PyObject* on_exit(PyObject*, PyObject*) {
  g_exiting_thread.store(std::this_thread::get_id());
  g_exiting.store(true);
  std::shared_ptr<WorkerPool> stopped;
  {
    GilRelease nogil;
    const auto deadline = std::chrono::steady_clock::now() + kEnteringWait;
    while ((g_entering.load() > 0 || g_in_python.load() > 0) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stopped = WorkerPool::shutdown();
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

void restore_thread(PyThreadState* state) {
  g_entering.fetch_add(1);
  if (!may_take_lock()) {
    g_entering.fetch_sub(1);
    park_forever();
  }
  PyEval_RestoreThread(state);
  g_entering.fetch_sub(1);
}

GilIfAlive::GilIfAlive() : held_(false) {
  g_entering.fetch_add(1);
  if (may_take_lock() && Py_IsInitialized()) {
    g_in_python.fetch_add(1);
    state_ = PyGILState_Ensure();
    held_ = true;
  }
  g_entering.fetch_sub(1);
}

GilIfAlive::~GilIfAlive() {
  if (!held_) return;
  // Not held any more when the interpreter ended the thread inside the scope.
  if (PyGILState_Check()) PyGILState_Release(state_);
  g_in_python.fetch_sub(1);
}

bool on_main_thread() {
  return PyThread_get_thread_ident() == g_main_thread.load(std::memory_order_relaxed);
}

void install_exit_hook() {
  if (g_installed) return;
  Ref threading = Ref::steal(PyImport_ImportModule("threading"));
  Ref main =
      threading ? Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : Ref();
  Ref ident = main ? Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : Ref();
  if (ident && PyLong_Check(ident.get())) g_main_thread.store(PyLong_AsUnsignedLong(ident.get()));
  PyErr_Clear();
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
