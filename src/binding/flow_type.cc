/*
 * Implements the Python type vorn_core.Flow: each instance holds a shared pointer to a core flow
 * and hands its calls to shared binding helpers. Every step-running method first gets the flow's
 * slot through open_slot, which raises the closed error when the slot is gone. It then passes that
 * slot to the sync, async or journal helpers. Closing runs through close_flow, reached from exit
 * and __exit__; __aexit__ passes the close to start_async_flow_close. status_on_leaving and
 * error_of turn a context manager's exception arguments into a status and a recorded error. Core
 * calls that block run with the interpreter lock released, and instances come only from
 * new_flow_object, since Python code is given no way to create one.
 */
#include <new>
#include <optional>

#include "binding/args.h"
#include "binding/async_call.h"
#include "binding/errors.h"
#include "binding/handle.h"
#include "binding/interruptible_wait.h"
#include "binding/py_compat.h"
#include "binding/py_json.h"
#include "binding/records_py.h"
#include "binding/reentry_guard.h"
#include "flow/step_plan.h"

namespace vorn::py {

namespace {

// The module state is found through the instance's type, so each method reaches the state of the
// module that created the Flow type.
ModuleState& flow_state(PyObject* self) {
  return type_state(Py_TYPE(self));
}

// The returned reference aliases the pointer stored in the object. Callers dereference it without
// a null check, relying on new_flow_object having set it and on flow_dealloc being the only place
// that clears it.
const std::shared_ptr<core::CoreFlow>& flow_of(PyObject* self) {
  return reinterpret_cast<FlowObject*>(self)->flow;
}

// The flow's slot, or null with "flow {flow_id} is closed" raised.
std::shared_ptr<core::FlowSlot> open_slot(const ModuleState& st, const core::CoreFlow& flow) {
  // A null slot means the flow is closed. The error is set here, so each caller only returns
  // nullptr.
  std::shared_ptr<core::FlowSlot> slot = flow.slot();
  if (!slot) raise(st, flow.closed_error());
  return slot;
}

// The call's arguments are bound before the slot is checked, so a malformed call reports its
// TypeError even on a closed flow.
PyObject* flow_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ModuleState& st = flow_state(self);
  VORN_PY_GUARD_BEGIN
  PyObject *request, *effect;
  std::optional<std::string> key;
  if (!bind_call_args("execute", args, nargs, kwnames, &request, &effect, &key)) return nullptr;
  const core::CoreFlow& flow = *flow_of(self);
  std::shared_ptr<core::FlowSlot> slot = open_slot(st, flow);
  if (!slot) return nullptr;
  return sync_call(st, flow.handle(), slot, request, effect, std::move(key));
  VORN_PY_GUARD_END(st)
}

// Same order as execute: arguments first, then the slot. The handle goes to async_call in the form
// shared_handle returns, not the reference that handle() gives the sync path.
PyObject* flow_execute_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  ModuleState& st = flow_state(self);
  VORN_PY_GUARD_BEGIN
  PyObject *request, *effect;
  std::optional<std::string> key;
  if (!bind_call_args("execute_async", args, nargs, kwnames, &request, &effect, &key)) {
    return nullptr;
  }
  const core::CoreFlow& flow = *flow_of(self);
  std::shared_ptr<core::FlowSlot> slot = open_slot(st, flow);
  if (!slot) return nullptr;
  return async_call(st, flow.shared_handle(), slot, request, effect, std::move(key));
  VORN_PY_GUARD_END(st)
}

// Argument parsing is left to slot_journal_time, so here the closed check comes before any
// argument error, the reverse of execute.
PyObject* flow_journal_time(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  ModuleState& st = flow_state(self);
  VORN_PY_GUARD_BEGIN
  const core::CoreFlow& flow = *flow_of(self);
  std::shared_ptr<core::FlowSlot> slot = open_slot(st, flow);
  if (!slot) return nullptr;
  return slot_journal_time(st, flow.handle(), *slot, args, nargs, kwnames);
  VORN_PY_GUARD_END(st)
}

