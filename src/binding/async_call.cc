#include "binding/async_call.h"

#include <atomic>
#include <memory>

#include "binding/errors.h"
#include "binding/loop_bridge.h"
#include "binding/py_callback.h"
#include "binding/py_compat.h"
#include "binding/py_json.h"
#include "binding/records_py.h"
#include "binding/reentry_guard.h"
#include "runtime/async_driver.h"
#include "runtime/worker_pool.h"

namespace vorn::py {

namespace {

constexpr const char* kCallbackRaised = "async effect callback raised: ";
constexpr const char* kAwaitFailed = "awaiting async effect result failed: ";

// Loop commands of a call.
enum Op : int { kStartAttempt, kAbandonAttempt, kDeliver };

AttemptResult failed_attempt(const char* prefix, std::string text) {
  return AttemptResult::failure(ErrorClass::kOther, prefix + std::move(text));
}

Ref call0(PyObject* obj, PyObject* name) {
  return Ref::steal(PyObject_CallMethodNoArgs(obj, name));
}

Ref call1(PyObject* obj, PyObject* name, PyObject* arg) {
  return Ref::steal(PyObject_CallMethodOneArg(obj, name, arg));
}

// Whether the pending exception ends the call instead of failing an attempt, as on the
// synchronous path: one that is not an `Exception` (KeyboardInterrupt, SystemExit,
// GeneratorExit, a BaseException of the program's own). A task's own cancellation is not
// one: it fails the attempt.
bool ends_the_call() {
  return !PyErr_ExceptionMatches(PyExc_Exception);
}

// Resolves `future` with `dict`, or, when it is null, with the pending exception (which
// is cleared), unless the future is done already (cancelled by its awaiter).
void resolve(const ModuleState& st, PyObject* future, PyObject* dict_or_null) {
  Ref dict = Ref::steal(dict_or_null);
  Ref exception = dict ? Ref() : fetch_exception();
  Ref done = call0(future, st.strings.done);
  if (!done || done.get() == Py_True) {
    PyErr_Clear();
    return;
  }
  Ref r = dict ? call1(future, st.strings.set_result, dict.get())
               : call1(future, st.strings.set_exception, exception.get());
  if (!r) PyErr_Clear();
}

// Lets go of a flow slot; with the interpreter lock released when this is its last holder,
// since dropping the flow in it waits for a lease renewal in progress, which may be waiting
// for that lock to log.
void drop_slot(std::shared_ptr<core::FlowSlot>& slot) {
  if (slot.use_count() == 1 && PyGILState_Check()) {
    GilRelease nogil;
    slot.reset();
    return;
  }
  slot.reset();
}

// The loop whose work this thread is doing, with the interpreter lock held: set while a
// call starts (execute_async), while a loop command runs and while an attempt's task
// reports its result. A call of that loop may run its chain in place there.
thread_local const LoopBridge* t_serving_loop = nullptr;

class ServingLoop {
 public:
  explicit ServingLoop(const LoopBridge* bridge) : previous_(t_serving_loop) {
    t_serving_loop = bridge;
  }
  ~ServingLoop() { t_serving_loop = previous_; }
  ServingLoop(const ServingLoop&) = delete;
  ServingLoop& operator=(const ServingLoop&) = delete;

