/*
 * Implements the handle's Python methods for flows and the journal: entering, opening and exiting
 * a flow, journaled reads of time and random bytes, recorded idempotency keys, and listings of
 * journaled flows and steps. Each entry binds its arguments and then decides among three paths. A
 * read made from inside an effect passes straight through, a wait that would stall an event loop
 * is refused, and anything else calls the core with the interpreter lock released. The `slot_`
 * functions take the slot explicitly, so they serve both the handle's active slot and a caller
 * holding a dedicated flow's slot. The async forms hand the work to the starters in async_call.
 */
#include <string>

#include "api/codec/step_payload.h"
#include "api/text.h"
#include "binding/args.h"
#include "binding/async_call.h"
#include "binding/errors.h"
#include "binding/handle.h"
#include "binding/interruptible_wait.h"
#include "binding/py_json.h"
#include "binding/reentry_guard.h"
#include "core/core_flow.h"
#include "core/core_handle.h"
#include "journal/records.h"

namespace vorn::py {

namespace {

// Decodes strictly, since a null error handler means strict. Bytes that are not UTF-8 give a null
// Ref with UnicodeDecodeError set.
Ref str(std::string_view s) {
  return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
}

bool inside_own_step(const ModuleState& st, const core::FlowSlot& slot) {
  return inside_step_of(st, slot);
}

// The hint added to a stalled-loop error when the slot is not dedicated to one flow.
constexpr const char* kAwaitFirst =
    "await the flow's calls in flight (execute_async) before this one, or make it from a "
    "thread of its own (asyncio.to_thread)";
// A Flow's reads have awaitable forms of their own.
constexpr const char* kTimeAsync =
    "await flow.journal_time_async(key, now_ms), which waits off the loop";
constexpr const char* kRandomAsync =
    "await flow.journal_random_async(key, data), which waits off the loop";

}  // namespace

// A null `wait` selects the seven-name form, so the caller's method takes no `wait` and passing
// one fails in bind_args. The first two arguments are required. `a` starts zeroed so that an
// omitted optional argument reads as null.
bool bind_flow_entry(const char* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     core::FlowEntry* entry, bool* wait) {
  PyObject* a[8] = {};
  const bool bound = wait ? bind_args(fn, args, nargs, kwnames,
                                      {"entrypoint", "args_hash", "code_hash", "explicit_key",
                                       "lease_ms", "inputs", "max_attempts", "wait"},
                                      2, a)
                          : bind_args(fn, args, nargs, kwnames,
                                      {"entrypoint", "args_hash", "code_hash", "explicit_key",
                                       "lease_ms", "inputs", "max_attempts"},
                                      2, a);
  if (!bound) return false;
  // `*wait` is written only when `wait` was passed, so the caller's default holds otherwise. Any
  // truthy object counts as true.
  if (wait && a[7]) {
    const int truth = PyObject_IsTrue(a[7]);
    if (truth < 0) return false;
    *wait = truth == 1;
  }
  std::string_view entrypoint, args_hash;
  std::optional<std::string_view> code_hash, explicit_key;
  // An absent lease or a None lease keeps the core's default.
  std::uint64_t lease_ms = core::FlowEntry::kDefaultLeaseMs;
  if (!arg_str(fn, "entrypoint", a[0], &entrypoint) ||
      !arg_str(fn, "args_hash", a[1], &args_hash) ||
      !arg_opt_str(fn, "code_hash", a[2], &code_hash) ||
      !arg_opt_str(fn, "explicit_key", a[3], &explicit_key) ||
      (a[4] && a[4] != Py_None && !arg_u64(fn, "lease_ms", a[4], &lease_ms))) {
    return false;
  }
  entry->entrypoint = std::string(entrypoint);
  entry->args_hash = std::string(args_hash);
  if (code_hash) entry->code_hash.emplace(*code_hash);
  if (explicit_key) entry->explicit_key.emplace(*explicit_key);
  entry->lease_ms = lease_ms;
  // Inputs are stored as JSON with non-finite floats kept. An object with no JSON form is a
  // TypeError naming the method.
  if (a[5] && a[5] != Py_None) {
    auto inputs = to_json(a[5], NonFinite::kKeep);
    if (!inputs.ok()) {
      PyErr_Format(PyExc_TypeError, "%s() argument 'inputs' has no JSON form: %s", fn,
                   inputs.error().c_str());
      return false;
    }
    entry->inputs = std::move(inputs).value();
  }
  if (a[6] && a[6] != Py_None) {
    std::uint64_t max_attempts = 0;
    if (!arg_u64(fn, "max_attempts", a[6], &max_attempts)) return false;
    // The count must fit the core's 32-bit field and allow at least one attempt. For example, 0
    // and 4294967296 both raise ValueError, while 5 is stored as 5.
    if (max_attempts < 1 || max_attempts > UINT32_MAX) {
      PyErr_Format(PyExc_ValueError, "%s() argument 'max_attempts' must be 1 to %u, got %llu", fn,
                   UINT32_MAX, static_cast<unsigned long long>(max_attempts));
      return false;
    }
    entry->max_attempts = static_cast<std::uint32_t>(max_attempts);
  }
  return true;
}

// Builds a dict with the keys flow_id, replay and status, where status is the journal's text for
// the flow's status. A failure to build it becomes kOperationFailed carrying the Python error's
// text.
PyObject* flow_info_to_py(const ModuleState& st, const core::FlowInfo& info) {
  Ref d = Ref::steal(PyDict_New());
  if (!d || PyDict_SetItemString(d.get(), "flow_id", str(info.flow_id).get()) < 0 ||
      PyDict_SetItemString(d.get(), "replay", info.replay ? Py_True : Py_False) < 0 ||
      PyDict_SetItemString(d.get(), "status", str(journal::flow_status_text(info.status)).get()) <
          0) {
    return raise(st, ErrorCode::kOperationFailed,
                 "flow info not encodable: " + take_exception_text());
  }
  return d.release();
}

// Only "completed" and "failed" are accepted. Any other string, such as "done", raises with the
// value quoted.
bool parse_exit_status(const ModuleState& st, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, const char* fn, journal::FlowStatus* final_status) {
  PyObject* a[1];
  if (!bind_args(fn, args, nargs, kwnames, {"status"}, 1, a)) return false;
  std::string_view status;
  if (!arg_str(fn, "status", a[0], &status)) return false;
  if (status == "completed") {
    *final_status = journal::FlowStatus::kCompleted;
  } else if (status == "failed") {
    *final_status = journal::FlowStatus::kFailed;
  } else {
    raise(st, ErrorCode::kOperationFailed,
          "exit_flow status must be \"completed\" or \"failed\", got " + quote(status));
    return false;
  }
  return true;
}

PyObject* handle_enter_flow(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  ModuleState& st = handle_state(self);
  VORN_PY_GUARD_BEGIN
  core::FlowEntry entry;
  if (!bind_flow_entry("enter_flow", args, nargs, kwnames, &entry, nullptr)) return nullptr;
  core::CoreHandle& core = *core_of(self);
  // Entering a flow needs a configured journal, so without one the call fails before any wait.
  if (!core.journal()) return raise(st, ErrorCode::kOperationFailed, core::kNoJournalMessage);
  if (inside_own_step(st, *core.active_slot())) {
    // Replacing the open flow would pull it out from under the step that is running it.
    return raise(st, ErrorCode::kOperationFailed,
                 "enter_flow called from inside an effect of this handle's running call; enter "
                 "the flow before the call or after it returns");
  }
  std::optional<Result<core::FlowInfo, VornError>> entered;
  {
    // Entering waits for the clock box and the journal, then for the slot.
    InterruptibleGilRelease nogil;
    entered.emplace(core.enter_flow(entry, nogil.check()));
  }
  if (!entered->ok()) return raise(st, entered->error());
  return flow_info_to_py(st, entered->value());
  VORN_PY_GUARD_END(st)
}

// Unlike `enter_flow`, this returns a new flow object for the opened flow and accepts `wait`. With
// `wait` false, the flow is not waited for.
PyObject* handle_open_flow(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  ModuleState& st = handle_state(self);
  VORN_PY_GUARD_BEGIN
  core::FlowEntry entry;
  bool wait = false;
  if (!bind_flow_entry("open_flow", args, nargs, kwnames, &entry, &wait)) return nullptr;
  const std::shared_ptr<core::CoreHandle>& core = core_of(self);
  std::optional<Result<std::shared_ptr<core::CoreFlow>, VornError>> opened;
  {
    // Entering waits for the clock box and the journal; with `wait`, first for the flow's
    // turn, which Ctrl-C ends.
    InterruptibleGilRelease nogil;
    opened.emplace(core->open_flow(entry, wait, nogil.check()));
  }
  if (!opened->ok()) return raise(st, opened->error());
  return new_flow_object(st, std::move(*opened).value());
  VORN_PY_GUARD_END(st)
}

PyObject* handle_open_flow_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  ModuleState& st = handle_state(self);
  VORN_PY_GUARD_BEGIN
  core::FlowEntry entry;
  if (!bind_flow_entry("open_flow_async", args, nargs, kwnames, &entry, nullptr)) return nullptr;
  // The loop is fetched before anything starts, so a call without a running loop raises asyncio's
  // RuntimeError and opens nothing.
  Ref loop = Ref::steal(running_loop_or_null(st));
  if (!loop) return nullptr;
  return start_async_open_flow(st, core_of(self), std::move(entry), loop.get());
  VORN_PY_GUARD_END(st)
}

