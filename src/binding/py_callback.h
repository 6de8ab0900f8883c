#ifndef VORN_BINDING_PY_CALLBACK_H_
#define VORN_BINDING_PY_CALLBACK_H_

#include "binding/py_ref.h"

#include <functional>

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

}  // namespace vorn::py

#endif  // VORN_BINDING_PY_CALLBACK_H_
