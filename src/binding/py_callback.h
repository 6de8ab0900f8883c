#ifndef VORN_BINDING_PY_CALLBACK_H_
#define VORN_BINDING_PY_CALLBACK_H_

#include "binding/py_ref.h"

#include <functional>

namespace vorn::py {

// A Python callable of one positional argument that runs a C++ function, for asyncio's
// done-callbacks. The function runs with the interpreter lock held, must leave no
// exception set, and is destroyed with the callable. Returns null with an exception set
// on failure. Requires the interpreter lock.
Ref make_callback(std::function<void(PyObject* arg)> fn);

}  // namespace vorn::py

#endif  // VORN_BINDING_PY_CALLBACK_H_