PyObject* flow_journal_random(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  ModuleState& st = flow_state(self);
  VORN_PY_GUARD_BEGIN
  const core::CoreFlow& flow = *flow_of(self);
  std::shared_ptr<core::FlowSlot> slot = open_slot(st, flow);
  if (!slot) return nullptr;
  return slot_journal_random(st, flow.handle(), *slot, args, nargs, kwnames);
  VORN_PY_GUARD_END(st)
}

// The async journal helpers take only the slot, with no handle, unlike their sync counterparts
// above.
PyObject* flow_journal_time_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  ModuleState& st = flow_state(self);
  VORN_PY_GUARD_BEGIN
  std::shared_ptr<core::FlowSlot> slot = open_slot(st, *flow_of(self));
  if (!slot) return nullptr;
  return slot_journal_time_async(st, slot, args, nargs, kwnames);
  VORN_PY_GUARD_END(st)
}

PyObject* flow_journal_random_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  ModuleState& st = flow_state(self);
  VORN_PY_GUARD_BEGIN
  std::shared_ptr<core::FlowSlot> slot = open_slot(st, *flow_of(self));
  if (!slot) return nullptr;
  return slot_journal_random_async(st, slot, args, nargs, kwnames);
  VORN_PY_GUARD_END(st)
}

// As with journal_time, the slot check runs first and step_key is parsed by the helper.
PyObject* flow_recorded_idempotency_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  ModuleState& st = flow_state(self);
  VORN_PY_GUARD_BEGIN
  const core::CoreFlow& flow = *flow_of(self);
  std::shared_ptr<core::FlowSlot> slot = open_slot(st, flow);
  if (!slot) return nullptr;
  return slot_recorded_idempotency_key(st, flow.handle(), *slot, args, nargs, kwnames);
  VORN_PY_GUARD_END(st)
}

// The idempotency key of the request about to run as this flow's next step: the crashed
// run's recorded key when `peek` asks the journal and it has one, else the caller's `key`,
// else the key derived from the flow, the request's step key and the flow's count of
// requests under that key (which every call counts). An empty key counts as none.
PyObject* flow_idempotency_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  ModuleState& st = flow_state(self);
  VORN_PY_GUARD_BEGIN
  PyObject* a[3];
  if (!bind_args("idempotency_key", args, nargs, kwnames, {"request", "key", "peek"}, 1, a)) {
    return nullptr;
  }
  std::optional<std::string_view> given;
  if (!arg_opt_str("idempotency_key", "key", a[1], &given)) return nullptr;
  // PyObject_IsTrue returns -1 on failure, so any object whose truth test raises aborts the call
  // here; an absent peek counts as false.
  const int peek = a[2] ? PyObject_IsTrue(a[2]) : 0;
  if (peek < 0) return nullptr;
  auto request = decode_request(st, a[0]);
  if (!request.ok()) return raise(st, request.error());
  core::CoreFlow& flow = *flow_of(self);
  // The step key comes from the decoded request, so two requests that map to the same step key
  // share one count.
  const journal::StepKey step_key = flow::step_key(*request);
  // The derived key is requested even when a recorded or given key will win, which keeps the
  // per-step-key count moving on every call, including failing peeks after it.
  auto derived = flow.next_idempotency_key(step_key);
  if (!derived.ok()) return raise(st, derived.error());
  std::optional<std::string> recorded;
  // Only with peek is the slot fetched, so the closed check applies to this method only on that
  // path.
  if (peek) {
    std::shared_ptr<core::FlowSlot> slot = open_slot(st, flow);
    if (!slot) return nullptr;
    if (!slot_recorded_key(st, flow.handle(), *slot, "idempotency_key", step_key, &recorded)) {
      return nullptr;
    }
  }
  // The view may point into derived, recorded or given, and all three live until the decode below.
  // Example: with peek, a recorded "" and key "abc", the result is "abc"; with both empty, it is
  // the derived key.
  std::string_view key = *derived;
  if (recorded && !recorded->empty()) {
    key = *recorded;
  } else if (given && !given->empty()) {
    key = *given;
  }
  return PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr);
  VORN_PY_GUARD_END(st)
}

