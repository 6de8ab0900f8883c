#include <exception>

#include "api/forced_unwind.h"
#include "binding/args.h"
#include "binding/errors.h"
#include "binding/handle.h"
#include "binding/interpreter_exit.h"
#include "binding/log_sink.h"
#include "binding/py_json.h"
#include "binding/records_py.h"
#include "binding/reentry_guard.h"
#include "core/reentry.h"

namespace vorn::py {

namespace {

// The interpreter lock of a thread running a synchronous call: released for the whole
// engine run and taken back only around each effect call (and each signal check).
class CallerGil {
 public:
  CallerGil() : released_(PyEval_SaveThread()) {}
  // Taken back for good when the call is over, unless the interpreter is ending this
  // thread (then its unwinding passes through here and the lock is not ours to take).
  void reacquire() { restore_thread(released_); }

  // Holds the lock for a scope, on every exit, unwinding included.
  class Scope {
   public:
    explicit Scope(CallerGil& g) : g_(g) { restore_thread(g_.released_); }
    // Not ours when the interpreter ended the thread inside the scope.
    ~Scope() {
      if (owned_ && PyGILState_Check()) g_.released_ = PyEval_SaveThread();
    }
    // The interpreter is ending this thread inside the scope (it came back for the lock
    // during finalization): the lock is not ours. Late in finalization PyGILState_Check
    // answers yes to every thread, so the scope must be told.
    void disown() { owned_ = false; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CallerGil& g_;
    bool owned_ = true;
  };

 private:
  PyThreadState* released_;
};

// The attempt function handed to the engine for a synchronous call: each attempt takes
// the interpreter lock back just for the Python call, marking the thread as inside an
// effect meanwhile.
class SyncEffect final : public Effect {
 public:
  SyncEffect(ModuleState& st, PyAttempt& attempt, CallerGil& gil)
      : st_(st), attempt_(attempt), gil_(gil) {}

  AttemptResult call(const AttemptContext& context) override {
    CallerGil::Scope gil(gil_);
    std::optional<SyncStepContextScope> in_step;
    try {
      core::InEffectScope in_effect;
      // A flow step's effect also marks its context (as inside an effect, and with the
      // step's idempotency key), for the effect and the threads that carry its context.
      if (context.step) in_step.emplace(st_, *context.step);
      attempt_.set_payload_read(payload_read());
      return attempt_.run(context.attempt);
    } catch (...) {
      try {
        rethrow_if_forced_unwind();
      } catch (...) {
        // The interpreter is ending this thread: nothing here may touch it any more.
        if (in_step) in_step->disown();
        gil.disown();
        throw;
      }
      throw;
    }
  }

 private:
  ModuleState& st_;
  PyAttempt& attempt_;
  CallerGil& gil_;
};

// An `effect(attempt)` callable as the attempts of a call. When no layer of the call reads
// a success's payload, a payload that needs no conversion is kept as the effect returned
// it, for the outcome.
class CallableAttempt final : public PyAttempt {
 public:
  CallableAttempt(const ModuleState& st, PyObject* effect) : st_(st), effect_(effect) {}
  AttemptResult run(std::uint32_t attempt) override {
    return invoke_sync_effect(st_, effect_, attempt, payload_read_ ? nullptr : &kept_);
  }

  // The outcome's payload as the effect returned it, when the call delivers the kept one
  // (a success of its own attempt, not a cache's or a replay's); otherwise null.
  PyObject* kept_payload(const Outcome& outcome, std::optional<bool> replayed) const {
    return outcome.ok && !outcome.from_cache && !replayed.value_or(false) ? kept_.get() : nullptr;
  }