PyObject* handle_exit_flow(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  ModuleState& st = handle_state(self);
  VORN_PY_GUARD_BEGIN
  journal::FlowStatus final_status;
  if (!parse_exit_status(st, args, nargs, kwnames, "exit_flow", &final_status)) return nullptr;
  core::CoreHandle& core = *core_of(self);
  // The checks run in order: the own-step check, then the stall check, and only then the wait.
  if (inside_own_step(st, *core.active_slot())) {
    return raise(st, ErrorCode::kOperationFailed,
                 "exit_flow called from inside an effect of this handle's running call; exit "
                 "the flow after the call returns");
  }
  // Closing waits for the slot. On a thread whose loop still has calls of this slot in flight,
  // that wait would not end, so it is refused with the `kAwaitFirst` hint.
  if (closing_would_stall_a_loop(*core.active_slot())) {
    return raise(st, stalled_loop_error("exit_flow", kAwaitFirst));
  }
  std::optional<Status<VornError>> completed;
  {
    // Waits for the slot; stamping the status waits on the journal; dropping the flow
    // waits for a lease renewal in progress.
    InterruptibleGilRelease nogil;
    completed.emplace(core.exit_flow(final_status, nogil.check()));
  }
  if (!completed->ok()) return raise(st, completed->error());
  Py_RETURN_NONE;
  VORN_PY_GUARD_END(st)
}

