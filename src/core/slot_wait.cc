/*
 * Builds the check run by a thread waiting for a flow's slot. Each run first forwards to the given
 * interrupt check. Once per returned check, it then logs a stall warning after kSlotStallWarnMs.
 * The start time and the warned flag live in shared state, so copies of the std::function share
 * one timer.
 */
#include "core/slot_wait.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "api/log.h"

namespace vorn::core {

std::function<void()> slot_wait_check(const FlowSlot& slot, std::function<void()> interrupt_check) {
  struct State {
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
    bool warned = false;
  };
  auto state = std::make_shared<State>();
  return [&slot, state, interrupt_check = std::move(interrupt_check)] {
    if (interrupt_check) interrupt_check();
    // No warning is given if one was already logged, if the slot holds no flow, or if this thread
    // holds the slot's lock itself.
    if (state->warned || !slot.holds_flow() || slot.mu.held_by_this_thread()) return;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - state->began)
                            .count();
    if (waited < static_cast<std::int64_t>(kSlotStallWarnMs)) return;
    state->warned = true;
    VORN_LOG(kFlow, kWarn,
             "waiting for a flow's slot; its running step may be waiting for this very call (a "
             "call made from a thread an effect started must carry the effect's context: "
             "asyncio.to_thread, contextvars.copy_context().run)",
             {"flow", slot.dedicated() ? slot.flow_id() : std::string("(active flow)")},
             {"waited_ms", std::to_string(waited)});
  };
}

}  // namespace vorn::core