// Closes the flow: completed or failed with `status` (recording `outcome`), or left running
// without one.
PyObject* close_flow(ModuleState& st, core::CoreFlow& flow,
                     std::optional<journal::FlowStatus> status,
                     std::optional<Json> outcome = std::nullopt) {
  // The slot is fetched without raising, which makes a second close return None instead of the
  // closed error.
  std::shared_ptr<core::FlowSlot> slot = flow.slot();
  if (!slot) Py_RETURN_NONE;  // closed already: nothing to do
  // Closing waits for the steps admitted before it. Called from inside an effect of a running
  // step, that wait would include the step making the call, so it is refused instead.
  if (inside_step_of(st, *slot)) {
    return raise(st, ErrorCode::kOperationFailed,
                 "exit called from inside an effect of this flow's running call; exit the flow "
                 "after the call returns");
  }
  // Checked before anything blocks. If blocking here would stall the event loop, the error points
  // the caller to async with.
  if (closing_would_stall_a_loop(*slot)) {
    return raise(st, stalled_loop_error("exit",
                                        "async with flow: ... closes it without waiting "
                                        "on the loop's thread"));
  }
  // This function's reference to the slot is dropped before the wait, so the close below does not
  // run while this frame still holds it.
  slot.reset();
  std::optional<Status<VornError>> done;
  {
    // Waits for the steps admitted before it; stamping the status waits on the journal;
    // dropping the flow waits for a lease renewal in progress.
    InterruptibleGilRelease nogil;
    // With a status, the flow is stamped through exit, with the optional outcome and nogil.check()
    // passed to the core.
    if (status) {
      done.emplace(flow.exit(*status, nogil.check(), std::move(outcome)));
    } else {
      flow.abandon(nogil.check());
      done.emplace();
    }
  }
  if (!done->ok()) return raise(st, done->error());
  Py_RETURN_NONE;
}

// The outcome `exit` records: `result` (any JSON value, None included) for a completed flow,
// `error` (an object) for a failed one; none when not given. False with TypeError raised
// on a mismatch or a value without a JSON form.
bool exit_outcome(journal::FlowStatus status, PyObject* result, PyObject* error,
                  std::optional<Json>* outcome) {
  // Example: status "failed" with result given raises TypeError, as does status "completed" with a
  // non-None error. An error of None is treated as not given.
  const bool completed = status == journal::FlowStatus::kCompleted;
  if ((result && !completed) || (error && error != Py_None && completed)) {
    PyErr_SetString(PyExc_TypeError, completed ? "exit(): error= is for status \"failed\""
                                               : "exit(): result= is for status \"completed\"");
    return false;
  }
  // A result of None is a real pointer and is recorded as JSON null. A result left out is a null
  // pointer and records nothing.
  PyObject* given = completed ? result : (error == Py_None ? nullptr : error);
  if (!given) return true;
  auto value = to_json(given, NonFinite::kKeep);
  if (!value.ok()) {
    PyErr_Format(PyExc_TypeError, "exit() argument '%s' has no JSON form: %s",
                 completed ? "result" : "error", value.error().c_str());
    return false;
  }
  // Only after the JSON conversion is the error's shape checked: error="boom" converts to a JSON
  // string and is rejected here.
  if (!completed && !value->is_object()) {
    PyErr_SetString(PyExc_TypeError, "exit() argument 'error' must be a dict");
    return false;
  }
  *outcome = std::move(value).value();
  return true;
}

