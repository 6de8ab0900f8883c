#ifndef VORN_BINDING_INTERPRETER_EXIT_H_
#define VORN_BINDING_INTERPRETER_EXIT_H_

#include "binding/py_ref.h"

namespace vorn::py {

// The interpreter's exit, as the core's threads see it.
//
// A thread that waits for the interpreter lock once finalization has begun is ended by the
// interpreter in the middle of its frames (a forced unwinding that C++ destructors and
// coroutine frames survive badly). So once the exit is under way, no thread of the core,
// and no caller's thread returning from the core, takes the lock again, except the thread
// that runs the exit itself (atexit handlers may still call the core):
//
//   state      event                                   to
//   running    the exit hook runs (atexit, before      exiting: threads about to take the
//              finalization begins)                    lock finish taking it; later ones park
//                                                      (restore_thread) or give up (ensure_gil)
//
// The exit hook, registered with `atexit` when the module is executed, also stops the
// shared asynchronous runtime (its threads joined with the lock released) and gives up the
// work still queued for event loops.
bool interpreter_exiting();

// Registers the exit hook with `atexit` (once) and notes the interpreter's main thread.
// Requires the interpreter lock.
void install_exit_hook();

// Whether the calling thread is the interpreter's main thread, the one that runs Python's
// signal handlers.
bool on_main_thread();

// PyEval_RestoreThread(state), unless the interpreter is exiting and this is not the
// thread that runs the exit: the thread then blocks here until the process ends.
void restore_thread(PyThreadState* state);

// The interpreter lock for a scope, from any thread (threads of the core, or foreign
// ones), when it can still be taken: once the interpreter is exiting it is not, and the
// caller gives its Python work up. The exit hook waits a little (with the lock released)
// for scopes already open, so that Python work under way on such a thread (a logging
// handler, say) finishes before finalization begins.
class GilIfAlive {
 public:
  GilIfAlive();
  ~GilIfAlive();
  GilIfAlive(const GilIfAlive&) = delete;
  GilIfAlive& operator=(const GilIfAlive&) = delete;
  explicit operator bool() const { return held_; }

 private:
  PyGILState_STATE state_;
  bool held_;
};

}  // namespace vorn::py

#endif  // VORN_BINDING_INTERPRETER_EXIT_H_
