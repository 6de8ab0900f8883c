#ifndef VORN_FLOW_FLOW_HANDLE_H_
#define VORN_FLOW_FLOW_HANDLE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.h"
#include "api/mutex.h"
#include "api/policy/flows_policy.h"
#include "api/records.h"
#include "api/result.h"
#include "api/thread_annotations.h"
#include "engine/engine.h"
#include "flow/heartbeat.h"
#include "flow/step_plan.h"
#include "journal/journal.h"
#include "journal/records.h"
#include "journal/types.h"
#include "runtime/effect.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace vorn::flow {

struct FlowManager;

// The result of one step: the outcome and whether it was substituted from the journal.
struct StepResult {
  Outcome outcome;
  bool replayed = false;
};

class FlowHandle;

// A live step between its running record and its terminal record, while its engine call
// runs: it holds no serialisation of the handle meanwhile, so other steps of the flow are
// taken, planned and run at the same time. Landed (FlowHandle::land_step) once the call
// has returned; one destroyed before that (its call cancelled, its event loop closed, its
// wait interrupted) gives the step up: the flow keeps it as a step given up, with its
// terminal record when the engine call had returned (returned()). Movable; the handle
// must outlive it. Giving up is safe on any thread.
class LiveStep {
 public:
  LiveStep(LiveStep&& other) noexcept;
  LiveStep& operator=(LiveStep&&) = delete;
  LiveStep(const LiveStep&) = delete;
  LiveStep& operator=(const LiveStep&) = delete;
  ~LiveStep();

  std::uint64_t seq() const { return seq_; }
  // What the step's engine call runs as (Engine::execute): its step key and the
  // idempotency key its running record carries. Stable while the step is not moved.
  const StepIdentity& identity() const { return identity_; }
  // The engine's outcome is in: its terminal record is kept from now on, should the step be
  // given up before it lands.
  void returned(const Outcome& outcome);
  // From here on the step is journaled even when it is dropped before it lands (its caller
  // gone while it waits for its turn to land, as after the effect returned it need not
  // wait): its terminal record is kept for the flow's next bookkeeping, not given up.
  // After returned().
  void land_if_dropped() { land_if_dropped_ = true; }

 private:
  friend class FlowHandle;
  LiveStep(FlowHandle* handle, std::uint64_t seq, StepIdentity identity, std::int64_t started)
      : handle_(handle), seq_(seq), identity_(std::move(identity)), started_(started) {}

  FlowHandle* handle_;  // null once landed, given up or moved from
  std::uint64_t seq_;
  StepIdentity identity_;
  std::int64_t started_;
  std::optional<journal::StepOutcome> terminal_;
  bool land_if_dropped_ = false;
};

// How a step starts (FlowHandle::start_step): finished at once (replayed, or refused), or
// live, its running record stored and its engine call to run.
struct StepStart {
  std::optional<StepResult> finished;
  std::optional<LiveStep> live;
};

// One open flow, produced by FlowManager::enter. Every intercepted call of the flow, and
// every clock or random read it routes here, is a step with the next sequence number
// (seq 0 holds the entry counter, so the first step is 1).
//
// Step modes of a handle:
//
//   mode        each step                                   leaves it when
//   comparing   checked against the step recorded at seq    a warn or branch divergence
//   abandoned   runs live, journaled over the old run       never
//
// A pure-replay handle (the flow was completed at entry) never writes to the journal and
// never leaves comparing; a step it cannot replay is refused.
//
// A live effect step moves its row  (none) -> running -> ok | error;  a step whose
// process dies in between stays running and runs again on the next resume.
//
// Steps the journal lacks keep the flow from being stamped completed (a completed flow
// must replay every step), and leave it running for a resume to run them again:
//
//   the step                                          kept as
//   ran; its terminal record failed                   the record, written again before the
//                                                     next live step and at completion
//   ran; given up before its terminal record          a hole (its row stays running)
//     (its call was cancelled, its loop closed)
//   did not run: its recorded step, its lease or      a hole
//     its running record could not be read,
//     renewed or written; or its lease was lost
//
// Thread-compatibility: the caller serialises the handle's operations (the bookkeeping of
// a step: taking its seq, reading its record, its running and terminal records; value
// reads; completion), so the handle's own fields need no lock. The engine call of a live
// step runs outside that serialisation (start_step, then land_step), so the steps of a
// flow started together run their effects at the same time, each at the seq it took when
// it started. Only what a step in flight shares with the rest (the steps in flight, the
// steps given up) is behind the handle's own leaf lock, and the lease monitor, shared with
// the heartbeat, behind its lock.
class FlowHandle {
 public:
  // Stops the heartbeat at once (waiting only for a renewal in progress). A handle dropped
  // without complete() leaves the flow running, leased until the lease expires, for any
  // process to resume.
  ~FlowHandle();