PyObject* flow_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ModuleState& st = flow_state(self);
  VORN_PY_GUARD_BEGIN
  PyObject* a[3];
  // Only status is required. A missing result or error stays a null pointer in a, which is the
  // "not given" case exit_outcome tests.
  if (!bind_args("exit", args, nargs, kwnames, {"status", "result", "error"}, 1, a)) {
    return nullptr;
  }
  journal::FlowStatus status;
  if (!parse_exit_status(st, a, 1, nullptr, "exit", &status)) return nullptr;
  std::optional<Json> outcome;
  // The outcome is validated before close_flow, so a bad result or error raises and leaves the
  // flow open.
  if (!exit_outcome(status, a[1], a[2], &outcome)) return nullptr;
  return close_flow(st, *flow_of(self), status, std::move(outcome));
  VORN_PY_GUARD_END(st)
}

// The error a flow failed with records: {"type": "<module>.<qualname>" (the qualified name
// alone for builtins), "message": str(exc)}. Parts that cannot be read are left empty.
Json error_of(PyObject* exc_type, PyObject* exc) {
  // Any failure, or an attribute that is not a str, yields "". The error is always cleared, so
  // error_of never returns with an exception set.
  auto text_attr = [](PyObject* obj, const char* name) {
    std::string text;
    Ref value = Ref::steal(PyObject_GetAttrString(obj, name));
    if (value && PyUnicode_Check(value.get())) {
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(value.get(), &size);
      if (utf8) text.assign(utf8, static_cast<std::size_t>(size));
    }
    PyErr_Clear();
    return text;
  };
  const std::string module = text_attr(exc_type, "__module__");
  const std::string qualname = text_attr(exc_type, "__qualname__");
  std::string message;
  // str(exc) may itself raise. That failure is cleared, and the message is then "".
  if (exc && exc != Py_None) {
    Ref text = Ref::steal(PyObject_Str(exc));
    if (text) {
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
      if (utf8) message.assign(utf8, static_cast<std::size_t>(size));
    }
    PyErr_Clear();
  }
  // Example: ValueError("bad") gives {"type": "ValueError", "message": "bad"}, and a class
  // Job.Boom in module app.jobs gives "app.jobs.Job.Boom". An unreadable module leaves the
  // qualified name alone.
  return Json{{"type", module.empty() || module == "builtins" ? qualname : module + "." + qualname},
              {"message", message}};
}

// What leaving a `with` block does to the flow: a normal exit completes it, an Exception
// fails it, any other BaseException (Ctrl-C, SystemExit, a cancelled task) leaves it
// running for recovery (no status). False with an exception set when `exc_type` cannot be
// read.
bool status_on_leaving(PyObject* exc_type, std::optional<journal::FlowStatus>* status) {
  // Reset first, so a BaseException that is not an Exception leaves the status empty and
  // close_flow abandons the flow.
  status->reset();
  if (exc_type == Py_None) {
    *status = journal::FlowStatus::kCompleted;
    return true;
  }
  // PyObject_IsSubclass returns -1 when exc_type is not a class. That error then propagates out of
  // __exit__.
  const int is_exception = PyObject_IsSubclass(exc_type, PyExc_Exception);
  if (is_exception < 0) return false;
  if (is_exception) *status = journal::FlowStatus::kFailed;
  return true;
}

// Returns a new reference to self only while the flow is open. Entering a closed flow raises
// before the block runs.
PyObject* flow_enter_context(PyObject* self, PyObject*) {
  ModuleState& st = flow_state(self);
  VORN_PY_GUARD_BEGIN
  if (!open_slot(st, *flow_of(self))) return nullptr;
  return Ref::borrow(self).release();
  VORN_PY_GUARD_END(st)
}

