#include "binding/py_callback.h"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_READONLY READONLY
#endif

#include "api/forced_unwind.h"
#include "binding/py_compat.h"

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
  } catch (...) {
    rethrow_if_forced_unwind();
    // The function contract forbids throwing; whatever escapes anyway stays here rather
    // than unwinding through the interpreter.
  }
  if (PyErr_Occurred()) PyErr_Clear();
  Py_RETURN_NONE;
}

void callback_dealloc(PyObject* self) {
  auto* cb = reinterpret_cast<CallbackObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  delete cb->fn;
  type->tp_free(self);
  Py_DECREF(type);  // an instance of a heap type holds its type
}

PyMemberDef kMembers[] = {
    {const_cast<char*>("__vectorcalloffset__"), Py_T_PYSSIZET,
     static_cast<Py_ssize_t>(offsetof(CallbackObject, vectorcall)), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(callback_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_members, kMembers},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "vorn_core._Callback",
    sizeof(CallbackObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | kImmutableTypeFlag | kNoInstancesFlag,
    kSlots,
};

}  // namespace

PyTypeObject* create_callback_type(PyObject* module) {
  auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &kSpec, nullptr));
#if PY_VERSION_HEX < 0x030A0000
  // No flag for it yet: without tp_new, Python code cannot create an instance.
  if (type) type->tp_new = nullptr;
#endif
  return type;
}

Ref make_callback(const ModuleState& st, std::function<void(PyObject* arg)> fn) {
  PyObject* self = st.callback_type->tp_alloc(st.callback_type, 0);
  if (!self) return Ref();
  auto* cb = reinterpret_cast<CallbackObject*>(self);
  cb->fn = new std::function<void(PyObject*)>(std::move(fn));
  cb->vectorcall = callback_vectorcall;
  return Ref::steal(self);
}

}  // namespace vorn::py
