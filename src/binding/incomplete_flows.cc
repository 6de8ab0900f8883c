// VornCore.incomplete_flows: the running flows of the handle's journal with their leases,
// for a supervisor that resumes what crashed processes left behind.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "binding/args.h"
#include "binding/errors.h"
#include "binding/handle.h"
#include "binding/py_json.h"
#include "core/core_handle.h"
#include "journal/records.h"

namespace vorn::py {
namespace {

// Decodes strictly as UTF-8: bytes that are not valid UTF-8 give an empty Ref with the decode
// error set, and put then reports that field as failed.
Ref text(std::string_view s) {
  return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
}

// An absent value becomes None rather than a missing key, so every row dict carries the same nine
// keys.
Ref optional_text(const std::optional<std::string>& s) {
  return s ? text(*s) : Ref::borrow(Py_None);
}

Ref integer(std::int64_t v) {
  return Ref::steal(PyLong_FromLongLong(v));
}

Ref optional_integer(const std::optional<std::int64_t>& v) {
  return v ? integer(*v) : Ref::borrow(Py_None);
}

// False when the value could not be built (its exception is already set) or when the dict insert
// fails; the dict takes its own reference.
bool put(PyObject* d, const char* key, Ref value) {
  return value && PyDict_SetItemString(d, key, value.get()) == 0;
}

// The first field that fails stops the chain, and the partly filled dict is dropped with the
// exception still set.
Ref flow_with_lease(const journal::FlowDescriptor& f) {
  Ref d = Ref::steal(PyDict_New());
  if (!d || !put(d.get(), "flow_id", text(f.flow_id)) ||
      !put(d.get(), "entrypoint", text(f.entrypoint)) ||
      !put(d.get(), "args_hash", text(f.args_hash)) ||
      !put(d.get(), "code_hash", optional_text(f.code_hash)) ||
      !put(d.get(), "status", text(journal::flow_status_text(f.status))) ||
      !put(d.get(), "lease_holder", optional_text(f.lease_holder)) ||
      !put(d.get(), "lease_expires", optional_integer(f.lease_expires)) ||
      !put(d.get(), "created_at", integer(f.created_at)) ||
      !put(d.get(), "updated_at", integer(f.updated_at))) {
    return Ref();
  }
  return d;
}

}  // namespace

PyObject* handle_incomplete_flows(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  ModuleState& st = handle_state(self);
  VORN_PY_GUARD_BEGIN
  PyObject* a[1];
  if (!bind_args("incomplete_flows", args, nargs, kwnames, {"expired"}, 0, a)) return nullptr;
  if (a[0] != nullptr && !PyBool_Check(a[0])) {
    PyErr_Format(PyExc_TypeError, "incomplete_flows() argument 'expired' must be bool, not %.100s",
                 Py_TYPE(a[0])->tp_name);
    return nullptr;
  }
  // An omitted 'expired' counts as true; expired=False passes false to the journal query.
  const bool expired = a[0] == nullptr || a[0] == Py_True;
  core::CoreHandle& core = *core_of(self);
  // Held in an optional so the Result can be built inside the lock-released scope and read after
  // it.
  std::optional<Result<std::vector<journal::FlowDescriptor>, VornError>> rows;
  {
    // The read waits on the journal; it reaches it through the engine alone.
    GilRelease nogil;
    rows.emplace(core.incomplete_flows(expired));
  }
  if (!rows->ok()) return raise(st, rows->error());
  // If PyList_New fails, the loop never runs and the null list is returned with its MemoryError
  // set.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(rows->value().size())));
  for (std::size_t i = 0; list && i < rows->value().size(); ++i) {
    Ref item = flow_with_lease(rows->value()[i]);
    // The pending conversion error is folded into kOperationFailed, with its text kept.
    if (!item)
      return raise(st, ErrorCode::kOperationFailed,
                   "incomplete_flows not encodable: " + take_exception_text());
    // PyList_SET_ITEM takes over the item's reference, hence release().
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list.release();
  VORN_PY_GUARD_END(st)
}

}  // namespace vorn::py