 private:
  const LoopBridge* const previous_;
};

// A reference that copies of a std::function can share.
using SharedRef = std::shared_ptr<Ref>;

SharedRef share(PyObject* o) {
  return std::make_shared<Ref>(Ref::borrow(o));
}

// One call on the full path. It is its own driver on the shared runtime, its own effect
// (attempts start on the event loop instead of being called) and the work its loop runs.
//
// Its home thread is its loop's: a call that needs no blocking work (outside a flow, no
// persistent cache) and finds no wait runs from start to delivery on the loop's thread,
// with no thread hop; a wait, or a flow step's journal work, moves it to the pool.
//
// Fields under "loop side" are touched only with the interpreter lock, on the loop's
// thread (or where a dead loop is given up); the call's result fields are written by the
// runtime thread that finishes the call and read on the loop after the delivery command,
// which the bridge's lock orders after them.
//
// Its Python face is one traced callback (`anchor_`): the done-callback of the future and
// of each attempt's task, which owns the call and shows the collector the call's Python
// objects. The call holds the anchor itself while the runtime has work of it in hand;
// while it only waits for its attempt's task, or for a command queued to its loop, that
// hold belongs to the task (through the anchor) or to the loop (through the bridge's
// drain callable). So a call whose loop is dropped without being closed, with everything
// that could still deliver to it, is collected with it, and given up as on a closed loop.
//
//   state                        the anchor's hold is seen by
//   in the runtime's hands       nobody: the call is alive
//   waiting for its task         the anchor itself (task -> anchor -> call -> anchor)
//   a command queued to the loop the loop's drain callable, unless waiting for its task
//   released                     nobody; the hold is gone
class AsyncCall final : public AsyncDriver, public Effect, public LoopWork, public TracedTarget {
 public:
  AsyncCall(const ModuleState& st, std::shared_ptr<WorkerPool> pool,
            std::shared_ptr<LoopBridge> bridge, std::shared_ptr<core::CoreHandle> core,
            std::shared_ptr<core::FlowSlot> slot, Request request,
            std::optional<std::string> idempotency_key)
      : AsyncDriver(std::move(pool)),
        st_(st),
        bridge_(std::move(bridge)),
        core_(std::move(core)),
        slot_(std::move(slot)),
        request_(std::move(request)),
        rare_(idempotency_key ? std::make_unique<Rare>(Rare{std::move(idempotency_key), {}, {}})
                              : nullptr) {}

  // With the interpreter lock: adopts the call's Python objects and watches the future
  // for cancellation. False with an exception set on failure.
  bool bind(PyObject* effect, PyObject* loop, Ref future, std::unique_ptr<AsyncAttempts> attempts) {
    // The module's state serves the call until it lets go of its Python objects.
    module_type_ = Ref::borrow(reinterpret_cast<PyObject*>(st_.handle_type));
    attempts_ = std::move(attempts);
    effect_ = Ref::borrow(effect);
    loop_ = Ref::borrow(loop);
    future_ = std::move(future);
    context_ = Ref::steal(PyContext_CopyCurrent());
    if (!context_) {
      released_ = true;
      return false;
    }
    // The anchor owns the call: while it waits, nothing else may (a queued mutex request
    // or a running effect task holds no reference). It is removed from the future when the
    // call delivers; asyncio drops a task's callback once it has run.
    anchor_ = make_traced_callback(self());
    Ref added = anchor_ ? watch_future() : Ref();
    if (added) return true;
    // The anchor and the call hold each other until released.
    Ref raised = fetch_exception();
    release_python();
    restore_exception(std::move(raised));
    return false;
  }

  // Adds the anchor to the future, run in the call's own context: it runs only once the
  // awaiter has cancelled the future (the call removes it before it resolves the future),
  // and then enters no context of its own. So the future keeps no copy of the caller's
  // context for it. A future that takes no context is given the anchor alone.
  Ref watch_future() {
    PyObject* args[] = {future_.get(), anchor_.get(), context_.get()};
    Ref added = Ref::steal(PyObject_VectorcallMethod(st_.strings.add_done_callback, args,
                                                     2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                     st_.strings.context_keyword));
    if (added || !PyErr_ExceptionMatches(PyExc_TypeError)) return added;
    PyErr_Clear();
    return call1(future_.get(), st_.strings.add_done_callback, anchor_.get());
  }

  void launch() {
    ServingLoop serving(bridge_.get());
    start(run());
  }

  // Attempts of this call are started on the loop (start_attempt), never called here.
  AttemptResult call(const AttemptContext&) override {
    return failed_attempt(kCallbackRaised, "InternalError: synchronous attempt of an async call");
  }

 private:
  std::shared_ptr<AsyncCall> self() {
    return std::static_pointer_cast<AsyncCall>(shared_from_this());
  }

  bool on_home_thread() const override { return t_serving_loop == bridge_.get(); }

  // The future is done (cancelled by its awaiter, or resolved by this call), or an
  // attempt's task is.
  void on_callback(PyObject* done) override {
    if (done == future_.get()) {
      on_future_done();
    } else if (done) {
      attempt_task_done(done, task_ticket_);
    }
  }

  int traverse(visitproc visit, void* arg) override {
    if (released_) return 0;
    Py_VISIT(future_.get());
    Py_VISIT(effect_.get());
    Py_VISIT(context_.get());
    Py_VISIT(loop_.get());
    Py_VISIT(task_.get());
    Py_VISIT(module_type_.get());
    if (attempts_) {
      if (int visited = attempts_->traverse(visit, arg)) return visited;
    }
    if (waiting_for_task_) Py_VISIT(anchor_.get());
    return 0;
  }

