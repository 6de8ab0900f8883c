#ifndef VORN_BINDING_PY_REF_H_
#define VORN_BINDING_PY_REF_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace vorn::py {

// An owned (strong) reference to a Python object; releases it on destruction.
// Must be destroyed with the interpreter lock held.
class Ref {
 public:
  Ref() = default;
  // Takes ownership of a new reference (may be null).
  static Ref steal(PyObject* o) { return Ref(o); }
  // Adds a reference to a borrowed one.
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(Ref&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(o_);
      o_ = std::exchange(other.o_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(o_); }

  PyObject* get() const { return o_; }
  PyObject* release() { return std::exchange(o_, nullptr); }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : o_(o) {}
  PyObject* o_ = nullptr;
};

// Whether the calling thread may drop Python references now: the interpreter is still
// there and this thread holds its lock.
inline bool can_touch_python() {
  return Py_IsInitialized() && PyGILState_Check();
}

// A Ref inside an object that may be destroyed on any thread (one shared with the
// runtime's threads): destroyed where Python cannot be touched, it leaks its reference
// rather than drop it without the interpreter lock.
class AnyThreadRef : public Ref {
 public:
  AnyThreadRef() = default;
  AnyThreadRef(Ref r) : Ref(std::move(r)) {}  // NOLINT: implicit by design
  AnyThreadRef(AnyThreadRef&&) noexcept = default;
  AnyThreadRef& operator=(AnyThreadRef&&) noexcept = default;
  AnyThreadRef& operator=(Ref r) {
    Ref::operator=(std::move(r));
    return *this;
  }
  ~AnyThreadRef() {
    if (!can_touch_python()) release();
  }
};

void restore_thread(PyThreadState* state);  // interpreter_exit.h

// Releases the interpreter lock for its lifetime (Py_BEGIN_ALLOW_THREADS as an object).
// Taking it back goes through restore_thread, which never lets a thread wait for it once
// the interpreter is exiting.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { restore_thread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace vorn::py

#endif  // VORN_BINDING_PY_REF_H_
