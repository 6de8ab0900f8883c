#ifndef VORN_BINDING_RECORDS_PY_H_
#define VORN_BINDING_RECORDS_PY_H_

#include "binding/py_ref.h"

#include <optional>

#include "api/records.h"
#include "api/result.h"
#include "binding/module_state.h"
#include "engine/report_snapshot.h"

namespace vorn::py {

// Python request object to Request: "request envelope not decodable: ..." when it does
// not convert to JSON, "request envelope invalid: ..." when the JSON is not a request
// (both VORN-E003). A missing "idempotent" means false.
Result<Request, VornError> decode_request(const ModuleState& st, PyObject* obj);

// The effect's return value to an attempt result; never fails: a value that is not an
// attempt result becomes an error attempt of class "other". With `kept` (for a call whose
// layers do not read a success's payload), a success whose payload would come back from
// JSON as an equal object of the same types and order is not converted: the payload
// object itself is kept there (otherwise it is emptied) and the result's payload is null.
AttemptResult decode_attempt(const ModuleState& st, PyObject* obj, Ref* kept = nullptr);

// Calls `effect(attempt)` once; an `Exception` it raises becomes an error attempt. Any
// other exception (KeyboardInterrupt, SystemExit, GeneratorExit) stays set and is thrown
// on as PythonExceptionSet, ending the call. `kept` as for decode_attempt.
AttemptResult invoke_sync_effect(const ModuleState& st, PyObject* effect, std::uint32_t attempt,
                                 Ref* kept = nullptr);

// Outcome to a new dict in the published key order, with "replayed" appended when given.
// `payload`, when given, is the outcome's payload as the effect returned it (kept by
// decode_attempt) and stands in for the converted one. On failure raises VORN-E040
// "outcome not encodable: ..." and returns null.
PyObject* outcome_to_py(const ModuleState& st, const Outcome& outcome,
                        std::optional<bool> replayed = std::nullopt, PyObject* payload = nullptr);

// The report as a new dict with the published keys, order and types: {"clock_ms",
// "targets": {target: entry}, "v": 1}. A large report is built a millisecond's worth of
// targets at a time, with the interpreter lock released for a moment between, so that
// other threads do not wait for all of it. On failure raises VORN-E040 "report not
// encodable: ..." and returns null; an exception raised meanwhile by a signal handler
// (Ctrl-C) stays as it is.
PyObject* report_to_py(const ModuleState& st, const ReportSnapshot& report);

}  // namespace vorn::py

#endif  // VORN_BINDING_RECORDS_PY_H_