  int traverse_queued(visitproc visit, void* arg) override {
    if (!released_ && !waiting_for_task_) Py_VISIT(anchor_.get());
    return 0;
  }

  // The anchor is garbage, and so is everything that could deliver to this call: its loop
  // was dropped. The call is given up as on a closed loop, without running any of it here.
  void clear() override {
    if (released_) return;
    ServingLoop elsewhere(nullptr);
    cancel();
    result_.slot.unlock();
    if (slot_) runtime().post([slot = std::move(slot_)] {});
    release_python();
  }

  RootTask run() {
    try {
      // The admission's frame is gone once it has settled how the call runs: a pending
      // call keeps this frame and the rest's.
      std::optional<Task<void>> rest = admitted(
          co_await core_->admit(*this, *slot_, request_, *this, idempotency_key(), false, result_));
      if (rest) co_await std::move(*rest);
    } catch (const InternalFault& f) {
      rare().fault = f.message;
    } catch (const std::exception& e) {
      rare().error = resource_exhaustion(e);
      if (!rare().error) rare().fault = std::string("internal error: ") + e.what();
    }
    // The slot is still held after a flow step that ran nothing, released once the loop
    // has converted the outcome; a call that did not finish holds it no longer.
    if (failed()) result_.slot.unlock();
    // The handle may have gone meanwhile, and its last holder joins its threads: not with
    // the interpreter lock, and not on the timer thread (a worker does it).
    if (core_.use_count() != 1 || runtime().on_worker_thread()) {
      core_.reset();
    } else if (on_home_thread()) {
      GilRelease nogil;
      core_.reset();
    } else {
      runtime().post([core = std::move(core_)] {});
    }
    finished();
    if (on_home_thread()) {
      deliver();
    } else {
      bridge_->post({self(), kDeliver, 0, 0});
    }
  }

  // The rest of an admitted call; none for a refused one, whose error is kept.
  std::optional<Task<void>> admitted(Result<Task<void>, VornError>&& admission) {
    if (admission.ok()) return std::move(admission).value();
    rare().error = std::move(admission).error();
    return std::nullopt;
  }

  // The loop reads the attempt's flow step from the driver (step()), which keeps it.
  void start_attempt(const AttemptContext& context, std::uint64_t ticket) override {
    if (on_home_thread()) {
      begin_attempt(ticket, context.attempt);
    } else {
      bridge_->post({self(), kStartAttempt, ticket, context.attempt});
    }
  }

  void abandon_attempt(std::uint64_t ticket) override {
    bridge_->post({self(), kAbandonAttempt, ticket, 0});
  }

  void run_on_loop(int op, std::uint64_t ticket, std::uint32_t attempt) override {
    ServingLoop serving(bridge_.get());
    switch (op) {
      case kStartAttempt:
        begin_attempt(ticket, attempt);
        break;
      case kAbandonAttempt:
        if (!released_ && task_ && task_ticket_ == ticket) {
          Ref task = std::move(task_);
          waiting_for_task_ = false;
          bridge_->detach(this);
          Ref r = call0(task.get(), st_.strings.cancel);
          if (!r) PyErr_Clear();
        }
        break;
      case kDeliver:
        deliver();
        break;
    }
  }

  void abandon_on_dead_loop(int op) override {
    cancel();
    if (op == kDeliver) {
      result_.slot.unlock();
      drop_slot(slot_);
    }
    release_python();
  }