PyObject* flow_exit_context(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  ModuleState& st = flow_state(self);
  VORN_PY_GUARD_BEGIN
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "__exit__ expected 3 arguments");
    return nullptr;
  }
  std::optional<journal::FlowStatus> status;
  if (!status_on_leaving(args[0], &status)) return nullptr;
  std::optional<Json> outcome;
  // Only a failed status records an outcome. A normal exit completes the flow with no result.
  if (status == journal::FlowStatus::kFailed) outcome = error_of(args[0], args[1]);
  // close_flow returns a new reference to None or null. The Ref drops the None; null means its
  // error is already set.
  Ref closed = Ref::steal(close_flow(st, *flow_of(self), status, std::move(outcome)));
  if (!closed) return nullptr;
  Py_RETURN_FALSE;  // the exception, if any, propagates
  VORN_PY_GUARD_END(st)
}

// The flow is returned through a future already resolved on the caller's running loop. If no loop
// is running, running_loop_or_null leaves its error and this returns null.
PyObject* flow_aenter(PyObject* self, PyObject*) {
  ModuleState& st = flow_state(self);
  VORN_PY_GUARD_BEGIN
  if (!open_slot(st, *flow_of(self))) return nullptr;
  Ref loop = Ref::steal(running_loop_or_null(st));
  if (!loop) return nullptr;
  Ref future = Ref::steal(PyObject_CallMethodNoArgs(loop.get(), st.strings.create_future));
  if (!future) return nullptr;
  Ref set = Ref::steal(PyObject_CallMethodOneArg(future.get(), st.strings.set_result, self));
  if (!set) return nullptr;
  return future.release();
  VORN_PY_GUARD_END(st)
}

PyObject* flow_aexit(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  ModuleState& st = flow_state(self);
  VORN_PY_GUARD_BEGIN
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "__aexit__ expected 3 arguments");
    return nullptr;
  }
  std::optional<journal::FlowStatus> status;
  if (!status_on_leaving(args[0], &status)) return nullptr;
  std::optional<Json> outcome;
  if (status == journal::FlowStatus::kFailed) outcome = error_of(args[0], args[1]);
  // The running loop is needed here too: without one, __aexit__ fails before anything is closed.
  Ref loop = Ref::steal(running_loop_or_null(st));
  if (!loop) return nullptr;
  // Closed on the worker pool: the flow's steps still in flight need this loop to finish.
  return start_async_flow_close(st, flow_of(self), status, loop.get(), std::move(outcome));
  VORN_PY_GUARD_END(st)
}

// The flow id and the entry's info answer after the flow is closed too, as a closed file
// keeps its name: a caller reads them after its `with` block.
PyObject* flow_get_flow_id(PyObject* self, void*) {
  ModuleState& st = flow_state(self);
  VORN_PY_GUARD_BEGIN
  const core::CoreFlow& flow = *flow_of(self);
  const std::string& id = flow.flow_id();
  return PyUnicode_DecodeUTF8(id.data(), static_cast<Py_ssize_t>(id.size()), nullptr);
  VORN_PY_GUARD_END(st)
}

PyObject* flow_get_record(PyObject* self, void*) {
  ModuleState& st = flow_state(self);
  VORN_PY_GUARD_BEGIN
  const core::CoreFlow& flow = *flow_of(self);
  // Unlike flow_id and info, record checks the slot, so it raises on a closed flow.
  if (!open_slot(st, flow)) return nullptr;
  // from_json may return null with an error set, which is passed straight to Python.
  return from_json(flow.info().record).release();
  VORN_PY_GUARD_END(st)
}

PyObject* flow_get_info(PyObject* self, void*) {
  ModuleState& st = flow_state(self);
  VORN_PY_GUARD_BEGIN
  return flow_info_to_py(st, flow_of(self)->info());
  VORN_PY_GUARD_END(st)
}

void flow_dealloc(PyObject* self) {
  // The pointer was built in place by new_flow_object, so it is moved out and its member destroyed
  // explicitly rather than by a delete.
  auto* f = reinterpret_cast<FlowObject*>(self);
  std::shared_ptr<core::CoreFlow> flow = std::move(f->flow);
  f->flow.~shared_ptr();
  {
    // A flow dropped without exit stays running for recovery; dropping it joins its
    // heartbeat, which may need the interpreter lock to log.
    GilRelease nogil;
    flow.reset();
  }
  // tp_free still needs the type, so the type's reference is released only after the memory is
  // freed.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);  // an instance of a heap type holds its type
}

