#ifndef VORN_CORE_FLOW_SLOT_H_
#define VORN_CORE_FLOW_SLOT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/thread_annotations.h"
#include "core/lock_order.h"
#include "core/open_flows.h"
#include "flow/flow_handle.h"
#include "runtime/fifo_mutex.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace vorn::core {

// Takes `slot`'s mutex in its queue once no live step of the flow open there is in flight
// (started, not yet landed nor given up), into `held`: the steps started before finish
// first. A wait for steps in flight lets the slot go, so that they can land, and asks again
// every few milliseconds of `rt`'s clock. `slot` and `held` must outlive the task.
inline constexpr std::uint64_t kSettlePollMs = 2;
class FlowSlot;
Task<void> lock_settled(Runtime& rt, FlowSlot& slot, FifoMutexGuard& held);

// A flow as a slot holds it: its handle, and this process's claim on its id, released
// after the handle (members are destroyed in reverse order).
struct OpenFlow {
  OpenFlowClaim claim;
  std::unique_ptr<flow::FlowHandle> flow;
};

// Where the steps of one flow are admitted: a first-come-first-served mutex for which
// threads (synchronous calls and the flow members) and asynchronous calls wait in one
// queue, so calls are admitted, numbered and journaled in the order they asked; and the
// open flow it guards. A live step holds the mutex for its bookkeeping only (its seq, its
// plan, its running record; then, in the queue again, its terminal record), not while
// its engine call runs, so the steps of a flow started together run at the same time.
// Shared, so that pending asynchronous work keeps it alive.
//
//   kind        empty means                        filled by         emptied by
//   active      no flow: calls go to the engine    enter_flow        exit_flow, or the next
//                                                                    enter_flow (replaced)
//   dedicated   the Flow is closed                 open_flow (once)  Flow exit or abandon
//
// `mu` is second in the lock order (core/lock_order.h).
class FlowSlot {
 public:
  // The handle's active-flow slot, empty.
  static std::shared_ptr<FlowSlot> active();
  // A Flow's own slot, holding `open` from the start.
  static std::shared_ptr<FlowSlot> dedicated(std::shared_ptr<OpenFlow> open);

  FlowSlot(const FlowSlot&) = delete;
  FlowSlot& operator=(const FlowSlot&) = delete;

  FifoMutex mu;

  bool dedicated() const { return dedicated_; }
  // The dedicated slot's flow id (empty for an active slot).
  const std::string& flow_id() const { return flow_id_; }

  // The open flow, or null.
  flow::FlowHandle* flow() REQUIRES(mu) { return open_ ? open_->flow.get() : nullptr; }
  // The open flow as its steps in flight hold it (they land on it after it has left the
  // slot), or null.
  std::shared_ptr<OpenFlow> open() REQUIRES(mu) { return open_; }
  // Puts `next` (null: nothing) in and returns what was there.
  std::shared_ptr<OpenFlow> exchange(std::shared_ptr<OpenFlow> next) REQUIRES(mu) {
    std::swap(open_, next);
    holds_flow_.store(open_ != nullptr, std::memory_order_release);
    return next;
  }
  // Whether a flow is open here, read without waiting for `mu` (so possibly out of date by
  // the time it is used).
  bool holds_flow() const { return holds_flow_.load(std::memory_order_acquire); }

  // Marks, for its scope, that a live step of this slot runs its engine call (the slot not
  // held meanwhile) on `rt`: on this very thread when `rt` runs its call on one thread (a
  // synchronous call's: engine_call_on_this_thread), asynchronously otherwise
  // (async_steps_in_flight).
  class EngineCall {
   public:
    EngineCall(Runtime& rt, FlowSlot& slot);
    ~EngineCall();
    EngineCall(const EngineCall&) = delete;
    EngineCall& operator=(const EngineCall&) = delete;

   private:
    FlowSlot& slot_;
    const bool on_thread_;
    const FlowSlot* const saved_;
  };
  // Whether this thread runs the engine call of a live step of this slot: code it reaches
  // there (its effect, a logging handler) would wait for that step by waiting for the slot.
  bool engine_call_on_this_thread() const;
  // How many live steps of this slot run their engine calls asynchronously now (a
  // momentary reading).
  int async_steps_in_flight() const { return async_in_flight_.load(std::memory_order_acquire); }

  // Runs `fn(flow)` on the open flow with `mu` held, waiting for it in its queue (running
  // `check` meanwhile, when given); absent (fn not called) when no flow is open.
  template <class Fn>
  auto with_flow(Fn&& fn, const std::function<void()>& check = nullptr)
      -> std::optional<decltype(fn(std::declval<flow::FlowHandle&>()))> {
    FifoLock lock(mu, check);
    if (!open_) return std::nullopt;
    return fn(*open_->flow);
  }

 private:
  FlowSlot(bool dedicated, std::string flow_id, std::shared_ptr<OpenFlow> open)
      : dedicated_(dedicated),
        flow_id_(std::move(flow_id)),
        open_(std::move(open)),
        holds_flow_(open_ != nullptr) {}

  const bool dedicated_;
  const std::string flow_id_;
  std::shared_ptr<OpenFlow> open_ GUARDED_BY(mu);
  std::atomic<bool> holds_flow_;
  std::atomic<int> async_in_flight_{0};
};

}  // namespace vorn::core

#endif  // VORN_CORE_FLOW_SLOT_H_
