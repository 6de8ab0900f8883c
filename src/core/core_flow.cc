/*
 * Closes a separately opened flow. Its slot sits in per-process state under a mutex, so take_slot
 * hands it out at most once and a forked child finds none. Closing is a coroutine: it waits in the
 * slot's queue behind earlier steps, detaches the open flow, completes it on the journal lane when
 * given a status, then drops it. exit and abandon each drive that coroutine on a real-clock
 * runtime of their own.
 */
#include "core/core_flow.h"

#include <utility>

#include "runtime/current_thread_runtime.h"

namespace vorn::core {

VornError flow_closed_error(const journal::FlowId& flow_id) {
  return vorn_error(ErrorCode::kOperationFailed, "flow " + flow_id + " is closed");
}

CoreFlow::CoreFlow(std::shared_ptr<CoreHandle> handle, FlowInfo info,
                   std::shared_ptr<FlowSlot> slot)
    : handle_(std::move(handle)),
      info_(std::move(info)),
      live_(std::make_unique<Live>(info_.flow_id)) {
  Live& live = *live_.get();
  MutexLock lock(live.mu);
  live.slot = std::move(slot);
}

std::shared_ptr<FlowSlot> CoreFlow::slot() const {
  Live* live = live_.get();
  if (!live) return nullptr;  // inherited through fork(): closed here
  MutexLock lock(live->mu);
  return live->slot;
}

std::shared_ptr<FlowSlot> CoreFlow::take_slot() {
  Live* live = live_.get();
  if (!live) return nullptr;
  MutexLock lock(live->mu);
  // Moving out empties the slot, so any later close gets null and returns at once.
  return std::move(live->slot);
}

VornError CoreFlow::closed_error() const {
  return flow_closed_error(info_.flow_id);
}

Result<std::string, VornError> CoreFlow::next_idempotency_key(std::string_view step_key) {
  Live* live = live_.get();
  if (!live) return closed_error();  // inherited through fork(): closed here
  return live->idempotency_keys.next(step_key);
}

Task<Status<VornError>> CoreFlow::close_on(Runtime& rt, std::optional<journal::FlowStatus> status,
                                           std::optional<Json> outcome) {
  std::shared_ptr<FlowSlot> slot = take_slot();
  if (!slot) co_return Status<VornError>();
  std::shared_ptr<OpenFlow> open;
  Status<VornError> done;
  {
    // In the queue like a step, once the steps started before have landed.
    FifoMutexGuard admitted;
    co_await lock_settled(rt, *slot, admitted);
    slot->mu.assert_held();
    open = slot->exchange(nullptr);
    // Nothing was open in the slot, so there is nothing to complete.
    if (!open) co_return Status<VornError>();
    co_await rt.off_loop(open->flow->journal_lane());  // completing writes the journal
    // Without a status (abandon) the flow is only detached, so it stays running for recovery.
    if (status) done = open->flow->complete(*status, std::move(outcome));
  }
  // Dropping the handle stops its heartbeat (once its last step in flight has landed); its
  // claim goes with it.
  open.reset();
  co_return done;
}

Status<VornError> CoreFlow::exit(journal::FlowStatus status,
                                 const std::function<void()>& interrupt_check,
                                 std::optional<Json> outcome) {
  // The interrupt check, when given, can end the wait for the slot.
  CurrentThreadRuntime rt(false);
  if (interrupt_check) rt.set_interrupt_check(interrupt_check);
  return rt.block_on(close_on(rt, status, std::move(outcome)));
}

void CoreFlow::abandon(const std::function<void()>& interrupt_check) {
  CurrentThreadRuntime rt(false);
  if (interrupt_check) rt.set_interrupt_check(interrupt_check);
  (void)rt.block_on(close_on(rt, std::nullopt));
}

}  // namespace vorn::core