  FlowHandle(const FlowHandle&) = delete;
  FlowHandle& operator=(const FlowHandle&) = delete;

  const journal::FlowId& flow_id() const { return flow_id_; }
  // Identifies the flow's journal, for Runtime::off_loop.
  const void* journal_lane() const { return journal_.get(); }
  // The stored status when entered: running for a new flow; failed stays failed here
  // although entry reopened the row.
  journal::FlowStatus status_at_entry() const { return status_at_entry_; }
  // True when the flow was already completed at entry: every step is replayed.
  bool replay() const { return replay_; }
  // True when the caller's code hash and the flow's stored one are both present and
  // differ; divergences then abandon replay instead of failing.
  bool code_changed() const { return code_changed_; }
  // The flow's record (flow/flow_record.h) as seq 0 holds it after entry: for a completed
  // flow, its input and result as recorded.
  const Json& record() const { return record_; }

  // The handle's clock, in milliseconds since the Unix epoch.
  std::int64_t now() const;

  // Whether the lease must be considered lost: the flow row names another holder or none,
  // or no renewal has succeeded for a whole lease duration (monotonic time) and renewing it
  // now fails too (lease_check). A failed or empty read of the row decides nothing by
  // itself.
  bool lease_lost();

  // Runs `request` as the flow's next step: replayed from the journal when recorded, run
  // live through the engine otherwise (a running record before the call, carrying
  // `idempotency_key` when given, and a terminal record after it), or handled as
  // nondeterminism under the engine's response. Refusals (divergence under fail, lost
  // lease, a cancelled flow: "VORN-E033", a completed flow's unrecorded step, a step whose
  // recorded state, lease or running record the journal could not read, renew or store:
  // "VORN-E040") are outcomes,
  // never errors; a refused step runs nothing. The step's seq is taken before the coroutine
  // first suspends. `rt`, `request` and `effect` must outlive the returned task. A task
  // destroyed before it ends (the call was cancelled) after the step's running record was
  // stored leaves a hole, or the terminal record kept when the effect had returned.
  Task<StepResult> execute_step_with_idempotency_key(Runtime& rt, const Request& request,
                                                     Effect& effect,
                                                     std::optional<std::string> idempotency_key);

  // The two serialised halves of that step, for a caller that runs the engine call in
  // between without holding the handle: start_step takes the seq, plans the step and
  // either finishes it (replayed, or refused) or, for a live step, stores its running
  // record and returns it in flight; the caller then runs `request` through the engine as
  // that step (LiveStep::identity: the step key, and the idempotency key settled on, the
  // call's own or the one a crashed earlier run of the step recorded) and lands the step
  // with its outcome, which stores the terminal record. A step landing on a handle already
  // closed stores nothing (logged): the flow was closed without it.
  StepStart start_step(const Request& request, std::optional<std::string> idempotency_key);
  void land_step(LiveStep step, const Outcome& outcome);
  // The engine the live steps run through.
  Engine& engine() const { return *engine_; }
  // The seqs of the live steps in flight (started, not landed nor given up), in order.
  std::vector<std::uint64_t> steps_in_flight() const;

  // Virtualized clock read under the read site `key`: returns `now_ms` (recorded as a
  // time step) on first execution and the recorded reading on replay. A recorded payload
  // that is not a signed 64-bit integer yields `now_ms`.
  Result<std::int64_t, VornError> journal_time(std::string_view key, std::int64_t now_ms);

  // Virtualized random draw: `data` (recorded raw) on first execution, the recorded bytes
  // on replay, whatever their length.
  Result<journal::Bytes, VornError> journal_random(std::string_view key,
                                                   std::span<const std::uint8_t> data);

  // The common core of the two reads. Errors: "VORN-E031" for a divergence under fail and
  // for a completed flow reaching an unrecorded step; "VORN-E040" when what is recorded at
  // the step could not be read (a hole: the flow cannot complete); "VORN-E030" when the
  // value cannot be recorded because another holder has taken the flow over (its record,
  // like a divergence marker, is written only while the flow's row names this process). A
  // record the journal fails to store is logged and kept, to be written before the next
  // live step and at completion; the live value is returned meanwhile.
  Result<journal::Bytes, VornError> resolve_value_step(std::string_view key, journal::StepKind kind,
                                                       journal::Bytes live);

  // The idempotency key recorded by a crashed attempt of the next step, when that step is
  // recorded as running under `step_key`; absent otherwise, on a pure replay and once
  // replay was abandoned. Never writes, never advances the seq, never fails.
  std::optional<std::string> recorded_idempotency_key(std::string_view step_key);