namespace {

// journal_time's (key, now_ms), for `fn`; false with an exception set.
bool bind_time_args(const char* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::string_view* key, std::int64_t* now_ms) {
  // Both `key` and `now_ms` are required, and `now_ms` must fit a signed 64-bit integer.
  PyObject* a[2];
  return bind_args(fn, args, nargs, kwnames, {"key", "now_ms"}, 2, a) &&
         arg_str(fn, "key", a[0], key) && arg_i64(fn, "now_ms", a[1], now_ms);
}

// journal_random's (key, data), `data` copied, for `fn`; false with an exception set.
bool bind_random_args(const char* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      std::string_view* key, journal::Bytes* data) {
  PyObject* a[2];
  if (!bind_args(fn, args, nargs, kwnames, {"key", "data"}, 2, a)) return false;
  if (!arg_str(fn, "key", a[0], key)) return false;
  // Accepts bytes, bytearray, memoryview and other buffer exporters. A str is refused with the
  // same TypeError.
  if (PyUnicode_Check(a[1]) || !PyObject_CheckBuffer(a[1])) {
    PyErr_Format(PyExc_TypeError, "%s() argument 'data' must be a bytes-like object, not %.200s",
                 fn, Py_TYPE(a[1])->tp_name);
    return false;
  }
  Py_buffer view;
  // The bytes are copied out before the buffer is released, so `data` stays valid after the Python
  // object changes or goes away. PyBUF_SIMPLE asks for one contiguous block.
  if (PyObject_GetBuffer(a[1], &view, PyBUF_SIMPLE) < 0) return false;
  const auto* p = static_cast<const std::uint8_t*>(view.buf);
  data->assign(p, p + view.len);
  PyBuffer_Release(&view);
  return true;
}

Ref bytes_of(const journal::Bytes& data) {
  return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                              static_cast<Py_ssize_t>(data.size())));
}

// A future of `loop` already resolved with `value` (steals it): a read made inside an
// effect, passed straight through. Null with an exception set.
PyObject* resolved_future(const ModuleState& st, PyObject* loop, Ref value) {
  if (!value) return nullptr;
  Ref future = Ref::steal(PyObject_CallMethodNoArgs(loop, st.strings.create_future));
  Ref set =
      future
          ? Ref::steal(PyObject_CallMethodOneArg(future.get(), st.strings.set_result, value.get()))
          : Ref();
  return set ? future.release() : nullptr;
}

}  // namespace