  // Calls effect(attempt) in the call's copy of the caller's context, marked as inside an
  // effect (and, for a flow step, with the step's idempotency key), and starts what it
  // returns as a task on the loop (a task created in that context); the task's completion
  // delivers the attempt's result.
  void begin_attempt(std::uint64_t ticket, std::uint32_t attempt) {
    if (released_ || caller_gone_) {
      // Nobody waits for the call any more: no further attempt runs, and the call is
      // dropped where it waits for this one.
      cancel();
      release_python();
      return;
    }
    if (PyContext_Enter(context_.get()) < 0) {
      attempt_done(ticket, failed_attempt(kCallbackRaised, take_exception_text()));
      return;
    }
    // The effect's task (created in this context) reads its step's key there.
    const StepIdentity* in_step = step();
    const bool marked =
        (!in_step || mark_context_in_step(st_, *in_step)) && mark_context_in_effect(st_);
    Ref awaitable;
    if (marked && attempts_) {
      AsyncAttempts::Begun begun = attempts_->begin(attempt);
      if (begun.given) {
        if (PyContext_Exit(context_.get()) < 0) PyErr_Clear();
        attempt_done(ticket, std::move(*begun.given));
        return;
      }
      awaitable = std::move(begun.awaitable);
    } else if (marked) {
      Ref number = Ref::steal(PyLong_FromUnsignedLong(attempt));
      awaitable = number ? Ref::steal(PyObject_CallOneArg(effect_.get(), number.get())) : Ref();
    }
    Ref task = awaitable ? effect_task(awaitable.get()) : Ref();
    if (!task && ends_the_call()) {
      Ref raised = fetch_exception();
      if (PyContext_Exit(context_.get()) < 0) PyErr_Clear();
      restore_exception(std::move(raised));
      end_with_pending_exception();
      return;
    }
    std::string failure = task ? std::string() : take_exception_text();
    if (PyContext_Exit(context_.get()) < 0 && task) failure = take_exception_text();
    if (!failure.empty()) {
      attempt_done(ticket, failed_attempt(kCallbackRaised, std::move(failure)));
      return;
    }
    Ref added = call1(task.get(), st_.strings.add_done_callback, anchor_.get());
    if (!added) {
      failure = take_exception_text();
      Ref r = call0(task.get(), st_.strings.cancel);
      PyErr_Clear();
      attempt_done(ticket, failed_attempt(kCallbackRaised, std::move(failure)));
      return;
    }
    task_ = std::move(task);
    task_ticket_ = ticket;
    waiting_for_task_ = true;
    bridge_->attach(self());
  }

  // The task running what the effect returned, on the loop: a coroutine itself; anything
  // else awaited by _vorn_await, so that what cannot be awaited fails inside the task.
  Ref effect_task(PyObject* awaitable) {
    Ref coroutine = PyCoro_CheckExact(awaitable)
                        ? Ref::borrow(awaitable)
                        : Ref::steal(PyObject_CallOneArg(st_.await_awaitable, awaitable));
    return coroutine ? call1(loop_.get(), st_.strings.create_task, coroutine.get()) : Ref();
  }

  void attempt_task_done(PyObject* task, std::uint64_t ticket) {
    if (task_.get() != task) return;  // an attempt abandoned earlier, or a released call
    ServingLoop serving(bridge_.get());
    task_ = Ref();
    waiting_for_task_ = false;
    bridge_->detach(this);
    Ref cancelled = call0(task, st_.strings.cancelled);
    if (!cancelled) PyErr_Clear();
    if (caller_gone_ && cancelled.get() == Py_True) {
      // The caller went, and the effect did not finish: the call is dropped here, and a
      // flow step stays "running", to run again on resume.
      cancel();
      release_python();
      return;
    }
    Ref result = call0(task, st_.strings.result);
    if (!result && cancelled.get() != Py_True && ends_the_call()) {
      end_with_pending_exception();
      return;
    }
    AttemptResult r = !attempts_ ? (result ? decode_attempt(st_, result.get())
                                           : failed_attempt(kAwaitFailed, take_exception_text()))
                      : result   ? attempts_->returned(result.get())
                      : cancelled.get() == Py_True
                          ? failed_attempt(kAwaitFailed, take_exception_text())
                          : attempts_->raised();
    attempt_done(ticket, std::move(r));
    if (!caller_gone_) return;
    // The effect finished after its caller went: the call goes on until the attempt's
    // outcome is recorded (a flow step's terminal record, written without another wait),
    // and is dropped at its next wait instead (a retry's backoff). Nothing is delivered.
    cancel();
    release_python();
  }

  // Ends the call with the pending exception, raised from the awaitable: the call is
  // dropped where it waits for this attempt, so nothing after it runs (a flow step stays
  // "running", to run again on resume) and its slot is released.
  void end_with_pending_exception() {
    Ref raised = fetch_exception();
    cancel();
    if (task_) {
      Ref task = std::move(task_);
      waiting_for_task_ = false;
      bridge_->detach(this);
    }
    Ref removed = call1(future_.get(), st_.strings.remove_done_callback, anchor_.get());
    if (!removed) PyErr_Clear();
    restore_exception(std::move(raised));
    resolve(st_, future_.get(), nullptr);
    release_python();
  }

