/*
 * Implements Python-visible methods and getters of a handle over its core: most bind their
 * arguments with bind_args, convert them with the arg_ helpers, read from the core's engine or
 * current policy generation, and turn the result into a new Python object, raising through raise
 * on failure inside the VORN_PY_GUARD pair. Calls that may wait on another thread run with the
 * interpreter lock released. A policy generation is held by shared_ptr while values borrowed from
 * it are converted.
 */
#include <new>
#include <optional>

#include "api/policy/target_resolution.h"
#include "binding/args.h"
#include "binding/errors.h"
#include "binding/handle.h"
#include "binding/py_json.h"
#include "binding/records_py.h"
#include "events/event_sink.h"

namespace vorn::py {

PyObject* handle_report(PyObject* self, PyObject*) {
  ModuleState& st = handle_state(self);
  VORN_PY_GUARD_BEGIN
  // Held while the report is converted: the report points into the handle's engine.
  std::shared_ptr<core::CoreHandle> core = core_of(self);
  // The optional lets the snapshot be built inside the lock-free block yet outlive it, so
  // conversion runs after the lock is retaken.
  std::optional<ReportSnapshot> report;
  {
    // On a paused handle the report waits for the clock box, which a running call holds.
    GilRelease nogil;
    report.emplace(core->report_snapshot());
  }
  return report_to_py(st, *report);
  VORN_PY_GUARD_END(st)
}

PyObject* handle_flush_events(PyObject* self, PyObject*) {
  ModuleState& st = handle_state(self);
  VORN_PY_GUARD_BEGIN
  if (events::EventSink* sink = core_of(self)->engine()->sink()) {
    GilRelease nogil;
    sink->flush();
  }
  Py_RETURN_NONE;
  VORN_PY_GUARD_END(st)
}

PyObject* handle_advance_clock(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  ModuleState& st = handle_state(self);
  VORN_PY_GUARD_BEGIN
  PyObject* a[1];
  if (!bind_args("advance_clock", args, nargs, kwnames, {"ms"}, 1, a)) return nullptr;
  std::uint64_t ms = 0;
  if (!arg_u64("advance_clock", "ms", a[0], &ms)) return nullptr;
  core::CoreHandle& core = *core_of(self);
  // Only a paused handle can wait in advance_clock, so only then is the interpreter lock released;
  // the optional carries the status out of the scoped release.
  std::optional<Status<VornError>> advanced;
  if (!core.paused()) {
    advanced.emplace(core.advance_clock(ms));  // refused at once, nothing to wait for
  } else {
    GilRelease nogil;
    advanced.emplace(core.advance_clock(ms));
  }
  if (!advanced->ok()) return raise(st, advanced->error());
  Py_RETURN_NONE;
  VORN_PY_GUARD_END(st)
}

PyObject* handle_layer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ModuleState& st = handle_state(self);
  VORN_PY_GUARD_BEGIN
  PyObject* a[2];
  if (!bind_args("layer", args, nargs, kwnames, {"target", "key"}, 2, a)) return nullptr;
  std::string_view target, key;
  if (!arg_str("layer", "target", a[0], &target) || !arg_str("layer", "key", a[1], &key)) {
    return nullptr;
  }
  auto value = core_of(self)->policy()->layer(target, key);
  // No value for the key yields None rather than an error.
  if (!value) Py_RETURN_NONE;
  Ref out = from_json(*value);
  // A null from from_json leaves a Python exception pending; its text is taken into the raised
  // error.
  if (!out) {
    return raise(st, ErrorCode::kOperationFailed, "layer not encodable: " + take_exception_text());
  }
  return out.release();
  VORN_PY_GUARD_END(st)
}

PyObject* handle_flows_setting(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  ModuleState& st = handle_state(self);
  VORN_PY_GUARD_BEGIN
  PyObject* a[1];
  if (!bind_args("flows_setting", args, nargs, kwnames, {"key"}, 1, a)) return nullptr;
  std::string_view key;
  if (!arg_str("flows_setting", "key", a[0], &key)) return nullptr;
  // The document is kept by its generation, held here while the value is converted.
  std::shared_ptr<const PolicyGeneration> policy = core_of(self)->policy();
  const Json& document = policy->document();
  // find is only called on an object; a non-object document, a missing "flows" entry or a
  // non-object "flows" all give None.
  auto flows = document.is_object() ? document.find("flows") : document.end();
  if (!document.is_object() || flows == document.end() || !flows->is_object()) Py_RETURN_NONE;
  auto value = flows->find(key);
  if (value == flows->end()) Py_RETURN_NONE;
  Ref out = from_json(*value);
  if (!out) {
    return raise(st, ErrorCode::kOperationFailed,
                 "flows_setting not encodable: " + take_exception_text());
  }
  return out.release();
  VORN_PY_GUARD_END(st)
}

