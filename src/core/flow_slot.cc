#include "core/flow_slot.h"

#include "runtime/current_thread_runtime.h"

namespace vorn::core {

std::shared_ptr<FlowSlot> FlowSlot::active() {
  return std::shared_ptr<FlowSlot>(new FlowSlot(false, std::string(), nullptr));
}

std::shared_ptr<FlowSlot> FlowSlot::dedicated(std::shared_ptr<OpenFlow> open) {
  std::string flow_id = open->flow->flow_id();
  return std::shared_ptr<FlowSlot>(new FlowSlot(true, std::move(flow_id), std::move(open)));
}

namespace {

// The slot whose live step runs its engine call on this thread (a synchronous call's).
thread_local const FlowSlot* t_engine_call_slot = nullptr;

}  // namespace

FlowSlot::EngineCall::EngineCall(Runtime& rt, FlowSlot& slot)
    : slot_(slot),
      on_thread_(dynamic_cast<CurrentThreadRuntime*>(&rt) != nullptr),
      saved_(t_engine_call_slot) {
  if (on_thread_) {
    t_engine_call_slot = &slot;
  } else {
    slot_.async_in_flight_.fetch_add(1, std::memory_order_acq_rel);
  }
}

FlowSlot::EngineCall::~EngineCall() {
  // An asynchronous call may end on another thread than it began: it marked none.
  if (on_thread_) {
    t_engine_call_slot = saved_;
  } else {
    slot_.async_in_flight_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

bool FlowSlot::engine_call_on_this_thread() const {
  return t_engine_call_slot == this;
}

Task<void> lock_settled(Runtime& rt, FlowSlot& slot, FifoMutexGuard& held) {
  for (;;) {
    held = co_await rt.lock(slot.mu);
    slot.mu.assert_held();
    flow::FlowHandle* flow = slot.flow();
    if (!flow || flow->steps_in_flight().empty()) co_return;
    held.unlock();
    co_await rt.sleep(kSettlePollMs);
  }
}

}  // namespace vorn::core