  void deliver() {
    FifoMutexGuard slot = std::move(result_.slot);
    if (released_) return;
    Ref removed = call1(future_.get(), st_.strings.remove_done_callback, anchor_.get());
    if (!removed) PyErr_Clear();
    PyObject* dict = rare_ && rare_->fault   ? raise(st_, InternalFault{*rare_->fault})
                     : rare_ && rare_->error ? raise(st_, *rare_->error)
                     : attempts_             ? attempts_->deliver(result_.outcome, result_.replayed)
                                 : outcome_to_py(st_, result_.outcome, result_.replayed);
    // Released before the future resolves: whatever its result wakes finds the slot free.
    slot.unlock();
    drop_slot(slot_);
    resolve(st_, future_.get(), dict);
    release_python();
  }

  // The awaiter cancelled the future: the call is dropped at its next wait. An effect task
  // in progress is cancelled, and the call waits for it to end: an effect that finishes
  // all the same (it had returned already, its done-callback still queued on the loop, or
  // it did not heed the cancellation) has its outcome recorded before the call is dropped
  // (attempt_task_done), so that a flow step whose effect ran never runs again on resume.
  void on_future_done() {
    if (released_ || caller_gone_) return;
    Ref cancelled = call0(future_.get(), st_.strings.cancelled);
    if (!cancelled) PyErr_Clear();
    if (cancelled.get() != Py_True) return;
    caller_gone_ = true;
    if (waiting_for_task_) {
      Ref r = call0(task_.get(), st_.strings.cancel);
      if (!r) PyErr_Clear();
      return;
    }
    cancel();
    release_python();
  }

  void release_python() {
    released_ = true;
    waiting_for_task_ = false;
    if (task_) bridge_->detach(this);
    // The anchor may hold the last reference to this call.
    std::shared_ptr<AsyncCall> keep = self();
    // Moved out first: dropping them may run arbitrary code that reaches this call again.
    std::unique_ptr<AsyncAttempts> attempts = std::move(attempts_);
    Ref future = std::move(future_), effect = std::move(effect_), context = std::move(context_),
        loop = std::move(loop_), task = std::move(task_), anchor = std::move(anchor_),
        module_type = std::move(module_type_);
  }

  const ModuleState& st_;  // kept alive by module_type_ until release_python
  const std::shared_ptr<LoopBridge> bridge_;
  std::shared_ptr<core::CoreHandle> core_;  // let go of on the pool once the call is done
  std::shared_ptr<core::FlowSlot> slot_;    // let go of once the slot is released
  const Request request_;

  // The call's result, filled in as it runs and handed to the loop by the delivery command.
  core::CallResult result_;
  // What few calls have, out of the way of every other call's memory: made when the call
  // is given an idempotency key, or when it fails.
  struct Rare {
    std::optional<std::string> idempotency_key;
    std::optional<std::string> fault;
    std::optional<VornError> error;  // the call was refused (a closed Flow)
  };
  std::unique_ptr<Rare> rare_;
  Rare& rare() {
    if (!rare_) rare_ = std::make_unique<Rare>();
    return *rare_;
  }
  const std::optional<std::string>& idempotency_key() const {
    static const std::optional<std::string> kNone;
    return rare_ ? rare_->idempotency_key : kNone;
  }
  bool failed() const { return rare_ && (rare_->fault || rare_->error); }

