#include "flow/flow_manager.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "api/log.h"
#include "api/saturating.h"
#include "flow/flow_record.h"
#include "flow/holder_liveness.h"
#include "flow/journal_keys.h"
#include "journal/records.h"

namespace vorn::flow {

namespace {

VornError journal_failure(std::string_view operation, const journal::Error& error) {
  return vorn_error(ErrorCode::kOperationFailed,
                    std::string(operation) + " failed: " + error.text());
}

VornError leased_elsewhere(const journal::FlowId& flow_id) {
  return vorn_error(ErrorCode::kFlowLeased,
                    "flow " + flow_id + " is leased by another holder; not resuming (VORN-E030)");
}

VornError cancelled_error(const journal::FlowId& flow_id) {
  return vorn_error(ErrorCode::kFlowCancelled,
                    "flow " + flow_id + " was cancelled; refusing to resume (VORN-E033)");
}

}  // namespace

bool FlowManager::was_cancelled(const journal::FlowId& flow_id) const {
  auto marker = journal->step_at(flow_id, 0);
  return marker.ok() && marks_cancelled(*marker);
}

VornError FlowManager::refused_entry(const journal::FlowId& flow_id) const {
  return was_cancelled(flow_id) ? cancelled_error(flow_id) : leased_elsewhere(flow_id);
}

Result<bool, VornError> FlowManager::take_lease(const journal::FlowId& flow_id) const {
  auto leased = journal->acquire_lease(flow_id, holder, lease);
  if (!leased.ok()) return journal_failure("acquire_lease", leased.error());
  if (*leased) return true;
  auto row = journal->get_flow(flow_id);
  if (!row.ok()) return journal_failure("get_flow", row.error());
  if (!*row || !(*row)->lease_holder || *(*row)->lease_holder == holder) return false;
  const journal::ProcessId& previous = *(*row)->lease_holder;
  if (!holder_has_ended(previous)) return false;
  // Its process no longer runs, so nothing renews or writes under that lease: taken at once
  // rather than after it expires. Exactly that holder is replaced, so a process that won
  // the flow meanwhile keeps it.
  auto taken = journal->take_over_lease(flow_id, previous, holder, lease);
  if (!taken.ok()) return journal_failure("take_over_lease", taken.error());
  if (*taken) {
    VORN_LOG(kFlow, kInfo, "lease taken over from a holder that has ended", {"flow", flow_id},
             {"holder", previous});
  }
  return *taken;
}

Result<std::unique_ptr<FlowHandle>, VornError> FlowManager::enter_flow(
    const FlowDescriptor& descriptor) const {
  return enter(flow_id_for(descriptor), descriptor.entrypoint, descriptor.args_hash,
               descriptor.code_hash, descriptor.inputs);
}

Result<std::unique_ptr<FlowHandle>, VornError> FlowManager::enter(
    const journal::FlowId& flow_id, std::string_view entrypoint, std::string_view args_hash,
    const std::optional<std::string>& code_hash, const std::optional<Json>& inputs) const {
  // Refused before anything is written: a flow the journal cannot key is never resumable.
  if (auto problem = key_text_problem(flow_id, kMaxFlowIdBytes)) {
    return vorn_error(ErrorCode::kOperationFailed, "flow id cannot be journaled: " + *problem);
  }
  if (code_hash) {
    if (auto problem = key_text_problem(*code_hash, kMaxFlowIdBytes)) {
      return vorn_error(ErrorCode::kOperationFailed, "code hash cannot be journaled: " + *problem);
    }
  }
  auto begun = journal->begin_flow(
      journal::NewFlow{flow_id, std::string(entrypoint), std::string(args_hash), code_hash});
  if (!begun.ok()) return journal_failure("begin_flow", begun.error());

  auto row = journal->get_flow(flow_id);
  if (!row.ok()) return journal_failure("get_flow", row.error());
  // The row was just begun, so it is only absent if something removed it meanwhile; the
  // flow is then treated as running.
  const journal::FlowStatus status = *row ? (*row)->status : journal::FlowStatus::kRunning;

  if (status == journal::FlowStatus::kDead) {
    if (was_cancelled(flow_id)) return cancelled_error(flow_id);
    return vorn_error(ErrorCode::kFlowDead,
                      "flow " + flow_id + " is dead; refusing to resume (VORN-E032)");
  }

  auto counter = journal->step_at(flow_id, 0);
  if (!counter.ok()) return journal_failure("attempt lookup", counter.error());
  Json record = flow_record_of(*counter);

  if (status == journal::FlowStatus::kRunning && records_result(record)) {
    // Its body ran to its end and every step was recorded before the result was; the
    // process died before stamping the status, which this entry does, then replays it.
    auto leased = take_lease(flow_id);
    if (!leased.ok()) return std::move(leased).error();
    if (!*leased) return refused_entry(flow_id);
    auto stamped = journal->complete_flow_as(holder, flow_id, journal::FlowStatus::kCompleted);
    if (!stamped.ok()) return journal_failure("complete_flow", stamped.error());
    if (!*stamped) return refused_entry(flow_id);
    return new_handle(flow_id, status, false, nullptr,
                      std::make_shared<LeaseHeartbeatMonitor>(clock), true, 0, std::move(record));
  }
  if (status == journal::FlowStatus::kCompleted) {
    return new_handle(flow_id, status, false, nullptr,
                      std::make_shared<LeaseHeartbeatMonitor>(clock), true, 0, std::move(record));
  }
  std::uint32_t entry = 1;
  if (*counter) {
    entry = add_saturating((*counter)->outcome.attempt, std::uint32_t{1});
  }

  bool entry_past_the_cap = false;
  if (entry > max_attempts && status == journal::FlowStatus::kRunning) {
    // Left running with every recorded step finished: its process died between steps or
    // after the last one, so this entry runs nothing twice and may go on.
    auto steps = journal->steps_for_flow(flow_id);
    if (!steps.ok()) return journal_failure("steps_for_flow", steps.error());
    const bool step_in_flight =
        std::any_of(steps->begin(), steps->end(), [](const journal::KeyedStep& s) {
          return s.outcome.status == journal::StepStatus::kRunning;
        });
    if (!step_in_flight) entry_past_the_cap = true;
  }
  if (entry > max_attempts && !entry_past_the_cap) {
    auto marked = journal->complete_flow(flow_id, journal::FlowStatus::kDead);
    if (!marked.ok()) return journal_failure("mark-dead", marked.error());
    return vorn_error(ErrorCode::kFlowDead, "flow " + flow_id + " exceeded its " +
                                                std::to_string(max_attempts) +
                                                " attempt cap; marked dead (VORN-E032)");
  }

  if (status == journal::FlowStatus::kFailed) {
    // Only a flow still failed is reopened: one cancelled since it was read stays cancelled,
    // and one another entry reopened meanwhile goes to whoever takes its lease.
    auto reopened = journal->reopen_flow(flow_id);
    if (!reopened.ok()) return journal_failure("reset-to-running", reopened.error());
    if (!*reopened && was_cancelled(flow_id)) return cancelled_error(flow_id);
  }

  auto leased = take_lease(flow_id);
  if (!leased.ok()) return std::move(leased).error();
  if (!*leased) return refused_entry(flow_id);

  // The record is carried over: a reopened flow is no longer failed, and inputs are
  // recorded once (an entry without them keeps those recorded).
  if (status == journal::FlowStatus::kFailed) record.erase(std::string(kRecordError));
  if (inputs && !record.contains(kRecordInput)) record[std::string(kRecordInput)] = *inputs;
  const std::int64_t now = clock->wall_ms();
  auto counted = journal->record_step_as(
      holder, flow_id, 0, std::string(kAttemptMarkerKey),
      journal::StepOutcome{journal::StepKind::kMarker, entry, journal::StepStatus::kOk,
                           flow_record_payload(record), std::nullopt, now, now});
  if (!counted.ok()) return journal_failure("attempt-counter record", counted.error());
  if (!*counted) {
    // Taken over or cancelled between the lease and this write: as if the lease had not
    // been won.
    return refused_entry(flow_id);
  }

  // The stored hash is the one the flow was begun with; resumes never update it.
  const bool code_changed =
      code_hash && *row && (*row)->code_hash && *code_hash != *(*row)->code_hash;

  auto monitor = std::make_shared<LeaseHeartbeatMonitor>(clock);
  auto heartbeat = spawn_heartbeat(journal, flow_id, holder, lease, monitor);
  return new_handle(flow_id, status, code_changed, std::move(heartbeat), std::move(monitor), false,
                    entry, std::move(record));
}

Result<bool, VornError> FlowManager::enqueue(const FlowDescriptor& descriptor) const {
  const journal::FlowId flow_id = flow_id_for(descriptor);
  if (auto problem = key_text_problem(flow_id, kMaxFlowIdBytes)) {
    return vorn_error(ErrorCode::kOperationFailed, "flow id cannot be journaled: " + *problem);
  }
  if (descriptor.code_hash) {
    if (auto problem = key_text_problem(*descriptor.code_hash, kMaxFlowIdBytes)) {
      return vorn_error(ErrorCode::kOperationFailed, "code hash cannot be journaled: " + *problem);
    }
  }
  auto begun = journal->begin_flow(
      journal::NewFlow{flow_id, descriptor.entrypoint, descriptor.args_hash, descriptor.code_hash});
  if (!begun.ok()) return journal_failure("begin_flow", begun.error());
  auto row = journal->get_flow(flow_id);
  if (!row.ok()) return journal_failure("get_flow", row.error());
  if (!*row || (*row)->status != journal::FlowStatus::kRunning) return false;

  if (descriptor.inputs) {
    auto marker = journal->step_at(flow_id, 0);
    if (!marker.ok()) return journal_failure("attempt lookup", marker.error());
    Json record = flow_record_of(*marker);
    if (!record.contains(kRecordInput)) {
      // The input is written as the flow's holder writes its record: under the lease, which
      // is given back in the same transaction that queues the flow. The entry count stays
      // (0 for a new flow): nothing has entered it yet.
      auto leased = journal->acquire_lease(flow_id, holder, lease);
      if (!leased.ok()) return journal_failure("acquire_lease", leased.error());
      if (!*leased) return false;
      record[std::string(kRecordInput)] = *descriptor.inputs;
      const std::uint32_t entries = *marker ? (*marker)->outcome.attempt : 0;
      const std::int64_t now = clock->wall_ms();
      auto recorded = journal->record_step_as(
          holder, flow_id, 0, std::string(kAttemptMarkerKey),
          journal::StepOutcome{journal::StepKind::kMarker, entries, journal::StepStatus::kOk,
                               flow_record_payload(record), std::nullopt, now, now});
      if (!recorded.ok()) return journal_failure("attempt-counter record", recorded.error());
      auto released = journal->release_until(holder, flow_id, 0);
      if (!released.ok()) return journal_failure("release_until", released.error());
      return *recorded && *released;
    }
  }
  auto queued = journal->enqueue_flow(flow_id);
  if (!queued.ok()) return journal_failure("enqueue_flow", queued.error());
  return *queued;
}

std::unique_ptr<FlowHandle> FlowManager::new_handle(
    journal::FlowId flow_id, journal::FlowStatus status_at_entry, bool code_changed,
    std::unique_ptr<HeartbeatHandle> heartbeat, std::shared_ptr<LeaseHeartbeatMonitor> monitor,
    bool replay, std::uint32_t entry, Json record) const {
  return std::unique_ptr<FlowHandle>(
      new FlowHandle(*this, std::move(flow_id), status_at_entry, code_changed, std::move(heartbeat),
                     std::move(monitor), replay, entry, std::move(record)));
}

}  // namespace vorn::flow
