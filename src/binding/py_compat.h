#ifndef VORN_BINDING_PY_COMPAT_H_
#define VORN_BINDING_PY_COMPAT_H_

#include <cstring>

#include "binding/py_ref.h"

// The few C API calls whose spelling differs across the supported interpreters (3.9 to
// 3.13), each behind one name. Only public API: nothing here reaches into `_Py` names.

namespace vorn::py {

// Flags a type of ours gets where the interpreter has them: immutable (its attributes
// cannot be reassigned from Python, like a static type's) and, for types Python code must
// not create, not instantiable.
#if PY_VERSION_HEX >= 0x030A0000
constexpr unsigned long kImmutableTypeFlag = Py_TPFLAGS_IMMUTABLETYPE;
constexpr unsigned long kNoInstancesFlag = Py_TPFLAGS_DISALLOW_INSTANTIATION;
#else
constexpr unsigned long kImmutableTypeFlag = 0;
constexpr unsigned long kNoInstancesFlag = 0;
#endif

// A new strong reference to `o` (Py_NewRef, which 3.9 lacks).
inline PyObject* new_ref(PyObject* o) {
  Py_INCREF(o);
  return o;
}

// Gives a heap type created from `spec` the text signature that leads its docstring `doc`.
// 3.9 strips that line when it copies the docstring, so `__text_signature__` (read from
// tp_doc; `__doc__` comes from the type's dict and stays without it) would be None; later
// versions keep it and need nothing. Returns -1 with MemoryError set on failure.
inline int keep_text_signature(PyTypeObject* type, const char* doc) {
#if PY_VERSION_HEX >= 0x030A0000
  (void)type;
  (void)doc;
  return 0;
#else
  size_t size = std::strlen(doc) + 1;
  auto* copy = static_cast<char*>(PyObject_Malloc(size));
  if (!copy) {
    PyErr_NoMemory();
    return -1;
  }
  std::memcpy(copy, doc, size);
  // A heap type owns its tp_doc and frees it with PyObject_Free.
  PyObject_Free(const_cast<char*>(type->tp_doc));
  type->tp_doc = copy;
  return 0;
#endif
}

// PyModule_AddObjectRef: adds `value` under `name` without stealing the reference.
inline int add_module_object(PyObject* module, const char* name, PyObject* value) {
#if PY_VERSION_HEX >= 0x030A0000
  return PyModule_AddObjectRef(module, name, value);
#else
  Py_XINCREF(value);
  if (PyModule_AddObject(module, name, value) < 0) {
    Py_XDECREF(value);
    return -1;
  }
  return 0;
#endif
}

// The pending exception as one normalized instance carrying its traceback, cleared; an
// empty Ref when none is pending.
inline Ref fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return Ref::steal(PyErr_GetRaisedException());
#else
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value && tb) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref::steal(value);
#endif
}

// Sets an exception taken by fetch_exception pending again (nothing when it is empty).
inline void restore_exception(Ref exception) {
  if (!exception) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception.release());
#else
  PyObject* value = exception.release();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  Py_INCREF(type);
  PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

// Keeps the caller's pending exception, if any, out of the way for its lifetime, and
// puts it back (dropping whatever the scope left pending).
class SavedException {
 public:
  SavedException() : saved_(fetch_exception()) {}
  ~SavedException() {
    PyErr_Clear();
    restore_exception(std::move(saved_));
  }
  SavedException(const SavedException&) = delete;
  SavedException& operator=(const SavedException&) = delete;

 private:
  Ref saved_;
};

}  // namespace vorn::py

#endif  // VORN_BINDING_PY_COMPAT_H_
