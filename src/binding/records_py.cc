#include "binding/records_py.h"

#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "binding/errors.h"
#include "binding/py_json.h"
#include "binding/py_strings.h"

namespace vorn::py {

namespace {

// Reads a str into `out`; false when `obj` is not an exact str or not encodable.
bool exact_str(PyObject* obj, std::string* out) {
  if (!PyUnicode_CheckExact(obj)) return false;
  Py_ssize_t n = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &n);
  if (!data) {
    PyErr_Clear();
    return false;
  }
  out->assign(data, static_cast<std::size_t>(n));
  return true;
}

enum class RequestKey { kV, kTarget, kOp, kIdempotent, kArgsHash, kCacheable, kOther };

// Which request member `key` names. Keys written as literals are the interned strings
// themselves; keys built at run time (for example by json.loads) are compared by value.
RequestKey request_key(const Strings& s, PyObject* key) {
  PyObject* const names[] = {s.v, s.target, s.op, s.idempotent, s.args_hash, s.cacheable};
  for (int i = 0; i < 6; ++i) {
    if (key == names[i]) return static_cast<RequestKey>(i);
  }
  if (!PyUnicode_CheckExact(key)) return RequestKey::kOther;
  for (int i = 0; i < 6; ++i) {
    if (PyUnicode_Compare(key, names[i]) == 0) return static_cast<RequestKey>(i);
  }
  return RequestKey::kOther;
}

// The common shape of a request, read straight from the dict: exactly the known keys with
// well-typed values. Anything else is left to the general path, which also produces the
// exact error texts.
std::optional<Request> decode_request_fast(const Strings& s, PyObject* obj) {
  if (!PyDict_CheckExact(obj)) return std::nullopt;
  Request r;
  bool has_v = false, has_target = false, has_op = false;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(obj, &pos, &key, &value)) {
    switch (request_key(s, key)) {
      case RequestKey::kV: {
        if (!PyLong_CheckExact(value)) return std::nullopt;
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow || v < 0 || v > 0xffffffffLL) return std::nullopt;
        r.v = static_cast<std::uint32_t>(v);
        has_v = true;
        break;
      }
      case RequestKey::kTarget:
        if (!exact_str(value, &r.target)) return std::nullopt;
        has_target = true;
        break;
      case RequestKey::kOp:
        if (!exact_str(value, &r.op)) return std::nullopt;
        has_op = true;
        break;
      case RequestKey::kIdempotent:
        if (!PyBool_Check(value)) return std::nullopt;
        r.idempotent = value == Py_True;
        break;
      case RequestKey::kCacheable:
        if (!PyBool_Check(value)) return std::nullopt;
        r.cacheable = value == Py_True;
        break;
      case RequestKey::kArgsHash:
        if (value != Py_None && !exact_str(value, &r.args_hash.emplace())) return std::nullopt;
        break;
      case RequestKey::kOther:
        return std::nullopt;
    }
  }
  if (!has_v || !has_target || !has_op) return std::nullopt;
  return r;
}

// Deep enough for any payload worth passing on whole; the conversion refuses deeper ones.
constexpr int kMaxPlainDepth = 256;

// Whether `obj` comes back from its JSON form as an equal object of the same types, the
// same order and the same nesting: None, a bool, an exact int of 64 bits, a finite exact
// float, an exact ASCII str, an exact list of such values, or an exact dict of them whose
// ASCII str keys are in ascending order (JSON objects come back sorted). Everything else
// (tuples, subclasses, NaN, text beyond ASCII, other orders) goes through the conversion,
// which also names what it refuses.
bool is_plain(PyObject* obj, int depth) {
  if (obj == Py_None || PyBool_Check(obj)) return true;
  if (PyLong_CheckExact(obj)) {
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow == 0) return true;
    if (overflow < 0) return false;
    PyLong_AsUnsignedLongLong(obj);
    if (!PyErr_Occurred()) return true;
    PyErr_Clear();
    return false;
  }
  if (PyUnicode_CheckExact(obj)) return PyUnicode_IS_ASCII(obj);
  if (PyFloat_CheckExact(obj)) return std::isfinite(PyFloat_AS_DOUBLE(obj));
  if (depth >= kMaxPlainDepth) return false;
  if (PyList_CheckExact(obj)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
      if (!is_plain(PyList_GET_ITEM(obj, i), depth + 1)) return false;
    }
    return true;
  }
  if (PyDict_CheckExact(obj)) {
    Py_ssize_t pos = 0;
    PyObject *key, *value, *previous = nullptr;
    while (PyDict_Next(obj, &pos, &key, &value)) {
      if (!PyUnicode_CheckExact(key) || !PyUnicode_IS_ASCII(key)) return false;
      // Code point order is byte order for ASCII text.
      if (previous && PyUnicode_Compare(previous, key) >= 0) return false;
      if (!is_plain(value, depth + 1)) return false;
      previous = key;
    }
    return true;
  }
  return false;
}