  // Loop side. A call normally lets go of them on the loop's thread; one destroyed
  // elsewhere (its loop gone at exit) leaks them rather than touch the interpreter.
  AnyThreadRef future_, effect_, context_, loop_;
  AnyThreadRef anchor_;                      // the call's traced callback; see the class comment
  AnyThreadRef module_type_;                 // the module's class, which holds the module
  AnyThreadRef task_;                        // the running attempt's task
  std::unique_ptr<AsyncAttempts> attempts_;  // made by the caller's object, or null
  std::uint64_t task_ticket_ = 0;
  bool waiting_for_task_ = false;  // only for that task: the anchor's hold is the task's
  bool caller_gone_ = false;       // the awaiter cancelled the future
  bool released_ = false;
};

}  // namespace

PyObject* start_async_call(ModuleState& st, std::shared_ptr<core::CoreHandle> core,
                           std::shared_ptr<core::FlowSlot> slot, Request request,
                           std::optional<std::string> idempotency_key, PyObject* effect,
                           PyObject* loop, std::unique_ptr<AsyncAttempts> attempts) {
  std::shared_ptr<LoopBridge> bridge = LoopBridge::for_loop(loop);
  if (!bridge) return nullptr;
  auto pool = WorkerPool::acquire();
  if (!pool) {
    return raise(st, ErrorCode::kOperationFailed,
                 "execute_async called while the interpreter is exiting");
  }
  Ref future = call0(loop, st.strings.create_future);
  if (!future) return nullptr;
  PyObject* result = Ref::borrow(future.get()).release();
  auto call =
      std::make_shared<AsyncCall>(st, std::move(pool), std::move(bridge), std::move(core),
                                  std::move(slot), std::move(request), std::move(idempotency_key));
  if (!call->bind(effect, loop, std::move(future), std::move(attempts))) {
    Py_DECREF(result);
    return nullptr;
  }
  call->launch();
  return result;
}

namespace {

// One operation of a flow run on the worker pool for a caller on an event loop (its
// driver never runs attempts): `Op::run(rt)`, a task that keeps its own result; then
// `Op::let_go()` on the pool, without the interpreter lock; then, on the loop's thread,
// the future resolves with `Op::to_py(st)`: a new reference, or null with an exception
// set. The operation completes whatever becomes of the future: an awaiter that cancelled
// it only finds nothing delivered.
//
// It owns itself until it has delivered: while it waits in the slot's queue, nothing else
// holds it. Once its delivery is queued, the loop's drain callable shows the collector the
// future it holds, so a loop dropped meanwhile is collected, and the delivery given up.
template <class Op>
class AsyncFlowWork final : public AsyncDriver, public LoopWork {
 public:
  AsyncFlowWork(const ModuleState& st, std::shared_ptr<WorkerPool> pool,
                std::shared_ptr<LoopBridge> bridge, Op op)
      : AsyncDriver(std::move(pool)), st_(st), bridge_(std::move(bridge)), op_(std::move(op)) {}

  void launch(Ref future) {
    module_type_ = Ref::borrow(reinterpret_cast<PyObject*>(st_.handle_type));
    future_ = std::move(future);
    self_ = self();
    start(run());
  }

 private:
  std::shared_ptr<AsyncFlowWork> self() {
    return std::static_pointer_cast<AsyncFlowWork>(shared_from_this());
  }

  RootTask run() {
    try {
      co_await op_.run(*this);
    } catch (const InternalFault& f) {
      fault_ = f.message;
    } catch (const std::exception& e) {
      fault_ = std::string("internal error: ") + e.what();
    }
    op_.let_go();  // on the pool, without the interpreter lock
    finished();
    bridge_->post({self(), kDeliver, 0, 0});
  }

  void start_attempt(const AttemptContext&, std::uint64_t) override {}
  void abandon_attempt(std::uint64_t) override {}

  void run_on_loop(int op, std::uint64_t, std::uint32_t) override {
    if (op != kDeliver) return;
    std::shared_ptr<AsyncFlowWork> keep = std::move(self_);
    PyObject* out = fault_ ? raise(st_, InternalFault{*fault_}) : op_.to_py(st_);
    resolve(st_, future_.get(), out);
    release_python();
  }

  void abandon_on_dead_loop(int) override {
    std::shared_ptr<AsyncFlowWork> keep = std::move(self_);
    release_python();
  }

  int traverse_queued(visitproc visit, void* arg) override {
    Py_VISIT(future_.get());
    Py_VISIT(module_type_.get());
    return 0;
  }

  void release_python() { Ref future = std::move(future_), module_type = std::move(module_type_); }

  const ModuleState& st_;  // kept alive by module_type_
  const std::shared_ptr<LoopBridge> bridge_;
  Op op_;
  std::optional<std::string> fault_;
  AnyThreadRef future_, module_type_;
  std::shared_ptr<AsyncFlowWork> self_;  // set by launch, dropped on delivery
};

// Starts `op` for the caller's running `loop`; returns the future it resolves, or null
// with an exception set.
template <class Op>
PyObject* start_flow_work(ModuleState& st, Op op, PyObject* loop, const char* exiting) {
  std::shared_ptr<LoopBridge> bridge = LoopBridge::for_loop(loop);
  if (!bridge) return nullptr;
  auto pool = WorkerPool::acquire();
  if (!pool) return raise(st, ErrorCode::kOperationFailed, exiting);
  Ref future = call0(loop, st.strings.create_future);
  if (!future) return nullptr;
  PyObject* result = Ref::borrow(future.get()).release();
  auto work =
      std::make_shared<AsyncFlowWork<Op>>(st, std::move(pool), std::move(bridge), std::move(op));
  work->launch(std::move(future));
  return result;
}

// Closes one Flow, for `async with`: resolves to None or raises the completion's error.
struct CloseFlow {
  std::shared_ptr<core::CoreFlow> flow;
  std::optional<journal::FlowStatus> status;
  std::optional<Json> outcome;
  std::optional<VornError> error;

