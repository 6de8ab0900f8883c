#ifndef VORN_BINDING_PY_STRINGS_H_
#define VORN_BINDING_PY_STRINGS_H_

#include "binding/py_ref.h"

#include "api/error_code.h"

namespace vorn::py {

// Interned Python strings for the keys and fixed values of the dicts the binding builds
// and reads on every call, created when the module is executed and held in its state
// (module_state.h). Building a dict from them avoids creating and interning a key string
// per item.
struct Strings {
  // Outcome and error keys.
  PyObject *v, *result, *payload, *error, *attempts, *from_cache, *waits_ms, *throttled,
      *throttle_wait_ms, *breaker, *trace_id, *replayed, *code, *klass, *http_status, *message,
      *original;
  // Request and attempt-result keys.
  PyObject *target, *op, *idempotent, *args_hash, *cacheable, *status, *retry_after_ms;
  // Report keys (with v, attempts and throttled above).
  PyObject *clock_ms, *targets, *breaker_opens, *breaker_state, *cache_hits, *calls, *failures,
      *retries, *successes;
  // asyncio's method names, called several times per asynchronous call.
  PyObject *done, *set_result, *set_exception, *add_done_callback, *remove_done_callback, *cancel,
      *cancelled, *create_task, *create_future, *ensure_future, *context;
  // ("context",): the keyword names of a method call that passes a context.
  PyObject* context_keyword;
  // What a decorated function's wrapper reads from the package's configuration and from the
  // state of a call (binding/call_wrapper.h).
  PyObject *default_handle, *core, *telemetry, *epoch, *stop, *given_up, *failed, *interrupted,
      *value, *has_value;
  // Fixed values.
  PyObject *ok, *error_text, *closed, *open;
  PyObject* codes[kErrorCodeCount];
  PyObject* classes[5];
  // Outcome dicts with every key in its place and None for each value, one per set of
  // optional keys (index: kShapePayload | kShapeError | kShapeReplayed). A copy of the
  // right one, with its values then replaced, is an outcome dict built without growing.
  static constexpr int kShapePayload = 1, kShapeError = 2, kShapeReplayed = 4;
  PyObject* outcome_shapes[8];
  // A report's target entry in the same way: every key in its place, None for each value.
  PyObject* target_report_shape;
};

// Creates the strings and the outcome shapes; returns false with a Python exception set
// on failure (what was made so far is left for clear_strings).
bool init_strings(Strings* s);
// Releases them (those not made yet are null).
void clear_strings(Strings* s);

}  // namespace vorn::py

#endif  // VORN_BINDING_PY_STRINGS_H_
