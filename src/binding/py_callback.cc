#include "binding/py_callback.h"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_READONLY READONLY
#endif

#include <new>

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

namespace vorn::py {

namespace {

using TargetPtr = std::shared_ptr<TracedTarget>;

// Standard layout, so the interpreter can find `vectorcall` by its offset; the target's
// shared pointer lives in `storage`.
struct TracedObject {
  PyObject_HEAD vectorcallfunc vectorcall;
  alignas(TargetPtr) unsigned char storage[sizeof(TargetPtr)];
};

TargetPtr& target_of(PyObject* self) {
  return *std::launder(
      reinterpret_cast<TargetPtr*>(reinterpret_cast<TracedObject*>(self)->storage));
}

PyObject* traced_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs > 1 || (kwnames && PyTuple_GET_SIZE(kwnames) != 0)) {
    PyErr_SetString(PyExc_TypeError, "vorn callback takes at most one positional argument");
    return nullptr;
  }
  // Kept for the call: the target may let go of the callable's last holder.
  TargetPtr target = target_of(self);
  if (target) {
    try {
      target->on_callback(nargs == 1 ? args[0] : nullptr);
    } catch (...) {
      rethrow_if_forced_unwind();
    }
  }
  if (PyErr_Occurred()) PyErr_Clear();
  Py_RETURN_NONE;
}

int traced_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const TargetPtr& target = target_of(self);
  return target ? target->traverse(visit, arg) : 0;
}

int traced_clear(PyObject* self) {
  TargetPtr target = target_of(self);
  if (target) target->clear();
  return 0;
}

void traced_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  target_of(self).~TargetPtr();
  type->tp_free(self);
  Py_DECREF(type);
}

PyMemberDef kTracedMembers[] = {
    {const_cast<char*>("__vectorcalloffset__"), Py_T_PYSSIZET,
     static_cast<Py_ssize_t>(offsetof(TracedObject, vectorcall)), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot kTracedSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(traced_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traced_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(traced_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_members, kTracedMembers},
    {0, nullptr},
};

PyType_Spec kTracedSpec = {
    "vorn_core._TracedCallback",
    sizeof(TracedObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | kImmutableTypeFlag |
        kNoInstancesFlag,
    kTracedSlots,
};

// Made with the interpreter lock held on first use, and kept for the process: the loop
// bridges that use it are the process's, not a module's.
PyTypeObject* traced_type() {
  static PyTypeObject* type = [] {
    auto* t = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kTracedSpec));
#if PY_VERSION_HEX < 0x030A0000
    if (t) t->tp_new = nullptr;
#endif
    return t;
  }();
  if (!type) PyErr_SetString(PyExc_RuntimeError, "vorn callback type could not be made");
  return type;
}

}  // namespace

Ref make_traced_callback(std::shared_ptr<TracedTarget> target) {
  PyTypeObject* type = traced_type();
  if (!type) return Ref();
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return Ref();
  new (reinterpret_cast<TracedObject*>(self)->storage) TargetPtr(std::move(target));
  reinterpret_cast<TracedObject*>(self)->vectorcall = traced_vectorcall;
  return Ref::steal(self);
}

}  // namespace vorn::py