  Task<void> run(Runtime& rt) {
    Status<VornError> done = co_await flow->close_on(rt, status, std::move(outcome));
    if (!done.ok()) error = std::move(done).error();
  }
  void let_go() { flow.reset(); }
  PyObject* to_py(const ModuleState& st) {
    return error ? raise(st, *error) : Ref::borrow(Py_None).release();
  }
};

// Where a virtualized read runs: the slot, and what to raise when it holds no flow.
struct ReadPlace {
  ReadPlace(std::shared_ptr<core::FlowSlot> s, const char* m)
      : slot(std::move(s)), member(m), dedicated(slot->dedicated()), flow_id(slot->flow_id()) {}

  // Its last holder drops the flow in it, which waits for a lease renewal in progress.
  void let_go() { slot.reset(); }
  // "flow {flow_id} is closed" for a Flow, "{member} called outside a flow" for a handle's
  // active slot.
  PyObject* no_flow(const ModuleState& st) const {
    if (dedicated) return raise(st, core::flow_closed_error(flow_id));
    return raise(st, ErrorCode::kOperationFailed, std::string(member) + " called outside a flow");
  }

  std::shared_ptr<core::FlowSlot> slot;
  const char* member;
  bool dedicated;
  journal::FlowId flow_id;
};

// journal_time, awaited: resolves to the value, or raises the flow's error.
struct ReadTime : ReadPlace {
  ReadTime(std::shared_ptr<core::FlowSlot> s, std::string k, std::int64_t now)
      : ReadPlace(std::move(s), "journal_time"), key(std::move(k)), now_ms(now) {}

  Task<void> run(Runtime& rt) {
    value = co_await core::CoreHandle::journal_time_on(rt, *slot, key, now_ms);
  }
  PyObject* to_py(const ModuleState& st) const {
    if (!value) return no_flow(st);
    if (!value->ok()) return raise(st, value->error());
    return PyLong_FromLongLong(value->value());
  }

  std::string key;
  std::int64_t now_ms;
  std::optional<Result<std::int64_t, VornError>> value;
};

// journal_random, awaited: resolves to the bytes, or raises the flow's error.
struct ReadRandom : ReadPlace {
  ReadRandom(std::shared_ptr<core::FlowSlot> s, std::string k, journal::Bytes d)
      : ReadPlace(std::move(s), "journal_random"), key(std::move(k)), data(std::move(d)) {}

  Task<void> run(Runtime& rt) {
    value = co_await core::CoreHandle::journal_random_on(rt, *slot, key, data);
  }
  PyObject* to_py(const ModuleState& st) const {
    if (!value) return no_flow(st);
    if (!value->ok()) return raise(st, value->error());
    const journal::Bytes& out = value->value();
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()),
                                     static_cast<Py_ssize_t>(out.size()));
  }

  std::string key;
  journal::Bytes data;
  std::optional<Result<journal::Bytes, VornError>> value;
};

// open_flow, awaited: resolves to the Flow, or raises the entry's error.
struct OpenFlowWork {
  std::shared_ptr<core::CoreHandle> core;
  core::FlowEntry entry;
  std::shared_ptr<std::atomic<bool>> given_up;
  std::optional<Result<std::shared_ptr<core::CoreFlow>, VornError>> opened;

  Task<void> run(Runtime& rt) {
    opened = co_await core->open_flow_on(rt, std::move(entry), given_up.get());
  }
  // A flow opened for a caller that has gone is let go here, off the loop: dropping it
  // waits for a lease renewal in progress.
  void let_go() {
    if (given_up->load() && opened && opened->ok()) opened.reset();
    core.reset();
  }
  PyObject* to_py(const ModuleState& st) {
    if (!opened) return raise(st, ErrorCode::kOperationFailed, "opening the flow was given up");
    if (!opened->ok()) return raise(st, opened->error());
    return new_flow_object(st, std::move(*opened).value());
  }
};

}  // namespace

