#ifndef VORN_CORE_SLOT_WAIT_H_
#define VORN_CORE_SLOT_WAIT_H_

#include <cstdint>
#include <functional>

#include "core/flow_slot.h"

namespace vorn::core {

// How long a thread waits for a flow's slot before the wait is reported.
inline constexpr std::uint64_t kSlotStallWarnMs = 10'000;

// The check a thread's wait for `slot` runs (FifoLock, a runtime's interrupt check): it runs
// `interrupt_check` (when given), and once the thread has waited kSlotStallWarnMs for the
// slot of an open flow without holding it, logs the warning "waiting for a flow's slot;
// its running step may be waiting for this very call" once (fields `flow`, `waited_ms`).
// A wait never hangs silently: the usual cause is an effect waiting for a call it made
// on a thread that does not carry its context (a bare thread pool), which the core then
// cannot tell from an unrelated caller. `slot` must outlive the check.
std::function<void()> slot_wait_check(const FlowSlot& slot, std::function<void()> interrupt_check);

}  // namespace vorn::core

#endif  // VORN_CORE_SLOT_WAIT_H_