PyObject* handle_resolved(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  ModuleState& st = handle_state(self);
  VORN_PY_GUARD_BEGIN
  PyObject* a[1];
  if (!bind_args("resolved", args, nargs, kwnames, {"target"}, 1, a)) return nullptr;
  std::string_view target;
  if (!arg_str("resolved", "target", a[0], &target)) return nullptr;
  // The block is kept by its generation, held here while it is converted.
  std::shared_ptr<const PolicyGeneration> policy = core_of(self)->policy();
  Ref out = from_json(policy->target_block(target));
  if (!out) {
    return raise(st, ErrorCode::kOperationFailed,
                 "resolved not encodable: " + take_exception_text());
  }
  return out.release();
  VORN_PY_GUARD_END(st)
}

PyObject* handle_shadowed_keys(PyObject* self, PyObject*) {
  ModuleState& st = handle_state(self);
  VORN_PY_GUARD_BEGIN
  std::vector<ShadowedKey> keys = shadowed_keys(core_of(self)->policy()->policy());
  // The list is sized up front and filled with PyList_SET_ITEM, which steals each pair; a failed
  // pair returns null while Ref drops the partly filled list.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(keys.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The s# format uses each string's size, not a terminator, so embedded zero bytes are kept.
    PyObject* pair =
        Py_BuildValue("(s#s#)", keys[i].key.data(), static_cast<Py_ssize_t>(keys[i].key.size()),
                      keys[i].by.data(), static_cast<Py_ssize_t>(keys[i].by.size()));
    if (!pair) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return list.release();
  VORN_PY_GUARD_END(st)
}

PyObject* handle_resolve_target(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  ModuleState& st = handle_state(self);
  VORN_PY_GUARD_BEGIN
  constexpr const char* kFn = "resolve_target";
  PyObject* a[5];
  // Only method and host are required (2); absent optional arguments leave their slots null.
  if (!bind_args(kFn, args, nargs, kwnames, {"method", "host", "scheme", "port", "path"}, 2, a)) {
    return nullptr;
  }
  std::string_view method, host;
  std::optional<std::string_view> scheme, path;
  std::optional<std::uint16_t> port;
  if (!arg_str(kFn, "method", a[0], &method) || !arg_str(kFn, "host", a[1], &host) ||
      !arg_opt_str(kFn, "scheme", a[2], &scheme) || !arg_opt_str(kFn, "path", a[4], &path)) {
    return nullptr;
  }
  if (a[3] && a[3] != Py_None) {
    std::uint64_t p = 0;
    if (!arg_u64(kFn, "port", a[3], &p)) return nullptr;
    // arg_u64 accepts any unsigned 64-bit value, so the port range is checked here: 70000 raises
    // OverflowError, 65535 is kept.
    if (p > 65535) {
      PyErr_SetString(PyExc_OverflowError, "resolve_target() argument 'port' must be 0 to 65535");
      return nullptr;
    }
    port = static_cast<std::uint16_t>(p);
  }
  std::string key =
      core_of(self)->policy()->policy().resolve_target(method, host, scheme, port, path);
  // Decoded as strict UTF-8; a key that is not valid UTF-8 raises UnicodeDecodeError.
  return PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr);
  VORN_PY_GUARD_END(st)
}

// A static method: it is called without an instance (or a class), so without the module's
// state; it reads a fixed table, and only running out of memory can stop it.
PyObject* handle_known_llm_hosts(PyObject*, PyObject*) {
  try {
    auto hosts = Engine::known_llm_hosts();
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(hosts.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      // The (ss) format reads C strings, so each value stops at its first zero byte.
      PyObject* pair = Py_BuildValue("(ss)", hosts[i].first.c_str(), hosts[i].second.c_str());
      if (!pair) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
    }
    return list.release();
  } catch (const std::bad_alloc&) {
    // PyErr_NoMemory sets MemoryError and returns null, the failure result.
    return PyErr_NoMemory();
  }
}

PyObject* handle_persistent(PyObject* self, void*) {
  // A getter: true exactly when the core has a journal.
  return PyBool_FromLong(core_of(self)->journal() != nullptr);
}

PyObject* handle_policy_generation(PyObject* self, void*) {
  // Reads the number of whichever policy generation the core holds at the moment of the call.
  return PyLong_FromUnsignedLongLong(core_of(self)->policy()->number());
}

}  // namespace vorn::py
