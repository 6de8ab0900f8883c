#include "binding/py_callback.h"

#include <cxxabi.h>

namespace vorn::py {

namespace {

// Standard layout, so the interpreter can find `vectorcall` by its offset.
struct CallbackObject {
  PyObject_HEAD vectorcallfunc vectorcall;
  std::function<void(PyObject*)>* fn;
};

PyObject* callback_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs != 1 || (kwnames && PyTuple_GET_SIZE(kwnames) != 0)) {
    PyErr_SetString(PyExc_TypeError, "vorn callback takes exactly one positional argument");
    return nullptr;
  }
  auto* cb = reinterpret_cast<CallbackObject*>(self);
  try {
    (*cb->fn)(args[0]);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // The function contract forbids throwing; whatever escapes anyway stays here rather
    // than unwinding through the interpreter.
  }
  if (PyErr_Occurred()) PyErr_Clear();
  Py_RETURN_NONE;
}

void callback_dealloc(PyObject* self) {
  auto* cb = reinterpret_cast<CallbackObject*>(self);
  delete cb->fn;
  Py_TYPE(self)->tp_free(self);
}

PyTypeObject CallbackType = [] {
  PyTypeObject t{};
  Py_SET_REFCNT(&t, 1);
  t.tp_name = "vorn_core._Callback";
  t.tp_basicsize = sizeof(CallbackObject);
  t.tp_dealloc = callback_dealloc;
  t.tp_vectorcall_offset = offsetof(CallbackObject, vectorcall);
  t.tp_call = PyVectorcall_Call;
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL;
  return t;
}();

}  // namespace

Ref make_callback(std::function<void(PyObject* arg)> fn) {
  if (!PyType_HasFeature(&CallbackType, Py_TPFLAGS_READY) && PyType_Ready(&CallbackType) < 0) {
    return Ref();
  }
  PyObject* self = CallbackType.tp_alloc(&CallbackType, 0);
  if (!self) return Ref();
  auto* cb = reinterpret_cast<CallbackObject*>(self);
  cb->fn = new std::function<void(PyObject*)>(std::move(fn));
  cb->vectorcall = callback_vectorcall;
  return Ref::steal(self);
}

}  // namespace vorn::py