PyObject* slot_journal_time(ModuleState& st, core::CoreHandle& core, core::FlowSlot& slot,
                            PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr const char* kFn = "journal_time";
  std::string_view key;
  std::int64_t now_ms = 0;
  if (!bind_time_args(kFn, args, nargs, kwnames, &key, &now_ms)) return nullptr;
  // A read made inside a running effect is neither journaled nor substituted: on replay the
  // effect does not run, so its incidental reads never happen.
  if (inside_effect(st) || inside_own_step(st, slot)) return PyLong_FromLongLong(now_ms);
  if (waiting_would_stall_a_loop(slot)) {
    // The hint depends on the slot. A flow's dedicated slot points to the awaitable read, and
    // otherwise the hint is to await the calls in flight first.
    return raise(st, stalled_loop_error(kFn, slot.dedicated() ? kTimeAsync : kAwaitFirst));
  }
  std::optional<Result<std::int64_t, VornError>> value;
  {
    InterruptibleGilRelease nogil;
    value = core.journal_time(slot, key, now_ms, nogil.check());
  }
  // An empty result means no flow was open on the slot. A dedicated slot reports that its flow is
  // closed, and the handle's slot reports a read outside a flow.
  if (!value) {
    if (slot.dedicated()) return raise(st, core::flow_closed_error(slot.flow_id()));
    return raise(st, ErrorCode::kOperationFailed, "journal_time called outside a flow");
  }
  if (!value->ok()) return raise(st, value->error());
  return PyLong_FromLongLong(value->value());
}

PyObject* slot_journal_random(ModuleState& st, core::CoreHandle& core, core::FlowSlot& slot,
                              PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr const char* kFn = "journal_random";
  std::string_view key;
  journal::Bytes data;
  if (!bind_random_args(kFn, args, nargs, kwnames, &key, &data)) return nullptr;
  // Inside an effect, the caller's bytes come back as they were given.
  if (inside_effect(st) || inside_own_step(st, slot)) return bytes_of(data).release();
  if (waiting_would_stall_a_loop(slot)) {
    return raise(st, stalled_loop_error(kFn, slot.dedicated() ? kRandomAsync : kAwaitFirst));
  }
  std::optional<Result<journal::Bytes, VornError>> value;
  {
    InterruptibleGilRelease nogil;
    value = core.journal_random(slot, key, data, nogil.check());
  }
  if (!value) {
    if (slot.dedicated()) return raise(st, core::flow_closed_error(slot.flow_id()));
    return raise(st, ErrorCode::kOperationFailed, "journal_random called outside a flow");
  }
  if (!value->ok()) return raise(st, value->error());
  return bytes_of(value->value()).release();
}

PyObject* slot_journal_time_async(ModuleState& st, const std::shared_ptr<core::FlowSlot>& slot,
                                  PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string_view key;
  std::int64_t now_ms = 0;
  if (!bind_time_args("journal_time_async", args, nargs, kwnames, &key, &now_ms)) return nullptr;
  Ref loop = Ref::steal(running_loop_or_null(st));
  if (!loop) return nullptr;
  // No stall check is needed here because the journaled read waits off the loop. Inside an effect,
  // the value is still delivered as an awaitable, through a future that is already resolved.
  if (inside_effect(st) || inside_own_step(st, *slot)) {
    return resolved_future(st, loop.get(), Ref::steal(PyLong_FromLongLong(now_ms)));
  }
  return start_async_journal_time(st, slot, std::string(key), now_ms, loop.get());
}

PyObject* slot_journal_random_async(ModuleState& st, const std::shared_ptr<core::FlowSlot>& slot,
                                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string_view key;
  journal::Bytes data;
  if (!bind_random_args("journal_random_async", args, nargs, kwnames, &key, &data)) {
    return nullptr;
  }
  Ref loop = Ref::steal(running_loop_or_null(st));
  if (!loop) return nullptr;
  if (inside_effect(st) || inside_own_step(st, *slot)) {
    return resolved_future(st, loop.get(), bytes_of(data));
  }
  return start_async_journal_random(st, slot, std::string(key), std::move(data), loop.get());
}