PyObject* start_async_open_flow(ModuleState& st, std::shared_ptr<core::CoreHandle> core,
                                core::FlowEntry entry, PyObject* loop) {
  auto given_up = std::make_shared<std::atomic<bool>>(false);
  Ref future = Ref::steal(
      start_flow_work(st, OpenFlowWork{std::move(core), std::move(entry), given_up, std::nullopt},
                      loop, "open_flow_async called while the interpreter is exiting"));
  if (!future) return nullptr;
  Ref on_done = make_callback(st, [&st, given_up](PyObject* done_future) {
    Ref cancelled = call0(done_future, st.strings.cancelled);
    if (cancelled.get() == Py_True) given_up->store(true);
    PyErr_Clear();
  });
  Ref added = on_done ? call1(future.get(), st.strings.add_done_callback, on_done.get()) : Ref();
  if (!added) {
    given_up->store(true);
    return nullptr;
  }
  return future.release();
}

PyObject* start_async_flow_close(ModuleState& st, std::shared_ptr<core::CoreFlow> flow,
                                 std::optional<journal::FlowStatus> status, PyObject* loop,
                                 std::optional<Json> outcome) {
  return start_flow_work(st, CloseFlow{std::move(flow), status, std::move(outcome), std::nullopt},
                         loop, "flow closed while the interpreter is exiting");
}

PyObject* start_async_journal_time(ModuleState& st, std::shared_ptr<core::FlowSlot> slot,
                                   std::string key, std::int64_t now_ms, PyObject* loop) {
  return start_flow_work(st, ReadTime(std::move(slot), std::move(key), now_ms), loop,
                         "journal_time called while the interpreter is exiting");
}

PyObject* start_async_journal_random(ModuleState& st, std::shared_ptr<core::FlowSlot> slot,
                                     std::string key, journal::Bytes data, PyObject* loop) {
  return start_flow_work(st, ReadRandom(std::move(slot), std::move(key), std::move(data)), loop,
                         "journal_random called while the interpreter is exiting");
}

namespace {

// Resolves the nested call's future from its one attempt.
void finish_nested(const ModuleState& st, PyObject* future, AttemptResult attempt) {
  resolve(st, future, outcome_to_py(st, outcome_from_single_attempt(std::move(attempt))));
}

}  // namespace

PyObject* start_nested_async_call(const ModuleState& st, PyObject* effect, PyObject* loop) {
  Ref future = call0(loop, st.strings.create_future);
  if (!future) return nullptr;
  Ref number = Ref::steal(PyLong_FromLong(1));
  Ref awaitable = number ? Ref::steal(PyObject_CallOneArg(effect, number.get())) : Ref();
  if (!awaitable) {
    if (ends_the_call()) {
      resolve(st, future.get(), nullptr);
    } else {
      finish_nested(st, future.get(), failed_attempt(kCallbackRaised, take_exception_text()));
    }
    return future.release();
  }
  // The caller's context is already marked as inside an effect: the task inherits it.
  Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
  Ref task = asyncio ? call1(asyncio.get(), st.strings.ensure_future, awaitable.get()) : Ref();
  if (!task) {
    finish_nested(st, future.get(), failed_attempt(kAwaitFailed, take_exception_text()));
    return future.release();
  }
  // Each callback holds the other side until it runs; asyncio drops callbacks once they
  // have run, which ends the cycle. A callback's type holds the module, and so `st`.
  Ref on_task_done = make_callback(st, [&st, f = share(future.get())](PyObject* done_task) {
    Ref cancelled = call0(done_task, st.strings.cancelled);
    if (!cancelled) PyErr_Clear();
    Ref result = call0(done_task, st.strings.result);
    if (!result && cancelled.get() != Py_True && ends_the_call()) {
      resolve(st, f->get(), nullptr);
      return;
    }
    finish_nested(st, f->get(),
                  result ? decode_attempt(st, result.get())
                         : failed_attempt(kAwaitFailed, take_exception_text()));
  });
  Ref on_future_done = make_callback(st, [&st, t = share(task.get())](PyObject* done_future) {
    Ref cancelled = call0(done_future, st.strings.cancelled);
    if (cancelled.get() == Py_True) {
      Ref r = call0(t->get(), st.strings.cancel);
    }
    PyErr_Clear();
  });
  if (!on_task_done || !on_future_done) return nullptr;
  Ref a = call1(task.get(), st.strings.add_done_callback, on_task_done.get());
  Ref b = a ? call1(future.get(), st.strings.add_done_callback, on_future_done.get()) : Ref();
  if (!b) return nullptr;
  return future.release();
}

}  // namespace vorn::py
