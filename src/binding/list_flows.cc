// VornCore.list_flows and VornCore.flow_summary: flows as listings show them, newest first,
// with what each recorded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/args.h"
#include "binding/errors.h"
#include "binding/handle.h"
#include "binding/py_json.h"
#include "core/core_handle.h"
#include "flow/flow_listing.h"
#include "journal/records.h"

namespace vorn::py {
namespace {

// Decodes as strict UTF-8. Invalid bytes give an empty Ref with a Python exception set, which
// put() then reports as a false return.
Ref text(std::string_view s) {
  return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
}

// An absent value becomes None, so a missing optional field still appears as a key in the dict.
Ref optional_text(const std::optional<std::string>& s) {
  return s ? text(*s) : Ref::borrow(Py_None);
}

Ref integer(std::int64_t v) {
  return Ref::steal(PyLong_FromLongLong(v));
}

Ref optional_integer(const std::optional<std::int64_t>& v) {
  return v ? integer(*v) : Ref::borrow(Py_None);
}

// False when value is empty, meaning an earlier conversion failed with its exception set, or when
// the insert fails. The dict keeps its own reference to the value.
bool put(PyObject* d, const char* key, Ref value) {
  return value && PyDict_SetItemString(d, key, value.get()) == 0;
}

// Builds one dict per summary. The first failed conversion or insert abandons the dict and returns
// an empty Ref, leaving the Python exception set for the caller to turn into error text.
// steps_done is unsigned, so it goes through PyLong_FromUnsignedLongLong.
Ref summary_to_py(const core::FlowSummary& s) {
  const journal::FlowDescriptor& f = s.listed.flow;
  Ref d = Ref::steal(PyDict_New());
  if (!d || !put(d.get(), "flow_id", text(f.flow_id)) ||
      !put(d.get(), "entrypoint", text(f.entrypoint)) ||
      !put(d.get(), "args_hash", text(f.args_hash)) ||
      !put(d.get(), "code_hash", optional_text(f.code_hash)) ||
      !put(d.get(), "status", text(s.status)) ||
      !put(d.get(), "lease_holder", optional_text(f.lease_holder)) ||
      !put(d.get(), "lease_expires", optional_integer(f.lease_expires)) ||
      !put(d.get(), "created_at", integer(f.created_at)) ||
      !put(d.get(), "updated_at", integer(f.updated_at)) ||
      !put(d.get(), "entries", integer(s.listed.entries)) ||
      !put(d.get(), "steps_done", Ref::steal(PyLong_FromUnsignedLongLong(s.listed.steps_done))) ||
      !put(d.get(), "record", from_json(s.record))) {
    return Ref();
  }
  return d;
}

// The status filter: a stored status, or a shown one ("pending" / "running" for the
// running flows, "cancelled" / "dead" for the dead ones; flow::list_flows_as_shown tells
// them apart). False with ValueError raised for any other text.
bool status_filter(std::string_view status, journal::FlowListQuery* query,
                   std::optional<flow::ShownFilter>* shown) {
  // "pending" and "cancelled" are shown-only statuses. They are matched first, set only the shown
  // filter, and never reach the stored-status parse.
  if (status == "pending") {
    *shown = flow::ShownFilter::kPending;
    return true;
  }
  if (status == "cancelled") {
    *shown = flow::ShownFilter::kCancelled;
    return true;
  }
  auto known = journal::flow_status_from_db(status);
  if (!known.ok()) {
    PyErr_Format(PyExc_ValueError,
                 "list_flows() status must be \"running\", \"pending\", \"completed\", "
                 "\"failed\", \"dead\" or \"cancelled\", got %R",
                 text(status).get());
    return false;
  }
  // A stored "running" or "dead" each covers two shown statuses, so it becomes a shown filter
  // rather than a query status. Any other stored status, such as "completed", sets query->status
  // and leaves shown empty.
  if (*known == journal::FlowStatus::kRunning) {
    *shown = flow::ShownFilter::kHeld;
  } else if (*known == journal::FlowStatus::kDead) {
    *shown = flow::ShownFilter::kDead;
  } else {
    query->status = *known;
  }
  return true;
}

// `before`: the (created_at, flow_id) of the last row of the previous page.
bool before_filter(PyObject* before, journal::FlowListQuery* query) {
  // A list, or a tuple with any other length, is refused with TypeError before either element is
  // read.
  if (!PyTuple_Check(before) || PyTuple_GET_SIZE(before) != 2) {
    PyErr_SetString(PyExc_TypeError,
                    "list_flows() argument 'before' must be a (created_at, flow_id) tuple");
    return false;
  }
  std::int64_t created_at = 0;
  std::string_view flow_id;
  if (!arg_i64("list_flows", "before[0]", PyTuple_GET_ITEM(before, 0), &created_at) ||
      !arg_str("list_flows", "before[1]", PyTuple_GET_ITEM(before, 1), &flow_id)) {
    return false;
  }
  query->before = std::pair{created_at, journal::FlowId(flow_id)};
  return true;
}

}  // namespace

PyObject* handle_list_flows(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  ModuleState& st = handle_state(self);
  VORN_PY_GUARD_BEGIN
  PyObject* a[4];
  // No argument is required. Each slot is checked for both null and None below before it is used.
  if (!bind_args("list_flows", args, nargs, kwnames, {"status", "entrypoint", "limit", "before"}, 0,
                 a)) {
    return nullptr;
  }
  journal::FlowListQuery query;
  std::optional<std::string_view> status, entrypoint;
  if (!arg_opt_str("list_flows", "status", a[0], &status) ||
      !arg_opt_str("list_flows", "entrypoint", a[1], &entrypoint)) {
    return nullptr;
  }
  std::optional<flow::ShownFilter> shown;
  // A false return means status_filter has already raised ValueError.
  if (status && !status_filter(*status, &query, &shown)) return nullptr;
  if (entrypoint) query.entrypoint = std::string(*entrypoint);
  if (a[2] && a[2] != Py_None) {
    std::uint64_t limit = 0;
    if (!arg_u64("list_flows", "limit", a[2], &limit)) return nullptr;
    // Larger limits are clamped rather than wrapped. For example, 5000000000 becomes 4294967295.
    query.limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, UINT32_MAX));
  }
  if (a[3] && a[3] != Py_None && !before_filter(a[3], &query)) return nullptr;
  core::CoreHandle& core = *core_of(self);
  // rows is held in an optional so the result can be built inside the scope without the lock and
  // read after the lock is taken back.
  std::optional<Result<std::vector<core::FlowSummary>, VornError>> rows;
  {
    GilRelease nogil;  // waits on the journal
    rows.emplace(core.list_flows(query, shown));
  }
  if (!rows->ok()) return raise(st, rows->error());
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(rows->value().size())));
  // If PyList_New failed, the loop is skipped and the empty list is released as null, with its
  // exception still set.
  for (std::size_t i = 0; list && i < rows->value().size(); ++i) {
    Ref item = summary_to_py(rows->value()[i]);
    // The pending conversion exception is turned into the text of an kOperationFailed error. The
    // partly filled list is dropped.
    if (!item) {
      return raise(st, ErrorCode::kOperationFailed,
                   "list_flows not encodable: " + take_exception_text());
    }
    // PyList_SET_ITEM takes over the reference, so the item is released from its Ref instead of
    // being dropped twice.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list.release();
  VORN_PY_GUARD_END(st)
}

PyObject* handle_flow_summary(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  ModuleState& st = handle_state(self);
  VORN_PY_GUARD_BEGIN
  PyObject* a[1];
  if (!bind_args("flow_summary", args, nargs, kwnames, {"flow_id"}, 1, a)) return nullptr;
  std::string_view flow_id;
  if (!arg_str("flow_summary", "flow_id", a[0], &flow_id)) return nullptr;
  core::CoreHandle& core = *core_of(self);
  std::optional<Result<std::optional<core::FlowSummary>, VornError>> row;
  {
    GilRelease nogil;  // waits on the journal
    row.emplace(core.flow_summary(journal::FlowId(flow_id)));
  }
  if (!row->ok()) return raise(st, row->error());
  // An unknown flow id yields None rather than raising.
  if (!row->value()) Py_RETURN_NONE;
  Ref item = summary_to_py(*row->value());
  // The same conversion failure as in list_flows, reported under this method's name.
  if (!item) {
    return raise(st, ErrorCode::kOperationFailed,
                 "flow_summary not encodable: " + take_exception_text());
  }
  return item.release();
  VORN_PY_GUARD_END(st)
}

}  // namespace vorn::py
