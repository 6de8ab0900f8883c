#ifndef VORN_CORE_OPEN_FLOWS_H_
#define VORN_CORE_OPEN_FLOWS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "api/result.h"
#include "api/vorn_error.h"
#include "journal/types.h"
#include "runtime/fifo_mutex.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace vorn::core {

// The flows this process has open, across all its handles: two writers of one flow under
// one lease holder would run a step twice (the journal's lease cannot tell them apart), so
// a flow is open at most once in a process: as one Flow, or as the active flow of one
// handle.
//
//   held by                            claim as                 result
//   nobody                             either                   granted
//   the active flow of this handle     active flow (same        granted (enter_flow replaces
//                                        handle)                it, as it always has)
//   the active flow of another handle  active flow              "VORN-E030" already open
//   an active flow                     Flow                     "VORN-E030" already open
//   a Flow                             either                   "VORN-E030" already open
//
// A claim is taken before the flow is entered (so two openers cannot both pass) and lasts
// until the flow's handle is dropped. A forked child starts with no open flows: claims
// inherited from its parent are left as they are (PerProcess).
//
// A Flow's claim may also be waited for (take_on): the Flow that has the flow open holds
// the flow's gate, a FifoMutex, and openers waiting for it queue there, threads and
// asynchronous callers alike, first come first served; each is handed the flow when the
// one before it closes. Nobody else (a Flow or an active flow claimed without waiting) gets
// in while anyone waits.
class OpenFlowClaim {
 public:
  enum class Kind { kActiveFlow, kFlowObject };

  // Claims `flow_id` for this process, or "VORN-E030" "flow {flow_id} is already open in
  // this process (VORN-E030)". `owner` identifies the handle an active flow is claimed for
  // (the address of its active slot, alive as long as the claim); unused for a Flow.
  static Result<OpenFlowClaim, VornError> take(const journal::FlowId& flow_id, Kind kind,
                                               const void* owner = nullptr);

  // Claims `flow_id` for a Flow, waiting in the flow's gate while other Flows of this
  // process have it open or wait for it. Refused at once ("VORN-E030" already open) only
  // while it is a handle's active flow. On a thread's runtime the wait runs the runtime's
  // interrupt check, whose exception ends it and takes the request out of the queue.
  static Task<Result<OpenFlowClaim, VornError>> take_on(Runtime& rt, journal::FlowId flow_id);

  OpenFlowClaim(OpenFlowClaim&& other) noexcept;
  OpenFlowClaim& operator=(OpenFlowClaim&& other) noexcept;
  OpenFlowClaim(const OpenFlowClaim&) = delete;
  OpenFlowClaim& operator=(const OpenFlowClaim&) = delete;
  ~OpenFlowClaim();

 private:
  OpenFlowClaim(journal::FlowId flow_id, Kind kind, std::uint64_t epoch,
                std::shared_ptr<FifoMutex> gate = nullptr);
  void release();

  journal::FlowId flow_id_;
  Kind kind_ = Kind::kActiveFlow;
  std::uint64_t epoch_ = 0;  // the fork epoch it was taken in
  bool held_ = false;
  std::shared_ptr<FifoMutex> gate_;  // a Flow's: held by this claim
};

// "flow {flow_id} is already open in this process (VORN-E030)".
VornError already_open_error(const journal::FlowId& flow_id);

}  // namespace vorn::core

#endif  // VORN_CORE_OPEN_FLOWS_H_