// The cast through a plain function pointer lets fastcall and no-argument functions fill the
// PyCFunction field. The flags in each entry tell Python the real signature.
#define VORN_FLOW_METHOD(name, fn, flags, doc) \
  { name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), flags, doc }

// Methods that take keyword arguments use this; __exit__ and __aexit__ use METH_FASTCALL alone and
// reject keywords.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// Each docstring opens with a signature line ended by "--" and a blank line, the form Python reads
// as the method's text signature. The null entry ends the table.
PyMethodDef kMethods[] = {
    VORN_FLOW_METHOD("execute", flow_execute, kFast,
                     "execute($self, request, effect, idempotency_key=None)\n--\n\n"
                     "Run one intercepted call as this flow's next journaled step and return "
                     "the outcome dict, which ends with \"replayed\". Calls of one flow are "
                     "admitted first come, first served; calls of different flows run "
                     "concurrently through the handle's engine."),
    VORN_FLOW_METHOD("execute_async", flow_execute_async, kFast,
                     "execute_async($self, request, effect, idempotency_key=None)\n--\n\n"
                     "The asynchronous twin of execute: an awaitable of the caller's running "
                     "event loop resolving to the same dict; calls awaited together are "
                     "journaled in the order execute_async was called."),
    VORN_FLOW_METHOD("journal_time", flow_journal_time, kFast,
                     "journal_time($self, key, now_ms)\n--\n\n"
                     "Journal a clock reading of this flow: returns now_ms on a live run and "
                     "the recorded value on replay."),
    VORN_FLOW_METHOD("journal_random", flow_journal_random, kFast,
                     "journal_random($self, key, data)\n--\n\n"
                     "Journal a random draw of this flow: returns data on a live run and the "
                     "recorded bytes on replay."),
    VORN_FLOW_METHOD("journal_time_async", flow_journal_time_async, kFast,
                     "journal_time_async($self, key, now_ms)\n--\n\n"
                     "journal_time awaited, for a caller on an event loop: an awaitable of the "
                     "running loop resolving to the same value; the journal is written off the "
                     "loop, and the read takes its place among the flow's steps when called."),
    VORN_FLOW_METHOD("journal_random_async", flow_journal_random_async, kFast,
                     "journal_random_async($self, key, data)\n--\n\n"
                     "journal_random awaited, for a caller on an event loop: an awaitable of "
                     "the running loop resolving to the same bytes; the journal is written off "
                     "the loop, and the read takes its place among the flow's steps when "
                     "called."),
    VORN_FLOW_METHOD("recorded_idempotency_key", flow_recorded_idempotency_key, kFast,
                     "recorded_idempotency_key($self, step_key)\n--\n\n"
                     "The idempotency key the crashed attempt of this flow's next step used, "
                     "when that step is recorded as running under step_key; otherwise None."),
    VORN_FLOW_METHOD("idempotency_key", flow_idempotency_key, kFast,
                     "idempotency_key($self, request, key=None, peek=False)\n--\n\n"
                     "The idempotency key to send with the request about to run as this "
                     "flow's next step: with peek, the key the crashed run of that step "
                     "recorded, when there is one; else key, when given; else \"vorn-\" and "
                     "32 hex digits derived from the flow id, the request's step key and how "
                     "many keys this Flow was asked for under that step key before, which a "
                     "resumed run derives again for the same request."),
    VORN_FLOW_METHOD("exit", flow_exit, kFast,
                     "exit($self, status, result=..., error=None)\n--\n\n"
                     "Close the flow with status \"completed\" or \"failed\" and stop its lease "
                     "heartbeat; steps admitted before it finish first. result (completed) or "
                     "error (failed, a dict) goes into the flow's record first. A no-op once "
                     "closed; every other member but flow_id and info then raises VornCoreError "
                     "(VORN-E040)."),
    VORN_FLOW_METHOD("__enter__", flow_enter_context, METH_NOARGS,
                     "__enter__($self)\n--\n\nThe flow itself."),
    VORN_FLOW_METHOD("__exit__", flow_exit_context, METH_FASTCALL,
                     "__exit__($self, exc_type, exc, tb)\n--\n\n"
                     "Complete the flow on a normal exit, fail it on an Exception (recording "
                     "its type and message), leave it running for recovery on any other "
                     "BaseException; never swallows it."),
    VORN_FLOW_METHOD("__aenter__", flow_aenter, METH_NOARGS,
                     "__aenter__($self)\n--\n\nAn awaitable of the flow itself."),
    VORN_FLOW_METHOD("__aexit__", flow_aexit, METH_FASTCALL,
                     "__aexit__($self, exc_type, exc, tb)\n--\n\n"
                     "As __exit__, awaited: the flow is closed without blocking the event "
                     "loop, after its steps in flight."),
    {nullptr, nullptr, 0, nullptr},
};