bool slot_recorded_key(ModuleState& st, core::CoreHandle& core, core::FlowSlot& slot,
                       const char* member, std::string_view step_key,
                       std::optional<std::string>* key) {
  // `key` is cleared first, so every successful return that has no key leaves it empty.
  key->reset();
  // A call made inside a running effect is passed straight through and never journaled,
  // so no recorded key is due for it.
  if (inside_effect(st) || inside_own_step(st, slot)) return true;
  if (waiting_would_stall_a_loop(slot)) {
    raise(st, stalled_loop_error(member,
                                 "inside the effect, VornCore.current_idempotency_key() gives "
                                 "its own step's recorded key"));
    return false;
  }
  std::optional<std::optional<std::string>> recorded;
  {
    InterruptibleGilRelease nogil;
    recorded = core.recorded_idempotency_key(slot, step_key, nogil.check());
  }
  // With no flow open, a dedicated slot is an error. The handle's slot returns true with no key,
  // which its method turns into None.
  if (!recorded && slot.dedicated()) {
    raise(st, core::flow_closed_error(slot.flow_id()));
    return false;
  }
  // A flow that has no key recorded for `step_key` also leaves `key` empty.
  if (recorded) *key = std::move(*recorded);
  return true;
}

PyObject* slot_recorded_idempotency_key(ModuleState& st, core::CoreHandle& core,
                                        core::FlowSlot& slot, PyObject* const* args,
                                        Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_args("recorded_idempotency_key", args, nargs, kwnames, {"step_key"}, 1, a)) {
    return nullptr;
  }
  std::string_view step_key;
  if (!arg_str("recorded_idempotency_key", "step_key", a[0], &step_key)) return nullptr;
  std::optional<std::string> key;
  if (!slot_recorded_key(st, core, slot, "recorded_idempotency_key", step_key, &key)) {
    return nullptr;
  }
  if (!key) Py_RETURN_NONE;
  return str(*key).release();
}

// The class's module state is used because no instance is involved.
PyObject* handle_current_idempotency_key(PyObject* cls, PyObject*) {
  // A class method: the class holds the module whose effects set the key.
  return current_step_idempotency_key(type_state(reinterpret_cast<PyTypeObject*>(cls)));
}

PyObject* handle_journal_time(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  ModuleState& st = handle_state(self);
  VORN_PY_GUARD_BEGIN
  core::CoreHandle& core = *core_of(self);
  return slot_journal_time(st, core, *core.active_slot(), args, nargs, kwnames);
  VORN_PY_GUARD_END(st)
}

PyObject* handle_journal_random(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  ModuleState& st = handle_state(self);
  VORN_PY_GUARD_BEGIN
  core::CoreHandle& core = *core_of(self);
  return slot_journal_random(st, core, *core.active_slot(), args, nargs, kwnames);
  VORN_PY_GUARD_END(st)
}

PyObject* handle_recorded_idempotency_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  ModuleState& st = handle_state(self);
  VORN_PY_GUARD_BEGIN
  core::CoreHandle& core = *core_of(self);
  return slot_recorded_idempotency_key(st, core, *core.active_slot(), args, nargs, kwnames);
  VORN_PY_GUARD_END(st)
}

