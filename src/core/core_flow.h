#ifndef VORN_CORE_CORE_FLOW_H_
#define VORN_CORE_CORE_FLOW_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/json.h"
#include "api/mutex.h"
#include "api/per_process.h"
#include "api/result.h"
#include "api/vorn_error.h"
#include "core/core_handle.h"
#include "core/flow_slot.h"
#include "flow/idempotency_key.h"
#include "journal/types.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace vorn::core {

// One flow opened by CoreHandle::open_flow, apart from the handle's active flow: its calls
// are admitted through a slot of its own (first come, first served, exactly like the
// active flow's), while calls of different flows run concurrently through the handle's
// one engine. Any number may be open on a handle.
//
//   state    event                                  to
//   open     exit(status)                           closed; the flow completed or failed
//   open     abandon, or the last reference goes    closed; the flow left running for
//                                                   recovery (its lease lapses)
//   open     fork (in the child)                    closed there; the parent keeps it
//   closed   exit                                   closed (nothing happens)
//
// Closing waits in the slot's queue, so steps admitted before it finish first; calls
// admitted after it find the slot empty ("VORN-E040" "flow {flow_id} is closed").
// Thread-safe.
class CoreFlow {
 public:
  CoreFlow(std::shared_ptr<CoreHandle> handle, FlowInfo info, std::shared_ptr<FlowSlot> slot);
  CoreFlow(const CoreFlow&) = delete;
  CoreFlow& operator=(const CoreFlow&) = delete;

  CoreHandle& handle() const { return *handle_; }
  const std::shared_ptr<CoreHandle>& shared_handle() const { return handle_; }
  const journal::FlowId& flow_id() const { return info_.flow_id; }
  const FlowInfo& info() const { return info_; }

  // The flow's slot, or null once it is closed in this process.
  std::shared_ptr<FlowSlot> slot() const;
  // "VORN-E040" "flow {flow_id} is closed".
  VornError closed_error() const;

  // The idempotency key derived for this flow's next request under `step_key`
  // (flow/idempotency_key.h), which counts as made: the occurrences are counted per Flow
  // object, from its opening, also once it is closed. closed_error() in a forked child.
  Result<std::string, VornError> next_idempotency_key(std::string_view step_key);

  // Closes the flow with `status` (completed or failed), waiting for the steps admitted
  // before it; records `outcome` (the result, or the error; FlowHandle::complete), stamps
  // the status and stops the heartbeat. Nothing when already closed. A thread's wait for
  // the slot runs `interrupt_check` (when given), which may throw to end it.
  Status<VornError> exit(journal::FlowStatus status,
                         const std::function<void()>& interrupt_check = nullptr,
                         std::optional<Json> outcome = std::nullopt);
  // Closes it without completing: the flow stays running for recovery.
  void abandon(const std::function<void()>& interrupt_check = nullptr);
  // Either, on `rt`, for a caller that must not block its thread: completes with `status`,
  // or without one leaves the flow running. The flow must outlive the task.
  Task<Status<VornError>> close_on(Runtime& rt, std::optional<journal::FlowStatus> status,
                                   std::optional<Json> outcome = std::nullopt);

 private:
  std::shared_ptr<FlowSlot> take_slot();

  const std::shared_ptr<CoreHandle> handle_;
  const FlowInfo info_;
  // The slot and the derived keys' counts, this process's only: a forked child sees the
  // flow closed and never touches the parent's slot, locks or heartbeat.
  struct Live {
    explicit Live(const journal::FlowId& flow_id) : idempotency_keys(flow_id) {}
    Mutex mu;
    std::shared_ptr<FlowSlot> slot GUARDED_BY(mu);
    flow::IdempotencyKeys idempotency_keys;
  };
  PerProcess<Live> live_;
};

// "VORN-E040" "flow {flow_id} is closed".
VornError flow_closed_error(const journal::FlowId& flow_id);

}  // namespace vorn::core

#endif  // VORN_CORE_CORE_FLOW_H_
