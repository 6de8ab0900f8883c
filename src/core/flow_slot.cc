#include "core/flow_slot.h"

namespace vorn::core {

std::shared_ptr<FlowSlot> FlowSlot::active() {
  return std::shared_ptr<FlowSlot>(new FlowSlot(false, std::string(), nullptr));
}

std::shared_ptr<FlowSlot> FlowSlot::dedicated(std::shared_ptr<OpenFlow> open) {
  std::string flow_id = open->flow->flow_id();
  return std::shared_ptr<FlowSlot>(new FlowSlot(true, std::move(flow_id), std::move(open)));
}

}  // namespace vorn::core
