#ifndef VORN_FLOW_FLOW_MANAGER_H_
#define VORN_FLOW_FLOW_MANAGER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/json.h"
#include "api/result.h"
#include "api/vorn_error.h"
#include "engine/engine.h"
#include "flow/flow_descriptor.h"
#include "flow/flow_handle.h"
#include "flow/heartbeat.h"
#include "journal/journal.h"
#include "journal/types.h"
#include "runtime/clock.h"

namespace vorn::flow {

// Opens flows: begins new ones and resumes, replays or refuses existing ones.
//
// A flow row moves through its statuses as follows; completed and dead are never left.
//
//   from       event                                   to
//   (none)     enter (begin_flow)                      running
//   running    FlowHandle::complete                    completed | failed
//   failed     enter                                   running (reopened)
//   running,   enter with the entry count above        dead
//   failed       max_attempts (a running flow none of
//                whose steps is left running is
//                entered again instead)
//   dead       Journal::revive_flow                    failed, entry count 0
//   completed  enter                                   completed (pure replay, no writes)
//   dead       enter                                   dead (refused, "VORN-E032")
//
// The lease of a running row:
//
//   from                         event                               to
//   free, expired or ours        enter                               ours until now + lease
//   ours (expired or not)        heartbeat renewal, or the renewal   ours until now + lease
//                                  a live step makes once renewals
//                                  have lapsed for a whole lease
//   another holder's or free     heartbeat renewal                   unchanged (a renewal
//                                                                    never takes a flow)
//   another holder's, live       enter                               unchanged ("VORN-E030"),
//                                                                      unless that holder
//                                                                      has ended: ours
//   any                          complete_flow (any status)          free
//
// Every successful entry of a running or failed flow records one more entry number at
// seq 0 ("flow:attempt"), so the counter counts entries, crashes and retries alike.
//
// engine and journal must be set. Entry runs on the caller's thread and never
// waits for a lease.
struct FlowManager {
  journal::ProcessId holder;     // this process (flow/process_holder.h)
  std::uint64_t lease = 30'000;  // lease duration, milliseconds
  std::uint32_t max_attempts = 3;
  std::shared_ptr<Engine> engine;  // runs live steps, supplies the nondeterminism response
  std::shared_ptr<journal::Journal> journal;
  // The wall clock stamps the steps the flow records; the monotonic one measures the time
  // since its lease was last renewed.
  std::shared_ptr<const Clock> clock = system_clock();

  // Enters the flow "{entrypoint}#{args_hash}#{explicit_key}" (see enter).
  Result<std::unique_ptr<FlowHandle>, VornError> enter_flow(const FlowDescriptor& descriptor) const;

  // Begins or resumes `flow_id`. A completed flow yields a pure-replay handle without
  // taking a lease or writing anything; so does a running flow whose record holds its
  // result (its process died before stamping the status), once this entry has taken its
  // lease and stamped it completed. Otherwise: refuses a dead flow; counts this entry at
  // seq 0 after checking it against max_attempts (exceeding it marks the flow dead, even
  // while another holder leases it, unless the flow is running with none of its steps
  // left running: its process died between steps or after the last, and it is entered
  // again, however many times; a process that dies at the same point on every entry is
  // thus never given up); reopens a failed flow; takes the lease
  // without waiting (refusing when another holder's lease is live, unless that holder has
  // ended: a process of this machine that no longer runs, flow/holder_liveness.h, whose
  // lease is then taken over at once and logged); records the entry
  // number, carrying the flow's record over (flow/flow_record.h) with `inputs` as its
  // input when it has none; and starts the lease heartbeat.
  //
  // Errors: "VORN-E032" for a dead flow or an exceeded cap, "VORN-E030" for a lease held
  // elsewhere, "VORN-E040" "{operation} failed: {journal error}" for a journal failure
  // (earlier steps may already have taken effect).
  Result<std::unique_ptr<FlowHandle>, VornError> enter(
      const journal::FlowId& flow_id, std::string_view entrypoint, std::string_view args_hash,
      const std::optional<std::string>& code_hash,
      const std::optional<Json>& inputs = std::nullopt) const;

  // Records the flow (its row, and `inputs` as its input when none is recorded) and leaves
  // it in the journal's queue for a worker to claim, without running it or keeping its
  // lease. Returns whether the flow waits in the queue now because of this call: false for
  // a flow queued already, one that is not running (a completed flow stays completed), or
  // one another holder keeps live (that holder runs it). Errors as enter's.
  Result<bool, VornError> enqueue(const FlowDescriptor& descriptor) const;

  // Takes the flow's lease (see enter): false when another holder keeps it.
  Result<bool, VornError> take_lease(const journal::FlowId& flow_id) const;
  // Whether the flow's seq-0 marker says it was cancelled (a failed read: no).
  bool was_cancelled(const journal::FlowId& flow_id) const;
  // Why an entry refused by the journal (its lease or its first record) cannot go on:
  // "VORN-E033" when the flow was cancelled meanwhile, else "VORN-E030" leased elsewhere.
  VornError refused_entry(const journal::FlowId& flow_id) const;

  // A handle over this manager's fields.
  std::unique_ptr<FlowHandle> new_handle(journal::FlowId flow_id,
                                         journal::FlowStatus status_at_entry, bool code_changed,
                                         std::unique_ptr<HeartbeatHandle> heartbeat,
                                         std::shared_ptr<LeaseHeartbeatMonitor> monitor,
                                         bool replay, std::uint32_t entry, Json record) const;
};

}  // namespace vorn::flow

#endif  // VORN_FLOW_FLOW_MANAGER_H_