// The common shape of a success: {"status": "ok", "payload": ...} and nothing else. With
// `kept`, a plain payload (is_plain) is kept there as it is and the result's left null.
std::optional<AttemptResult> decode_attempt_fast(const Strings& s, PyObject* obj, Ref* kept) {
  if (!PyDict_CheckExact(obj) || PyDict_GET_SIZE(obj) != 2) return std::nullopt;
  PyObject* status = PyDict_GetItemWithError(obj, s.status);
  PyObject* payload = status ? PyDict_GetItemWithError(obj, s.payload) : nullptr;
  if (!payload) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (!PyUnicode_CheckExact(status) || PyUnicode_Compare(status, s.ok) != 0) return std::nullopt;
  if (kept && is_plain(payload, 0)) {
    *kept = Ref::borrow(payload);
    return AttemptResult::success(Json());
  }
  auto value = to_json(payload);
  if (!value.ok()) return std::nullopt;
  return AttemptResult::success(std::move(value).value());
}

}  // namespace

Result<Request, VornError> decode_request(const ModuleState& st, PyObject* obj) {
  if (auto fast = decode_request_fast(st.strings, obj)) return std::move(*fast);
  auto value = to_json(obj);
  if (!value.ok()) {
    return VornError{ErrorCode::kInvalidRequest,
                     "request envelope not decodable: " + value.error()};
  }
  Json& json = value.value();
  if (json.is_object() && !json.contains("idempotent")) json["idempotent"] = false;
  auto request = vorn::decode_request(json);
  if (!request.ok()) {
    return VornError{ErrorCode::kInvalidRequest, "request envelope invalid: " + request.error()};
  }
  return std::move(request).value();
}

AttemptResult decode_attempt(const ModuleState& st, PyObject* obj, Ref* kept) {
  if (kept) *kept = Ref();
  if (auto fast = decode_attempt_fast(st.strings, obj, kept)) return std::move(*fast);
  constexpr const char* kPrefix = "effect result is not a valid attempt result: ";
  auto value = to_json(obj);
  if (!value.ok()) return AttemptResult::failure(ErrorClass::kOther, kPrefix + value.error());
  auto result = decode_attempt_result(value.value());
  if (!result.ok()) return AttemptResult::failure(ErrorClass::kOther, kPrefix + result.error());
  return std::move(result).value();
}

AttemptResult invoke_sync_effect(const ModuleState& st, PyObject* effect, std::uint32_t attempt,
                                 Ref* kept) {
  if (kept) *kept = Ref();
  // AnyThreadRef: the interpreter may end this thread inside the effect at exit, and the
  // unwinding must not drop a reference without the interpreter lock.
  AnyThreadRef number = Ref::steal(PyLong_FromUnsignedLong(attempt));
  Ref returned = number ? Ref::steal(PyObject_CallOneArg(effect, number.get())) : Ref();
  if (!returned) {
    // Ctrl-C, sys.exit() and the like end the call and reach the caller unchanged.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PythonExceptionSet{};
    return AttemptResult::failure(ErrorClass::kOther,
                                  "effect callback raised: " + take_exception_text());
  }
  return decode_attempt(st, returned.get(), kept);
}

namespace {

// Sets dict[key] = value, taking ownership of `value`; false when it is null or fails.
bool set(PyObject* dict, PyObject* key, Ref value) {
  return value && PyDict_SetItem(dict, key, value.get()) == 0;
}

Ref str(std::string_view s) {
  return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
}

Ref u64(std::uint64_t v) {
  return Ref::steal(PyLong_FromUnsignedLongLong(v));
}

Ref borrowed(PyObject* o) {
  return Ref::borrow(o);
}

Ref error_to_py(const Strings& s, const OutcomeError& e) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return d;
  if (!set(d.get(), s.code, borrowed(s.codes[static_cast<int>(e.code)])) ||
      !set(d.get(), s.klass, borrowed(s.classes[static_cast<int>(e.error_class)])) ||
      (e.http_status && !set(d.get(), s.http_status, u64(*e.http_status))) ||
      !set(d.get(), s.message, str(e.message)) ||
      (e.original && !set(d.get(), s.original, from_json(*e.original)))) {
    return Ref();
  }
  return d;
}

Ref waits_to_py(const std::vector<std::uint64_t>& waits) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(waits.size())));
  for (std::size_t i = 0; list && i < waits.size(); ++i) {
    PyObject* w = PyLong_FromUnsignedLongLong(waits[i]);
    if (!w) return Ref();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), w);
  }
  return list;
}

}  // namespace

