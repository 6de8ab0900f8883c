#ifndef VORN_BINDING_ASYNC_CALL_H_
#define VORN_BINDING_ASYNC_CALL_H_

#include "binding/py_ref.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/records.h"
#include "binding/handle.h"
#include "core/core_flow.h"
#include "core/core_handle.h"
#include "journal/types.h"

namespace vorn::py {

// The attempts of an asynchronous call made and read by the caller's own object rather than
// by an `effect(attempt)` callable, and its outcome delivered as that object makes it. Every
// member runs with the interpreter lock held, on the loop's thread; `begin` inside the
// call's own copy of its caller's context, which the attempt's task inherits. It may be
// destroyed on another thread at exit: its Python references must be AnyThreadRefs.
class AsyncAttempts {
 public:
  virtual ~AsyncAttempts() = default;
  // Attempt `attempt`: the awaitable its task runs, or its result at once (`given`);
  // neither, with an exception set: one that is not an `Exception` ends the call, any
  // other fails the attempt as an effect that raised does.
  struct Begun {
    Ref awaitable;
    std::optional<AttemptResult> given;
  };
  virtual Begun begin(std::uint32_t attempt) = 0;
  // The result of an attempt whose task returned `value`, or raised the pending
  // `Exception` (a cancelled task, and one that is not an `Exception`, are the call's).
  virtual AttemptResult returned(PyObject* value) = 0;
  virtual AttemptResult raised() = 0;
  // What the call's future resolves to: a new reference, or null with an exception set.
  virtual PyObject* deliver(const Outcome& outcome, std::optional<bool> replayed) = 0;
  virtual int traverse(visitproc visit, void* arg) = 0;
};

// `execute_async` after its arguments are bound and its request decoded, on the caller's
// thread with the interpreter lock held, inside the caller's running event loop `loop`.
//
// The full path: CoreHandle::call, driven by the call's own AsyncDriver (first `slot`, in
// its queue; then the engine, or the open flow's next step), each attempt's coroutine run
// as a task on `loop` in a copy of the caller's context, and the outcome dict set on the
// returned future on the loop's thread. The call runs on the loop's thread for as long as
// it finds nothing to wait for and no blocking work: a call outside a flow that succeeds
// at once never leaves it. A wait (a sleep, a deadline, a queued slot) resumes it on the
// worker pool, and a flow step's journal work runs there. No thread is held while the call
// waits.
//
// Returns a new future of `loop`, or null with an exception set.
PyObject* start_async_call(ModuleState& st, std::shared_ptr<core::CoreHandle> core,
                           std::shared_ptr<core::FlowSlot> slot, Request request,
                           std::optional<std::string> idempotency_key, PyObject* effect,
                           PyObject* loop, std::unique_ptr<AsyncAttempts> attempts = nullptr);

// The pass-through of a call made from inside an asynchronous effect: no lock, no flow,
// no engine layer; `effect(1)` runs once as a task on `loop` and its result becomes a
// one-attempt outcome ("t-nested"). Returns a new future of `loop`, or null with an
// exception set.
PyObject* start_nested_async_call(const ModuleState& st, PyObject* effect, PyObject* loop);

// asyncio.get_running_loop(): a new reference, or null with the interpreter's own error.
PyObject* running_loop_or_null(ModuleState& st);

// Closes `flow` on the worker pool (waiting in its slot's queue without holding a thread,
// so steps of the flow in flight on `loop` can finish): completes it with `status`, or,
// without one, leaves it running for recovery; `outcome` goes into the flow's record first
// (CoreFlow::exit). Returns a new future of `loop` that resolves to None (or raises the
// completion's error), or null with an exception set.
PyObject* start_async_flow_close(ModuleState& st, std::shared_ptr<core::CoreFlow> flow,
                                 std::optional<journal::FlowStatus> status, PyObject* loop,
                                 std::optional<Json> outcome = std::nullopt);

// open_flow with waiting, for a caller on `loop` (CoreHandle::open_flow_on): the opener
// takes its place in the flow's queue now, waits holding no thread, and enters the flow on
// the worker pool. Returns a new future of `loop` that resolves to the Flow (or raises the
// entry's error), or null with an exception set. A future cancelled before the flow's turn
// came passes the turn on without entering; one cancelled later lets the flow go again
// uncompleted (left running, as a cancelled flow is).
PyObject* start_async_open_flow(ModuleState& st, std::shared_ptr<core::CoreHandle> core,
                                core::FlowEntry entry, PyObject* loop);

// The virtualized reads of the flow open in `slot` (journal_time, journal_random), for a
// caller on `loop`: the read takes its place in the slot's queue now and runs on the
// worker pool, its journal work off the loop. Returns a new future of `loop` that resolves
// to the value (or raises the flow's error), or null with an exception set. The read is
// made and recorded even when the future is cancelled meanwhile.
PyObject* start_async_journal_time(ModuleState& st, std::shared_ptr<core::FlowSlot> slot,
                                   std::string key, std::int64_t now_ms, PyObject* loop);
PyObject* start_async_journal_random(ModuleState& st, std::shared_ptr<core::FlowSlot> slot,
                                     std::string key, journal::Bytes data, PyObject* loop);

}  // namespace vorn::py

#endif  // VORN_BINDING_ASYNC_CALL_H_
