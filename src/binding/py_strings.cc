/*
 * Creates the interned strings and prebuilt dicts that Strings holds, and releases them again.
 * each_string pairs every string slot with its text, so init_strings and clear_strings walk one
 * list. init_strings interns each text into its slot. It then builds context_keyword, eight
 * outcome shape dicts and the report-entry dict from those strings. A failure part way leaves the
 * later slots null, and clear_strings accepts that because Py_CLEAR skips null pointers.
 */
#include "binding/py_strings.h"

namespace vorn::py {

namespace {

// The new string goes into the slot before interning, so a failed creation leaves the slot null.
// InternInPlace may swap in an equal string that is already interned and drop the new one, so
// equal texts end up sharing one object.
bool intern(PyObject** slot, std::string_view text) {
  *slot = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (!*slot) return false;
  PyUnicode_InternInPlace(slot);
  return true;
}

// Every string member of Strings, in one list for creating and releasing them.
template <class Fn>
bool each_string(Strings& s, Fn&& fn) {
  struct Item {
    PyObject** slot;
    const char* text;
  };
  // "error" is listed for both error and error_text. Interning gives both slots the same object,
  // each with its own reference, and clear_strings releases each slot once.
  const Item items[] = {
      {&s.v, "v"},
      {&s.result, "result"},
      {&s.payload, "payload"},
      {&s.error, "error"},
      {&s.attempts, "attempts"},
      {&s.from_cache, "from_cache"},
      {&s.waits_ms, "waits_ms"},
      {&s.throttled, "throttled"},
      {&s.throttle_wait_ms, "throttle_wait_ms"},
      {&s.breaker, "breaker"},
      {&s.trace_id, "trace_id"},
      {&s.replayed, "replayed"},
      {&s.code, "code"},
      {&s.klass, "class"},
      {&s.http_status, "http_status"},
      {&s.message, "message"},
      {&s.original, "original"},
      {&s.target, "target"},
      {&s.op, "op"},
      {&s.idempotent, "idempotent"},
      {&s.args_hash, "args_hash"},
      {&s.cacheable, "cacheable"},
      {&s.status, "status"},
      {&s.retry_after_ms, "retry_after_ms"},
      {&s.clock_ms, "clock_ms"},
      {&s.targets, "targets"},
      {&s.breaker_opens, "breaker_opens"},
      {&s.breaker_state, "breaker_state"},
      {&s.cache_hits, "cache_hits"},
      {&s.calls, "calls"},
      {&s.failures, "failures"},
      {&s.retries, "retries"},
      {&s.successes, "successes"},
      {&s.done, "done"},
      {&s.set_result, "set_result"},
      {&s.set_exception, "set_exception"},
      {&s.add_done_callback, "add_done_callback"},
      {&s.remove_done_callback, "remove_done_callback"},
      {&s.cancel, "cancel"},
      {&s.context, "context"},
      {&s.cancelled, "cancelled"},
      {&s.create_task, "create_task"},
      {&s.create_future, "create_future"},
      {&s.ensure_future, "ensure_future"},
      {&s.default_handle, "_default"},
      {&s.core, "core"},
      {&s.telemetry, "telemetry"},
      {&s.epoch, "epoch"},
      {&s.stop, "stop"},
      {&s.given_up, "given_up"},
      {&s.failed, "failed"},
      {&s.interrupted, "interrupted"},
      {&s.value, "value"},
      {&s.has_value, "has_value"},
      {&s.ok, "ok"},
      {&s.error_text, "error"},
      {&s.closed, "closed"},
      {&s.open, "open"},
  };
  // Stops at the first false from fn, so a failed init leaves every later slot untouched.
  for (const Item& item : items) {
    if (!fn(item.slot, item.text)) return false;
  }
  // The codes[] and classes[] arrays are indexed by enum value, which assumes the values run
  // contiguously from zero.
  for (int i = 0; i < kErrorCodeCount; ++i) {
    if (!fn(&s.codes[i], error_code_text(static_cast<ErrorCode>(i)))) return false;
  }
  for (int i = 0; i < 5; ++i) {
    if (!fn(&s.classes[i], error_class_text(static_cast<ErrorClass>(i)))) return false;
  }
  return true;
}

}  // namespace

bool init_strings(Strings* s) {
  if (!each_string(*s, intern)) return false;
  // PyTuple_Pack takes its own reference to the context string, so the tuple and the slot are
  // released separately.
  s->context_keyword = PyTuple_Pack(1, s->context);
  if (!s->context_keyword) return false;
  // Each bit of shape adds one optional key. For example, shape 5 (payload | replayed) gets 11 of
  // the 12 keys and has no "error" key.
  for (int shape = 0; shape < 8; ++shape) {
    PyObject* const keys[] = {
        s->v,
        s->result,
        shape & Strings::kShapePayload ? s->payload : nullptr,
        shape & Strings::kShapeError ? s->error : nullptr,
        s->attempts,
        s->from_cache,
        s->waits_ms,
        s->throttled,
        s->throttle_wait_ms,
        s->breaker,
        s->trace_id,
        shape & Strings::kShapeReplayed ? s->replayed : nullptr,
    };
    PyObject* dict = s->outcome_shapes[shape] = PyDict_New();
    if (!dict) return false;
    for (PyObject* key : keys) {
      // Null entries are skipped and the others are inserted in list order. A copy that later has
      // its values replaced therefore keeps this key order.
      if (key && PyDict_SetItem(dict, key, Py_None) < 0) return false;
    }
  }
  PyObject* const report_keys[] = {s->attempts,   s->breaker_opens, s->breaker_state,
                                   s->cache_hits, s->calls,         s->failures,
                                   s->retries,    s->successes,     s->throttled};
  PyObject* entry = s->target_report_shape = PyDict_New();
  if (!entry) return false;
  for (PyObject* key : report_keys) {
    if (PyDict_SetItem(entry, key, Py_None) < 0) return false;
  }
  return true;
}

void clear_strings(Strings* s) {
  for (PyObject*& shape : s->outcome_shapes) Py_CLEAR(shape);
  Py_CLEAR(s->target_report_shape);
  Py_CLEAR(s->context_keyword);
  // The callback always returns true, so every slot is released even after a partial init.
  each_string(*s, [](PyObject** slot, auto) {
    Py_CLEAR(*slot);
    return true;
  });
}

}  // namespace vorn::py
