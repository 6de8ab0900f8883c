// VornCore.flow_steps: a page of a flow's steps, each with its seq and error class, for
// the tools that show a flow (the viewer's flow page).

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "api/codec/step_payload.h"
#include "api/error_code.h"
#include "binding/args.h"
#include "binding/errors.h"
#include "binding/handle.h"
#include "binding/py_json.h"
#include "core/core_handle.h"
#include "journal/records.h"

namespace vorn::py {
namespace {

Ref text(std::string_view s) {
  return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
}

bool put(PyObject* d, const char* key, Ref value) {
  return value && PyDict_SetItemString(d, key, value.get()) == 0;
}

// A random draw is the caller's bytes, stored without an envelope: given back as bytes.
// Any other payload is decoded as steps_for_flow decodes it: None without one or when it
// does not decode.
Ref payload_to_py(const journal::StepOutcome& o) {
  if (!o.payload) return Ref::borrow(Py_None);
  const journal::Bytes& bytes = *o.payload;
  if (o.kind == journal::StepKind::kRandom) {
    return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<Py_ssize_t>(bytes.size())));
  }
  std::optional<Json> value = decode_payload(bytes);
  if (!value) return Ref::borrow(Py_None);
  Ref payload = from_json(*value);
  if (!payload) PyErr_Clear();  // no Python value holds it: undecodable
  return payload ? std::move(payload) : Ref::borrow(Py_None);
}

Ref seq_step_to_py(const journal::SeqStep& step) {
  const journal::StepOutcome& o = step.step.outcome;
  Ref d = Ref::steal(PyDict_New());
  if (!d || !put(d.get(), "attempt", Ref::steal(PyLong_FromUnsignedLong(o.attempt))) ||
      !put(d.get(), "ended_at",
           o.ended_at ? Ref::steal(PyLong_FromLongLong(*o.ended_at)) : Ref::borrow(Py_None)) ||
      !put(d.get(), "error_class",
           o.error_class ? text(error_class_text(*o.error_class)) : Ref::borrow(Py_None)) ||
      !put(d.get(), "kind", text(journal::step_kind_text(o.kind))) ||
      !put(d.get(), "payload", payload_to_py(o)) ||
      !put(d.get(), "seq", Ref::steal(PyLong_FromUnsignedLongLong(step.seq))) ||
      !put(d.get(), "started_at", Ref::steal(PyLong_FromLongLong(o.started_at))) ||
      !put(d.get(), "status", text(journal::step_status_text(o.status))) ||
      !put(d.get(), "step_key", text(step.step.step_key))) {
    return Ref();
  }
  return d;
}

}  // namespace

PyObject* handle_flow_steps(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  ModuleState& st = handle_state(self);
  VORN_PY_GUARD_BEGIN
  PyObject* a[3];
  if (!bind_args("flow_steps", args, nargs, kwnames, {"flow_id", "after", "limit"}, 1, a)) {
    return nullptr;
  }
  std::string_view flow_id;
  if (!arg_str("flow_steps", "flow_id", a[0], &flow_id)) return nullptr;
  std::uint64_t after = 0;
  if (a[1] && !arg_u64("flow_steps", "after", a[1], &after)) return nullptr;
  std::uint32_t limit = UINT32_MAX;
  if (a[2] && a[2] != Py_None) {
    std::uint64_t wanted = 0;
    if (!arg_u64("flow_steps", "limit", a[2], &wanted)) return nullptr;
    limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, UINT32_MAX));
  }
  core::CoreHandle& core = *core_of(self);
  std::optional<Result<std::vector<journal::SeqStep>, VornError>> rows;
  {
    GilRelease nogil;  // waits on the journal, reached through the engine alone
    rows.emplace(core.flow_steps(journal::FlowId(flow_id), after, limit));
  }
  if (!rows->ok()) return raise(st, rows->error());
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(rows->value().size())));
  for (std::size_t i = 0; list && i < rows->value().size(); ++i) {
    Ref item = seq_step_to_py(rows->value()[i]);
    if (!item) {
      return raise(st, ErrorCode::kOperationFailed,
                   "flow_steps not encodable: " + take_exception_text());
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list.release();
  VORN_PY_GUARD_END(st)
}

}  // namespace vorn::py