  // Stamps the flow's terminal status, only while the flow's row still names this process
  // as its lease holder and the flow was not cancelled (then nothing is written: without
  // an error for `failed`, with "VORN-E033" for `completed`) ("VORN-E030" when another holder has
  // taken the flow over: nothing is written; "VORN-E040" "complete_flow failed: {error}" on a
  // journal failure). A flow already completed stays so, without an error. The handle counts as
  // completed either way. Does not stop the heartbeat; dropping the handle does.
  //
  // Records the journal could not store earlier (a step's result after its effect ran, a
  // value read, a marker) are written first. A flow that still lacks one, or has a hole (a
  // step refused or given up, see the table above), is never stamped completed, since it
  // could not be replayed: "VORN-E040" naming those steps, the flow left running (a resume
  // runs them again, with their recorded idempotency keys); or "VORN-E030" as above when a
  // step was refused for a lost lease and the flow has indeed been taken over. Stamping it
  // failed is allowed.
  //
  // `outcome`, when given, goes into the flow's record before the status is stamped,
  // fenced by the lease like every step: the result of a completed flow, the error
  // ({"type", "message"}) of a failed one. A record the journal fails to store is logged
  // and the status stamped all the same (the flow then has no recorded outcome); a pure
  // replay writes nothing.
  Status<VornError> complete(journal::FlowStatus status,
                             std::optional<Json> outcome = std::nullopt);

  // Whether the flow has been cancelled (Journal::cancel_flow), as last found: a step or
  // a close the journal refused reads the flow's marker to tell a cancellation from a
  // lost lease.
  bool cancelled() const { return cancelled_; }

  // The seqs of steps the journal lacks: records it has not stored yet, and holes.
  std::vector<std::uint64_t> unrecorded_seqs();

 private:
  friend struct FlowManager;

  FlowHandle(const FlowManager& manager, journal::FlowId flow_id,
             journal::FlowStatus status_at_entry, bool code_changed,
             std::unique_ptr<HeartbeatHandle> heartbeat,
             std::shared_ptr<LeaseHeartbeatMonitor> monitor, bool replay, std::uint32_t entry,
             Json record);
  // After the journal refused a write of this holder: whether that is because the flow was
  // cancelled (read from its marker; remembered).
  bool found_cancelled();
  // Closes a cancelled flow: nothing is written, it stays cancelled. Fine for a failed
  // close (FlowCancelled is on its way out of the flow's code); "VORN-E033" otherwise.
  Status<VornError> close_cancelled(journal::FlowStatus status);
  // Writes `outcome` into the record at seq 0 under `member`, fenced by the lease.
  void record_outcome(std::string_view member, Json outcome);

  // Takes the next seq: the one after the last, moved past the markers a run that diverged
  // left (past_markers).
  std::uint64_t next_seq();
  // Where the step numbered `seq` in the order of the flow's calls is recorded. A run that
  // diverged under warn or branch went on past a marker: a warn marker stands where its
  // divergent step was and its steps follow it; a branch marker stands 1,000,000 above and
  // its steps follow that. Comparing follows the markers, so that a later run replays the
  // steps of the run that went last (a completed flow the code that completed it), not
  // those the marker replaced. Once replay is abandoned, seqs are taken as they come.
  std::uint64_t past_markers(std::uint64_t seq);
  StepPlan plan_step(std::uint64_t seq, const journal::StepKey& step_key);
  // Whether nothing can be recorded at `seq` yet, so planning it needs no read: it lies
  // past the last step the flow had when this handle first looked, and while the handle
  // holds the lease only it writes the flow's steps (every write is fenced by the lease).
  // A handle that has lost the lease finds out at its next write.
  bool past_the_recorded_steps(std::uint64_t seq);
  // The step recorded at `seq`, from steps read ahead in one statement (replaying a flow
  // reads its steps a batch at a time, not one statement per step).
  Result<std::optional<journal::KeyedStep>, journal::Error> recorded_at(std::uint64_t seq);
  NondeterminismResponse effective_response() const;
  // The idempotency key recorded at `seq` by a crashed run of the step `step_key` (its row
  // still running), or none; none once replay was abandoned.
  std::optional<std::string> crashed_run_key(std::uint64_t seq, std::string_view step_key);

  friend class LiveStep;

  // The live start of a step: the lease checks and the running record; the step in flight,
  // or its refusal.
  StepStart start_live(std::uint64_t seq, journal::StepKey step_key,
                       std::optional<std::string> idempotency_key);
  StepStart on_divergence(std::uint64_t seq, journal::StepKey recorded_key,
                          journal::StepKey step_key, std::optional<std::string> idempotency_key);
  // A step in flight is given up (LiveStep's destructor, on any thread).
  void give_up(LiveStep& step);
  // Moves the steps given up since the last call into the unrecorded steps.
  void take_given_up();