 private:
  const ModuleState& st_;
  PyObject* const effect_;
  // AnyThreadRef: the interpreter may end this thread inside an attempt at exit.
  AnyThreadRef kept_;
};

// Lets the main thread's signal handlers run during a wait on the real clock: a Ctrl-C
// during a long backoff raises KeyboardInterrupt from execute, as a Python sleep would.
void check_signals(CallerGil& gil) {
  CallerGil::Scope scope(gil);
  if (PyErr_CheckSignals() < 0) throw PythonExceptionSet{};
}

}  // namespace

bool bind_call_args(const char* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** request, PyObject** effect,
                    std::optional<std::string>* idempotency_key) {
  PyObject* a[3];
  if (!bind_args(fn, args, nargs, kwnames, {"request", "effect", "idempotency_key"}, 2, a)) {
    return false;
  }
  std::optional<std::string_view> key_view;
  if (!arg_opt_str(fn, "idempotency_key", a[2], &key_view)) return false;
  *request = a[0];
  *effect = a[1];
  if (key_view) idempotency_key->emplace(*key_view);
  return true;
}

std::optional<core::CallResult> run_sync_call(ModuleState& st, core::CoreHandle& core,
                                              const std::shared_ptr<core::FlowSlot>& slot,
                                              const Request& request, PyAttempt& attempt,
                                              std::optional<std::string> idempotency_key) {
  // Called from inside an effect, or from code a running call reaches in some other way on
  // this thread (a logging handler): one direct attempt, no locks, no layers. Waiting for
  // a lock the surrounding call holds would never end.
  if (inside_effect(st) || core.nested_on_this_thread(*slot)) {
    core::CallResult direct;
    direct.outcome = outcome_from_single_attempt(attempt.run(1));
    return direct;
  }
  if (waiting_would_stall_a_loop(*slot)) {
    raise(st, stalled_loop_error("execute", "await execute_async(...)"));
    return std::nullopt;
  }

  std::optional<Result<core::CallResult, VornError>> result;
  std::exception_ptr failure;
  CallerGil gil;
  try {
    SyncEffect sync_effect(st, attempt, gil);
    std::function<void()> interrupt_check;
    if (on_main_thread()) interrupt_check = [&gil] { check_signals(gil); };
    result.emplace(core.execute(*slot, request, sync_effect, std::move(idempotency_key),
                                std::move(interrupt_check)));
  } catch (...) {
    // The interpreter ending this thread goes straight on: the lock is not ours to take back.
    rethrow_if_forced_unwind();
    failure = std::current_exception();
  }
  gil.reacquire();
  if (failure) std::rethrow_exception(failure);
  if (!result->ok()) {
    raise(st, result->error());
    return std::nullopt;
  }
  return std::move(*result).value();
}

PyObject* sync_call(ModuleState& st, core::CoreHandle& core,
                    const std::shared_ptr<core::FlowSlot>& slot, PyObject* request_obj,
                    PyObject* effect, std::optional<std::string> idempotency_key) {
  auto request = decode_request(st, request_obj);
  if (!request.ok()) return raise(st, request.error());
  CallableAttempt attempt(st, effect);
  std::optional<core::CallResult> result =
      run_sync_call(st, core, slot, request.value(), attempt, std::move(idempotency_key));
  if (!result) return nullptr;
  return outcome_to_py(st, result->outcome, result->replayed,
                       attempt.kept_payload(result->outcome, result->replayed));
}

PyObject* handle_configure(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  ModuleState& st = handle_state(self);
  VORN_PY_GUARD_BEGIN
  PyObject* a[1];
  if (!bind_args("configure", args, nargs, kwnames, {"policy"}, 1, a)) return nullptr;
  auto document = to_json(a[0], NonFinite::kKeep);
  if (!document.ok())
    return raise(st, ErrorCode::kInvalidPolicy, "policy not decodable: " + document.error());
  refresh_log_levels();
  core::CoreHandle& core = *core_of(self);
  std::optional<Status<VornError>> status;
  {
    // A policy naming a journal location opens it here, which may wait on the database
    // (up to the connect timeout for an unreachable server): other threads keep running.
    GilRelease nogil;
    status.emplace(core.configure(document.value()));
  }
  if (!status->ok()) return raise(st, status->error());
  Py_RETURN_NONE;
  VORN_PY_GUARD_END(st)
}

PyObject* handle_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  ModuleState& st = handle_state(self);
  VORN_PY_GUARD_BEGIN
  PyObject *request, *effect;
  std::optional<std::string> key;
  if (!bind_call_args("execute", args, nargs, kwnames, &request, &effect, &key)) return nullptr;
  core::CoreHandle& core = *core_of(self);
  return sync_call(st, core, core.active_slot(), request, effect, std::move(key));
  VORN_PY_GUARD_END(st)
}

}  // namespace vorn::py