// Every setter is null, so all three attributes are read-only; the null entry ends the table.
PyGetSetDef kGetSet[] = {
    {"flow_id", flow_get_flow_id, nullptr, "The flow's identifier (also once closed).", nullptr},
    {"record", flow_get_record, nullptr,
     "The flow's record as entered: {\"input\", \"result\", \"error\"}, each member only "
     "when recorded.",
     nullptr},
    {"info", flow_get_info, nullptr,
     "The flow as it was entered: {\"flow_id\", \"replay\", \"status\"}, as enter_flow returns "
     "it (also once closed).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type's docstring, installed through the Py_tp_doc slot below.
constexpr const char* kFlowDoc =
    "A durable flow opened by VornCore.open_flow, apart from the handle's active flow. Its "
    "calls are its journaled steps; use it as a context manager (with or async with) to "
    "complete it, fail it on an exception, or leave it running for recovery on Ctrl-C.";

}  // namespace

// Takes ownership of the flow. If allocation fails, that last reference is dropped with the
// interpreter lock released, as in flow_dealloc, and null is returned with tp_alloc's error.
PyObject* new_flow_object(const ModuleState& st, std::shared_ptr<core::CoreFlow> flow) {
  PyObject* self = st.flow_type->tp_alloc(st.flow_type, 0);
  if (!self) {
    GilRelease nogil;
    flow.reset();
    return nullptr;
  }
  // tp_alloc returns raw memory, so the shared pointer is built in place; flow_dealloc destroys it
  // explicitly to match.
  new (&reinterpret_cast<FlowObject*>(self)->flow) std::shared_ptr<core::CoreFlow>(std::move(flow));
  return self;
}

// PyType_FromModuleAndSpec ties the new type to module, which is how the type's methods reach that
// module's state.
PyTypeObject* create_flow_type(PyObject* module) {
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(flow_dealloc)},
      {Py_tp_doc, const_cast<char*>(kFlowDoc)},
      {Py_tp_methods, kMethods},
      {Py_tp_getset, kGetSet},
      {0, nullptr},
  };
  // Final, with no instance dict and no weak references; made only by open_flow.
  PyType_Spec spec = {
      "vorn_core.Flow",
      static_cast<int>(sizeof(FlowObject)),
      0,
      Py_TPFLAGS_DEFAULT | kImmutableTypeFlag | kNoInstancesFlag,
      slots,
  };
  auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &spec, nullptr));
#if PY_VERSION_HEX < 0x030A0000
  // No flag for it yet: without tp_new, Python code cannot create an instance.
  if (type) type->tp_new = nullptr;
#endif
  // Null with an error set if the type could not be created.
  return type;
}

}  // namespace vorn::py
