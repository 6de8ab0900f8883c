#ifndef VORN_BINDING_PY_CALLBACK_H_
#define VORN_BINDING_PY_CALLBACK_H_

#include "binding/py_ref.h"

#include <functional>
#include <memory>

#include "binding/module_state.h"

namespace vorn::py {

// The type of the callables below, created when the module is executed (a new
// reference, or null with an exception set). Python code cannot create instances.
PyTypeObject* create_callback_type(PyObject* module);

// A Python callable of one positional argument that runs a C++ function, for asyncio's
// done-callbacks. The function runs with the interpreter lock held, must leave no
// exception set, and is destroyed with the callable. Returns null with an exception set
// on failure. Requires the interpreter lock.
Ref make_callback(const ModuleState& st, std::function<void(PyObject* arg)> fn);

// A C++ object that Python calls back through a traced callable (below), and whose own
// Python references the cycle collector learns through that callable: what it holds is
// then collected with the objects that refer to the callable, once they are all garbage.
// Every member runs with the interpreter lock held.
class TracedTarget {
 public:
  virtual ~TracedTarget() = default;
  // The callable was called with `arg`, or with no argument (null). Must leave no
  // exception set.
  virtual void on_callback(PyObject* arg) = 0;
  // Visits the Python references that belong to the callable: each of them once, and none
  // that anything outside the callable's reach may still use.
  virtual int traverse(visitproc visit, void* arg) = 0;
  // The collector found the callable unreachable: let go of what traverse visits.
  virtual void clear() = 0;
};

// A Python callable of at most one positional argument that runs `target->on_callback`,
// owns `target`, and is tracked by the cycle collector through it. Process-wide (its type
// is made on first use and kept). Returns null with an exception set on failure.
// Requires the interpreter lock.
Ref make_traced_callback(std::shared_ptr<TracedTarget> target);

}  // namespace vorn::py

#endif  // VORN_BINDING_PY_CALLBACK_H_