  // Logs, abandons replay, records the "flow:branch:{mode}" marker at seq (warn) or
  // seq + 1,000,000 (branch, `shifted`) and moves seq_ to just past the marker.
  void journal_branch_marker(const journal::StepKey& expected, const journal::StepKey& observed,
                             std::string_view mode, std::uint64_t seq, bool shifted);
  // What the lease check before a live step, or before a marker that replaces rows of the
  // recorded run, finds.
  enum class Lease : std::uint8_t {
    kHeld,     // renewed within the last lease, or just now
    kLost,     // the flow's row names another holder or none; or the lease is zero
    kUnknown,  // renewals lapsed for a whole lease and renewing now failed (`*error`)
  };
  // Renewals that have lapsed for a whole lease (a stalled journal, a stopped process)
  // do not lose the lease by themselves: it is renewed here, which succeeds only while the
  // flow's row still names this process (nobody has taken the flow over meanwhile).
  Lease check_lease(std::string* error);
  // The refusal of a step whose lease check did not find the lease held (logged), with the
  // step kept as a hole; none when it is held.
  std::optional<Outcome> refuse_unless_held(std::uint64_t seq, const journal::StepKey& step_key);

  // What became of a record.
  enum class Recorded : std::uint8_t {
    kWritten,
    kKept,     // the journal failed: kept, to be written again
    kRefused,  // the flow's row names another holder (or none): not written, not kept
  };
  // record_step fenced by this process's lease: a refusal because another holder has taken
  // the flow over is logged; a failure is logged and the record kept, to be written again
  // before the next live step and at completion.
  Recorded record(std::uint64_t seq, const journal::StepKey& step_key,
                  const journal::StepOutcome& outcome);
  // Writes the kept records again; those stored (or refused to a new holder) are let go.
  // Holes stay.
  void record_unrecorded();
  Recorded record_value(std::uint64_t seq, const journal::StepKey& key, journal::StepKind kind,
                        journal::Bytes bytes);

  // Why a step the journal lacks is missing.
  enum class Missing : std::uint8_t {
    kJournal,    // a journal operation failed (unrecorded_error_ says which, last)
    kGivenUp,    // it ran and was given up before its terminal record
    kLeaseLost,  // refused for a lost lease
  };
  // Keeps `seq` as a hole (or the record, when `outcome` is given) that keeps the flow from
  // completing; replaces what was kept for that seq before.
  void keep_missing(std::uint64_t seq, const journal::StepKey& step_key,
                    std::optional<journal::StepOutcome> outcome, Missing why);
  // The message refusing a step whose recorded state could not be read (logged; the step
  // is kept as a hole unless on a pure replay).
  std::string refuse_unreadable(std::uint64_t seq, const journal::StepKey& step_key,
                                const std::string& error);

  std::unique_ptr<HeartbeatHandle> heartbeat_;  // null for a pure replay or a failed spawn
  const journal::ProcessId holder_;
  const journal::FlowId flow_id_;
  const std::uint64_t lease_ms_;
  const std::shared_ptr<Engine> engine_;
  const std::shared_ptr<journal::Journal> journal_;
  const std::shared_ptr<const Clock> clock_;
  const std::shared_ptr<LeaseHeartbeatMonitor> monitor_;
  std::uint64_t seq_ = 0;  // the last seq taken
  bool last_seq_known_ = false;
  std::optional<std::uint64_t> last_recorded_seq_;  // as first read; absent: no steps
  // Recorded steps read ahead: every step recorded in (ahead_after_, ahead_through_], by
  // seq (ahead_through_ is the largest seq when the read reached the end).
  std::vector<journal::SeqStep> ahead_;
  std::uint64_t ahead_after_ = 0;
  std::uint64_t ahead_through_ = 0;
  // Records the journal failed to store, in the order they failed, and the last failure's
  // text. A step without an outcome is a hole (it never ran, or was given up) that only a
  // resume fills.
  struct Unrecorded {
    std::uint64_t seq;
    journal::StepKey step_key;
    std::optional<journal::StepOutcome> outcome;
    Missing why = Missing::kJournal;
  };
  std::vector<Unrecorded> unrecorded_;
  std::string unrecorded_error_;
  // What steps in flight share with the serialised rest: a leaf, held for a few
  // statements only, never across the journal.
  mutable Mutex flight_mu_;
  std::map<std::uint64_t, journal::StepKey> in_flight_ GUARDED_BY(flight_mu_);
  std::vector<Unrecorded> given_up_ GUARDED_BY(flight_mu_);  // not yet taken
  const std::uint32_t entry_;  // the entry number seq 0 holds; 0 for a pure replay
  Json record_;
  const bool code_changed_;
  bool replay_abandoned_ = false;
  bool cancelled_ = false;
  const bool replay_;
  bool completed_;
  const journal::FlowStatus status_at_entry_;
};

}  // namespace vorn::flow

#endif  // VORN_FLOW_FLOW_HANDLE_H_
