// VornCore.revive_flow: a dead flow back to failed, with its entry count reset.
// VornCore.cancel_flow: a flow ended as cancelled, whoever runs it.

#include <optional>
#include <string_view>

#include "binding/args.h"
#include "binding/errors.h"
#include "binding/handle.h"
#include "core/core_handle.h"

namespace vorn::py {

// Takes exactly one argument, `flow_id`, as a str. The journal call runs with the interpreter lock
// released. A failed Result is raised through the module state; otherwise the bool is returned as
// Python True or False, True only when a dead flow was revived.
PyObject* handle_revive_flow(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  ModuleState& st = handle_state(self);
  VORN_PY_GUARD_BEGIN
  PyObject* a[1];
  if (!bind_args("revive_flow", args, nargs, kwnames, {"flow_id"}, 1, a)) return nullptr;
  std::string_view flow_id;
  if (!arg_str("revive_flow", "flow_id", a[0], &flow_id)) return nullptr;
  core::CoreHandle& core = *core_of(self);
  // An optional, so that the Result built inside the lock-free block outlives it and is read after
  // the interpreter lock is taken back.
  std::optional<Result<bool, VornError>> revived;
  {
    GilRelease nogil;  // waits on the journal
    revived.emplace(core.revive_flow(journal::FlowId(flow_id)));
  }
  if (!revived->ok()) return raise(st, revived->error());
  return PyBool_FromLong(revived->value() ? 1 : 0);
  VORN_PY_GUARD_END(st)
}

// Same argument handling and lock release as handle_revive_flow; the journal's CancelResult is
// returned as one of the four strings the method's docstring lists.
PyObject* handle_cancel_flow(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  ModuleState& st = handle_state(self);
  VORN_PY_GUARD_BEGIN
  PyObject* a[1];
  if (!bind_args("cancel_flow", args, nargs, kwnames, {"flow_id"}, 1, a)) return nullptr;
  std::string_view flow_id;
  if (!arg_str("cancel_flow", "flow_id", a[0], &flow_id)) return nullptr;
  core::CoreHandle& core = *core_of(self);
  std::optional<Result<journal::CancelResult, VornError>> cancelled;
  {
    GilRelease nogil;  // waits on the journal
    cancelled.emplace(core.cancel_flow(journal::FlowId(flow_id)));
  }
  if (!cancelled->ok()) return raise(st, cancelled->error());
  switch (cancelled->value()) {
    case journal::CancelResult::kCancelled:
      return PyUnicode_FromString("cancelled");
    case journal::CancelResult::kAlreadyCancelled:
      return PyUnicode_FromString("already cancelled");
    case journal::CancelResult::kCompleted:
      return PyUnicode_FromString("completed");
    // Breaks out to the shared return below, which also answers "missing" for any enumerator the
    // switch does not list.
    case journal::CancelResult::kMissing:
      break;
  }
  return PyUnicode_FromString("missing");
  VORN_PY_GUARD_END(st)
}

}  // namespace vorn::py
