#ifndef VORN_CORE_OPEN_FLOWS_H_
#define VORN_CORE_OPEN_FLOWS_H_

#include <cstdint>
#include <string>

#include "api/result.h"
#include "api/vorn_error.h"
#include "journal/types.h"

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
class OpenFlowClaim {
 public:
  enum class Kind { kActiveFlow, kFlowObject };

  // Claims `flow_id` for this process, or "VORN-E030" "flow {flow_id} is already open in
  // this process (VORN-E030)". `owner` identifies the handle an active flow is claimed for
  // (the address of its active slot, alive as long as the claim); unused for a Flow.
  static Result<OpenFlowClaim, VornError> take(const journal::FlowId& flow_id, Kind kind,
                                               const void* owner = nullptr);

  OpenFlowClaim(OpenFlowClaim&& other) noexcept;
  OpenFlowClaim& operator=(OpenFlowClaim&& other) noexcept;
  OpenFlowClaim(const OpenFlowClaim&) = delete;
  OpenFlowClaim& operator=(const OpenFlowClaim&) = delete;
  ~OpenFlowClaim();

 private:
  OpenFlowClaim(journal::FlowId flow_id, Kind kind, std::uint64_t epoch);
  void release();

  journal::FlowId flow_id_;
  Kind kind_ = Kind::kActiveFlow;
  std::uint64_t epoch_ = 0;  // the fork epoch it was taken in
  bool held_ = false;
};

// "flow {flow_id} is already open in this process (VORN-E030)".
VornError already_open_error(const journal::FlowId& flow_id);

}  // namespace vorn::core

#endif  // VORN_CORE_OPEN_FLOWS_H_
