#ifndef VORN_BINDING_INTERRUPTIBLE_WAIT_H_
#define VORN_BINDING_INTERRUPTIBLE_WAIT_H_

#include "binding/py_ref.h"

#include <functional>

#include "binding/errors.h"
#include "binding/interpreter_exit.h"

namespace vorn::py {

// Releases the interpreter lock for a scope, like GilRelease, for a wait that Ctrl-C must
// be able to end. On the main thread (the one Python runs signal handlers on), `check()`
// is a function for the wait to call now and then: it takes the lock back for a moment,
// runs the pending signal handlers, and throws PythonExceptionSet when one raised
// (KeyboardInterrupt), which ends the wait; the exception is pending once the scope is
// left. Elsewhere `check()` is empty.
class InterruptibleGilRelease {
 public:
  InterruptibleGilRelease() : main_(on_main_thread()), state_(PyEval_SaveThread()) {}
  ~InterruptibleGilRelease() { restore_thread(state_); }
  InterruptibleGilRelease(const InterruptibleGilRelease&) = delete;
  InterruptibleGilRelease& operator=(const InterruptibleGilRelease&) = delete;

  std::function<void()> check() {
    if (!main_) return nullptr;
    return [this] {
      restore_thread(state_);
      const int failed = PyErr_CheckSignals();
      state_ = PyEval_SaveThread();
      if (failed < 0) throw PythonExceptionSet{};
    };
  }

 private:
  const bool main_;
  PyThreadState* state_;
};

}  // namespace vorn::py

#endif  // VORN_BINDING_INTERRUPTIBLE_WAIT_H_