PyObject* outcome_to_py(const ModuleState& st, const Outcome& o, std::optional<bool> replayed,
                        PyObject* payload) {
  const Strings& s = st.strings;
  const int shape = (o.payload ? Strings::kShapePayload : 0) |
                    (o.error ? Strings::kShapeError : 0) | (replayed ? Strings::kShapeReplayed : 0);
  Ref d = Ref::steal(PyDict_Copy(s.outcome_shapes[shape]));
  PyObject* dict = d.get();
  bool ok = dict && set(dict, s.v, u64(o.v)) &&
            set(dict, s.result, borrowed(o.ok ? s.ok : s.error_text)) &&
            (!o.payload ||
             set(dict, s.payload, payload ? Ref::borrow(payload) : from_json(*o.payload))) &&
            (!o.error || set(dict, s.error, error_to_py(s, *o.error))) &&
            set(dict, s.attempts, u64(o.attempts)) &&
            set(dict, s.from_cache, borrowed(o.from_cache ? Py_True : Py_False)) &&
            set(dict, s.waits_ms, waits_to_py(o.waits_ms)) &&
            set(dict, s.throttled, borrowed(o.throttled ? Py_True : Py_False)) &&
            set(dict, s.throttle_wait_ms, u64(o.throttle_wait_ms)) &&
            set(dict, s.breaker, borrowed(o.breaker == BreakerState::kOpen ? s.open : s.closed)) &&
            set(dict, s.trace_id, str(o.trace_id)) &&
            (!replayed || set(dict, s.replayed, borrowed(*replayed ? Py_True : Py_False)));
  if (!ok) {
    return raise(st, ErrorCode::kOperationFailed,
                 "outcome not encodable: " + take_exception_text());
  }
  return d.release();
}

namespace {

// A report's conversion holds the interpreter lock for about this long at a time (looking
// at the clock every kTargetsPerLook targets), then gives other threads a turn.
constexpr auto kHoldAtMost = std::chrono::milliseconds(1);
constexpr std::size_t kTargetsPerLook = 256;
// How long the lock is left free at each turn. Released and taken straight back, it would
// nearly always be taken back before a thread waiting for it had woken up; taken by such a
// thread meanwhile, it comes back once that thread lets go.
constexpr auto kOthersTurn = std::chrono::microseconds(20);

// Lets threads waiting for the interpreter lock have it for a while, then runs pending
// signal handlers: false with the exception one of them raised (Ctrl-C) set.
bool give_other_threads_a_turn() {
  {
    GilRelease nogil;
    std::this_thread::sleep_for(kOthersTurn);
  }
  return PyErr_CheckSignals() == 0;
}

// One target's entry: a copy of the entry shape with its values filled in.
Ref target_report_to_py(const Strings& s, const TargetReport& t) {
  Ref d = Ref::steal(PyDict_Copy(s.target_report_shape));
  PyObject* dict = d.get();
  const TargetMetrics& m = t.metrics;
  const bool ok = dict && set(dict, s.attempts, u64(m.attempts)) &&
                  set(dict, s.breaker_opens, u64(t.breaker_opens)) &&
                  set(dict, s.breaker_state,
                      borrowed(t.breaker_state == BreakerState::kOpen ? s.open : s.closed)) &&
                  set(dict, s.cache_hits, u64(m.cache_hits)) && set(dict, s.calls, u64(m.calls)) &&
                  set(dict, s.failures, u64(m.failures)) && set(dict, s.retries, u64(m.retries)) &&
                  set(dict, s.successes, u64(m.successes)) &&
                  set(dict, s.throttled, u64(m.throttled));
  return ok ? std::move(d) : Ref();
}

}  // namespace

PyObject* report_to_py(const ModuleState& st, const ReportSnapshot& report) {
  using SteadyClock = std::chrono::steady_clock;
  const Strings& s = st.strings;
  Ref targets = Ref::steal(PyDict_New());
  bool ok = bool(targets);
  SteadyClock::time_point turn_at = SteadyClock::now() + kHoldAtMost;
  for (std::size_t i = 0; ok && i < report.targets.size(); ++i) {
    // Only this thread sees the dicts made so far. A signal handler's exception (Ctrl-C)
    // ends the report as it is.
    if (i % kTargetsPerLook == kTargetsPerLook - 1 && SteadyClock::now() >= turn_at) {
      if (!give_other_threads_a_turn()) return nullptr;
      turn_at = SteadyClock::now() + kHoldAtMost;
    }
    const TargetReport& t = report.targets[i];
    Ref key = str(*t.target);
    Ref entry = key ? target_report_to_py(s, t) : Ref();
    ok = entry && PyDict_SetItem(targets.get(), key.get(), entry.get()) == 0;
  }
  Ref d = ok ? Ref::steal(PyDict_New()) : Ref();
  ok = d && set(d.get(), s.clock_ms, u64(report.clock_ms)) &&
       set(d.get(), s.targets, std::move(targets)) && set(d.get(), s.v, u64(1));
  if (!ok) {
    return raise(st, ErrorCode::kOperationFailed, "report not encodable: " + take_exception_text());
  }
  return d.release();
}

}  // namespace vorn::py
