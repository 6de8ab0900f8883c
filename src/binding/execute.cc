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
      if (PyGILState_Check()) g_.released_ = PyEval_SaveThread();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CallerGil& g_;
  };

 private:
  PyThreadState* released_;
};

// The attempt function handed to the engine for a synchronous call: each attempt takes
// the interpreter lock back just for the Python call, marking the thread as inside an
// effect meanwhile.
class SyncEffect final : public Effect {
 public:
  SyncEffect(const ModuleState& st, PyObject* effect, CallerGil& gil)
      : st_(st), effect_(effect), gil_(gil) {}

  AttemptResult call(std::uint32_t attempt) override {
    CallerGil::Scope gil(gil_);
    SyncEffectScope in_effect;
    return invoke_sync_effect(st_, effect_, attempt);
  }

 private:
  const ModuleState& st_;
  PyObject* const effect_;
  CallerGil& gil_;
};

// Lets the main thread's signal handlers run during a wait on the real clock: a Ctrl-C
// during a long backoff raises KeyboardInterrupt from execute, as a Python sleep would.
void check_signals(CallerGil& gil) {
  CallerGil::Scope scope(gil);
  if (PyErr_CheckSignals() < 0) throw PythonExceptionSet{};
}

// Runs `request` as the open flow's next step or through the engine, on `rt`.
Outcome run_call(CurrentThreadRuntime& rt, Engine& engine, FlowSlot& slot, const Request& request,
                 Effect& effect, std::optional<std::string> idempotency_key,
                 std::optional<bool>* replayed, bool paused) {
  slot.mu.lock();
  FifoMutexGuard flow_lock(&slot.mu);
  if (slot.flow) {
    // A flow is one sequence of steps: its calls run one at a time.
    flow::StepResult step = rt.block_on(slot.flow->execute_step_with_idempotency_key(
        rt, request, effect, std::move(idempotency_key)));
    *replayed = step.replayed;
    return std::move(step.outcome);
  }
  // Outside a flow, calls on a real clock run concurrently: the engine's shared state has
  // its own short locks. A paused handle keeps its one virtual clock to one call at a time.
  if (!paused) flow_lock.unlock();
  return rt.block_on(engine.execute(rt, request, effect));
}

}  // namespace

PyObject* handle_configure(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  ModuleState& st = handle_state(self);
  VORN_PY_GUARD_BEGIN
  PyObject* a[1];
  if (!bind_args("configure", args, nargs, kwnames, {"policy"}, 1, a)) return nullptr;
  auto* h = adopt_handle(self);
  auto document = to_json(a[0]);
  if (!document.ok())
    return raise(st, ErrorCode::kE001, "policy not decodable: " + document.error());
  refresh_log_levels();
  std::optional<Status<VornError>> status;
  {
    // A policy naming a journal location opens it here, which may wait on the database
    // (up to the connect timeout for an unreachable server): other threads keep running.
    GilRelease nogil;
    status.emplace(h->engine->configure(document.value()));
  }
  if (!status->ok()) return raise(st, status->error());
  Py_RETURN_NONE;
  VORN_PY_GUARD_END(st)
}

PyObject* handle_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  ModuleState& st = handle_state(self);
  VORN_PY_GUARD_BEGIN
  PyObject* a[3];
  if (!bind_args("execute", args, nargs, kwnames, {"request", "effect", "idempotency_key"}, 2, a)) {
    return nullptr;
  }
  std::optional<std::string_view> key_view;
  if (!arg_opt_str("execute", "idempotency_key", a[2], &key_view)) return nullptr;
  auto request = decode_request(st, a[0]);
  if (!request.ok()) return raise(st, request.error());
  PyObject* effect = a[1];

  auto* h = adopt_handle(self);
  // Called from inside an effect, or from code a running call reaches in some other way on
  // this thread (a logging handler): one direct attempt, no locks, no layers. Waiting for
  // a lock the surrounding call holds would never end.
  if (inside_effect(st) || waiting_would_deadlock(st, h->runtime->mu) ||
      waiting_would_deadlock(st, h->active_flow->mu)) {
    return outcome_to_py(st, outcome_from_single_attempt(invoke_sync_effect(st, effect, 1)));
  }

  std::optional<std::string> idempotency_key;
  if (key_view) idempotency_key.emplace(*key_view);
  std::shared_ptr<Engine> engine = h->engine;
  std::shared_ptr<FlowSlot> slot = h->active_flow;
  RuntimeBox& box = *h->runtime;
  const bool paused = box.rt.paused();

  Outcome outcome;
  std::optional<bool> replayed;
  std::exception_ptr failure;
  CallerGil gil;
  try {
    SyncEffect sync_effect(st, effect, gil);
    if (paused) {
      std::lock_guard runtime_lock(box.mu);
      outcome = run_call(box.rt, *engine, *slot, request.value(), sync_effect,
                         std::move(idempotency_key), &replayed, true);
    } else {
      // The real clock holds no state: every call drives a runtime of its own.
      CurrentThreadRuntime rt(false);
      if (on_main_thread()) rt.set_interrupt_check([&gil] { check_signals(gil); });
      outcome = run_call(rt, *engine, *slot, request.value(), sync_effect,
                         std::move(idempotency_key), &replayed, false);
    }
  } catch (...) {
    // The interpreter ending this thread goes straight on: the lock is not ours to take back.
    rethrow_if_forced_unwind();
    failure = std::current_exception();
  }
  gil.reacquire();
  if (failure) std::rethrow_exception(failure);
  return outcome_to_py(st, outcome, replayed);
  VORN_PY_GUARD_END(st)
}

}  // namespace vorn::py