namespace {

// A null `value` means its creation failed and left an exception set. The dict does not take over
// the reference, so the Ref releases its own when it goes out of scope.
bool set_item(PyObject* d, const char* key, Ref value) {
  return value && PyDict_SetItemString(d, key, value.get()) == 0;
}

Ref opt_i64(const std::optional<std::int64_t>& v) {
  return v ? Ref::steal(PyLong_FromLongLong(*v)) : Ref::borrow(Py_None);
}

Ref opt_str(const std::optional<std::string>& v) {
  return v ? str(*v) : Ref::borrow(Py_None);
}

Ref step_to_py(const journal::KeyedStep& step) {
  const journal::StepOutcome& o = step.outcome;
  Ref payload = Ref::borrow(Py_None);
  // A payload that cannot be decoded, or whose JSON has no Python form, reads as None. The step is
  // still listed with its other fields.
  if (o.payload) {
    if (auto value = decode_payload(*o.payload)) payload = from_json(*value);
    // A payload no Python value can hold reads as undecodable: None, and the step listed.
    if (!payload) {
      PyErr_Clear();
      payload = Ref::borrow(Py_None);
    }
  }
  Ref d = Ref::steal(PyDict_New());
  // The keys are attempt, ended_at (None when absent), kind, payload, started_at, status and
  // step_key. The first failed conversion stops the dict and returns a null Ref with the error
  // pending.
  if (!d || !set_item(d.get(), "attempt", Ref::steal(PyLong_FromUnsignedLong(o.attempt))) ||
      !set_item(d.get(), "ended_at", opt_i64(o.ended_at)) ||
      !set_item(d.get(), "kind", str(journal::step_kind_text(o.kind))) ||
      !set_item(d.get(), "payload", std::move(payload)) ||
      !set_item(d.get(), "started_at", Ref::steal(PyLong_FromLongLong(o.started_at))) ||
      !set_item(d.get(), "status", str(journal::step_status_text(o.status))) ||
      !set_item(d.get(), "step_key", str(step.step_key))) {
    return Ref();
  }
  return d;
}

Ref flow_to_py(const journal::FlowDescriptor& f) {
  Ref d = Ref::steal(PyDict_New());
  // code_hash is None when absent. All other fields are always present.
  if (!d || !set_item(d.get(), "args_hash", str(f.args_hash)) ||
      !set_item(d.get(), "code_hash", opt_str(f.code_hash)) ||
      !set_item(d.get(), "created_at", Ref::steal(PyLong_FromLongLong(f.created_at))) ||
      !set_item(d.get(), "entrypoint", str(f.entrypoint)) ||
      !set_item(d.get(), "flow_id", str(f.flow_id)) ||
      !set_item(d.get(), "status", str(journal::flow_status_text(f.status))) ||
      !set_item(d.get(), "updated_at", Ref::steal(PyLong_FromLongLong(f.updated_at)))) {
    return Ref();
  }
  return d;
}

// Converts rows read through the core handle; a read error raises as it is.
template <class Rows, class Convert>
PyObject* rows_to_py(const ModuleState& st, const char* name, Rows& rows, Convert&& convert) {
  // A core read error is raised as it is, without the "not encodable" wrapping.
  if (!rows.ok()) return raise(st, rows.error());
  // The list is created at its full length, and PyList_SET_ITEM takes over each item's reference.
  // If a conversion fails, dropping the partly filled list is fine, because its empty slots are
  // null.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(rows.value().size())));
  for (std::size_t i = 0; list && i < rows.value().size(); ++i) {
    Ref item = convert(rows.value()[i]);
    if (!item) {
      list = Ref();
      break;
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  // Covers both a failed list allocation and a failed row conversion. For example, a row that
  // cannot be converted in steps_for_flow becomes kOperationFailed with "steps_for_flow not
  // encodable: " and the Python error's text.
  if (!list) {
    return raise(st, ErrorCode::kOperationFailed,
                 std::string(name) + " not encodable: " + take_exception_text());
  }
  return list.release();
}

}  // namespace

PyObject* handle_steps_for_flow(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  ModuleState& st = handle_state(self);
  VORN_PY_GUARD_BEGIN
  PyObject* a[1];
  if (!bind_args("steps_for_flow", args, nargs, kwnames, {"flow_id"}, 1, a)) return nullptr;
  std::string_view flow_id;
  if (!arg_str("steps_for_flow", "flow_id", a[0], &flow_id)) return nullptr;
  core::CoreHandle& core = *core_of(self);
  std::optional<Result<std::vector<journal::KeyedStep>, VornError>> rows;
  {
    // The read waits on the journal (a locked file, a remote server); it reaches the
    // journal through the engine alone, never through a flow slot or the clock box.
    GilRelease nogil;
    rows.emplace(core.steps_for_flow(std::string(flow_id)));
  }
  return rows_to_py(st, "steps_for_flow", *rows, step_to_py);
  VORN_PY_GUARD_END(st)
}

PyObject* handle_flows_by_entrypoint(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  ModuleState& st = handle_state(self);
  VORN_PY_GUARD_BEGIN
  PyObject* a[1];
  if (!bind_args("flows_by_entrypoint", args, nargs, kwnames, {"entrypoint"}, 1, a)) {
    return nullptr;
  }
  std::string_view entrypoint;
  if (!arg_str("flows_by_entrypoint", "entrypoint", a[0], &entrypoint)) return nullptr;
  core::CoreHandle& core = *core_of(self);
  std::optional<Result<std::vector<journal::FlowDescriptor>, VornError>> rows;
  {
    // This is a plain release of the lock with no interrupt check. Ctrl-C is handled only after
    // the read returns.
    GilRelease nogil;
    rows.emplace(core.flows_by_entrypoint(entrypoint));
  }
  return rows_to_py(st, "flows_by_entrypoint", *rows, flow_to_py);
  VORN_PY_GUARD_END(st)
}

}  // namespace vorn::py
