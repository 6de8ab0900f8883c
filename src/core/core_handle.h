#ifndef VORN_CORE_CORE_HANDLE_H_
#define VORN_CORE_CORE_HANDLE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.h"
#include "api/mutex.h"
#include "api/per_process.h"
#include "api/records.h"
#include "api/result.h"
#include "api/vorn_error.h"
#include "core/clock_box.h"
#include "core/flow_slot.h"
#include "core/journal_slot.h"
#include "engine/engine.h"
#include "events/event_sink.h"
#include "flow/flow_listing.h"
#include "flow/heartbeat_scheduler.h"
#include "journal/records.h"
#include "journal/types.h"
#include "runtime/effect.h"
#include "runtime/fifo_mutex.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace vorn::core {

class CoreFlow;

// What opens a flow: its identity and its lease.
struct FlowEntry {
  static constexpr std::uint64_t kDefaultLeaseMs = 30'000;
  static constexpr std::uint32_t kDefaultMaxAttempts = 3;

  std::string entrypoint;
  std::string args_hash;
  std::optional<std::string> code_hash;
  std::optional<std::string> explicit_key;
  std::uint64_t lease_ms = kDefaultLeaseMs;
  // The call's arguments as JSON, recorded as the flow's input (flow/flow_record.h).
  std::optional<Json> inputs = std::nullopt;
  // Entries of the flow that has not completed before it is given up (dead); at least 1.
  std::uint32_t max_attempts = kDefaultMaxAttempts;
};

// A flow as it was entered: its id, whether every step will be replayed (it was completed
// already), its stored status at entry, and its record as seq 0 holds it after entry
// (flow/flow_record.h; the empty object when nothing is recorded).
struct FlowInfo {
  journal::FlowId flow_id;
  bool replay = false;
  journal::FlowStatus status = journal::FlowStatus::kRunning;
  Json record = Json::object();
};

// A flow as listings show it: its row and what its seq-0 marker holds, its record decoded
// (flow/flow_record.h), and its status as shown: "pending" for a running flow whose lease
// is absent or has expired, or whose holder has ended (free for any process to resume),
// otherwise the stored one.
struct FlowSummary {
  journal::ListedFlow listed;
  Json record = Json::object();
  std::string_view status;
};

// The result of one call: its outcome, whether it ran as a flow step and was then
// replayed, and the flow slot, still held after a flow step that ran nothing (replayed or
// refused) so that the caller can deliver the outcome before the next step is admitted
// (released on destruction); a live step has let it go once its terminal record is stored.
struct CallResult {
  Outcome outcome;
  std::optional<bool> replayed;  // set when the call ran as a flow step
  FifoMutexGuard slot;
};

// The core of one `VornCore` handle, below the Python binding and free of Python: it owns
// the engine (shared by reference with asynchronous work and with the flows it opens),
// the handle's journal (its slot: given to the flows it opens, and to the engine as the
// persistent cache's store), the handle's clock box, and the slot of its active flow; it
// applies policies, opens flows (the active one, and any number of Flows), runs calls and
// reads flow history. Both bridges of the binding
// run calls through one coroutine, `call`: the synchronous one drives it on a
// current-thread runtime, the asynchronous one on an AsyncDriver of the worker pool.
//
// Fork: a child re-makes what it must not share with its parent, the clock box and the
// active slot (an open flow of the parent stays the parent's: its lease, its heartbeat);
// inherited ones are never touched (PerProcess). The engine guards its own locks, and its
// event sink and journal their own connections.
//
// Thread-safe; locks in the order of core/lock_order.h. Operations that may wait (for a
// lock, the journal, an effect) must be called without other locks held, such as the
// interpreter lock.
class CoreHandle : public std::enable_shared_from_this<CoreHandle> {
 public:
  struct Options {
    bool paused = false;
    // Empty: in memory. Otherwise an SQLite journal at this path (parents created).
    std::string journal_path;
    std::unique_ptr<events::EventSink> sink;  // the live feed, or null
  };

  // Builds the runtime (the clock box), the engine on its clock, and attaches the journal.
  // Errors: "VORN-E040" "journal dir {dir}: {error}" / "journal open {path}: {error}".
  static Result<std::shared_ptr<CoreHandle>, VornError> create(Options options);

  // Drops the active flow uncompleted (left running for recovery).
  ~CoreHandle();
  CoreHandle(const CoreHandle&) = delete;
  CoreHandle& operator=(const CoreHandle&) = delete;

  const std::shared_ptr<Engine>& engine() const { return engine_; }
  bool paused() const { return paused_; }
  // The handle's journal, or null (in memory).
  std::shared_ptr<journal::Journal> journal() const { return journal_.journal(); }

  // ---- Calls

  // The one call: waits for `slot` in its queue on `rt`; with a flow open there, runs
  // `request` as the flow's next step (its place fixed at admission; a live step lets the
  // slot go while its engine call runs) and returns with the slot still held when the step
  // ran nothing (CallResult); without one, runs it through the engine, releasing the slot first
  // unless `hold_slot` (then the call keeps it). Fills in `result`, a default CallResult
  // owned by the caller (so that a pending call keeps its outcome in one place), unless
  // the call is refused: a dedicated slot found empty is a closed Flow, "VORN-E040" "flow
  // {flow_id} is closed". `rt`, `slot`, `request`, `effect`, `idempotency_key` and
  // `result` must outlive the task.
  Task<Status<VornError>> call(Runtime& rt, FlowSlot& slot, const Request& request, Effect& effect,
                               const std::optional<std::string>& idempotency_key, bool hold_slot,
                               CallResult& result);
  // `call` in two halves, for a caller that keeps a pending call in as few frames as it
  // can: this one waits for `slot` and settles how the call runs (refused, as `call` is),
  // and resolves to the rest of it, a task that the caller awaits at once; its own frame
  // is gone by then. A call outside a flow has begun in the engine when it resolves.
  Task<Result<Task<void>, VornError>> admit(Runtime& rt, FlowSlot& slot, const Request& request,
                                            Effect& effect,
                                            const std::optional<std::string>& idempotency_key,
                                            bool hold_slot, CallResult& result);

  // The synchronous bridge: `call` driven to completion on the calling thread, which
  // also runs the effect's attempts. On a paused handle under the clock box, held for the
  // whole call (and so is the slot, but for a live flow step's engine call); on the real clock on a
  // runtime of its own, whose waits run `interrupt_check` (it may throw to end the call). The slot
  // is released on return.
  Result<CallResult, VornError> execute(FlowSlot& slot, const Request& request, Effect& effect,
                                        std::optional<std::string> idempotency_key,
                                        std::function<void()> interrupt_check = nullptr);

  // Whether a call made on this thread would wait for its own caller: the thread runs a
  // synchronous effect (core/reentry.h), or holds the clock box or `slot` (code a running
  // call reaches on its thread in some other way, such as a logging handler). Such a call
  // passes through as one direct attempt.
  bool nested_on_this_thread(const FlowSlot& slot);

  // The slot of this handle's active flow.
  std::shared_ptr<FlowSlot> active_slot();

  // ---- The handle's clock and engine

  // Reads and validates `document` ("VORN-E001"), opens the journal its `journal` location
  // names unless that one is open already (JournalSlot::select: it blocks while a journal
  // opens, so callers that hold other locks, such as the interpreter lock, should release
  // them), then hands the engine the policy and, when the journal changed, its cache store.
  // On failure nothing changes: not the journal, the policy or the raw document, and no
  // warning is logged.
  Status<VornError> configure(const Json& document);
  // The policy in force, held by the caller while it reads it: a raw setting as written
  // (PolicyGeneration::layer), a target's effective policy as a target block of the
  // document (PolicyGeneration::target_block), the target key of a request.
  std::shared_ptr<const PolicyGeneration> policy() const { return engine_->policy(); }
  // The engine's report at the handle's clock (under the clock box when paused).
  Json report();
  // The same as plain values (Engine::report_snapshot); it points into this handle's
  // engine, so its holder keeps the handle.
  ReportSnapshot report_snapshot();
  // Moves a paused handle's clock; "VORN-E040" on a real clock.
  Status<VornError> advance_clock(std::uint64_t ms);

  // ---- Flows

  // Opens the flow (begin, resume, replay or refuse; lease and heartbeat) and makes it the
  // active flow, dropping the one there uncompleted (re-entering this handle's own active
  // flow replaces it). Errors: no journal ("VORN-E040"), the flow open in this process as a
  // Flow or as another handle's active flow ("VORN-E030" already open), and the entry's own.
  Result<FlowInfo, VornError> enter_flow(const FlowEntry& entry,
                                         const std::function<void()>& interrupt_check = nullptr);
  // Takes the active flow out and completes it with `status`; nothing when none is open.
  Status<VornError> exit_flow(journal::FlowStatus status,
                              const std::function<void()>& interrupt_check = nullptr);
  // Opens the flow exactly as enter_flow does, as a Flow of its own. Refused ("VORN-E030"
  // already open) while it is open in this process as any handle's active flow, and, unless
  // `wait`, as a Flow. With `wait` it waits its turn instead (OpenFlowClaim::take_on: first
  // come first served among the threads and asynchronous callers opening it), running
  // `interrupt_check` (when given) at least every 20 ms; when that throws, the wait ends
  // with its exception.
  Result<std::shared_ptr<CoreFlow>, VornError> open_flow(
      const FlowEntry& entry, bool wait = false,
      const std::function<void()>& interrupt_check = nullptr);
  // open_flow with `wait`, on `rt`, for a caller that must not block its thread: the wait
  // holds no thread, and the entry runs off the loop. A caller that has set `given_up`
  // (when given) by the time its turn comes passes the turn on without entering the flow
  // ("VORN-E040" "opening flow {flow_id} was given up").
  Task<Result<std::shared_ptr<CoreFlow>, VornError>> open_flow_on(
      Runtime& rt, FlowEntry entry, const std::atomic<bool>* given_up = nullptr);

  // The virtualized reads and the recorded idempotency key of the flow open in `slot`,
  // waiting for it in its queue; absent when no flow is open there.
  //
  // Every wait for a slot on a thread runs `interrupt_check` (when given) at least every
  // 20 ms; when it throws, the wait ends with its exception and the request leaves the
  // queue (a Ctrl-C on a wait for a step that never finishes).
  std::optional<Result<std::int64_t, VornError>> journal_time(
      FlowSlot& slot, std::string_view key, std::int64_t now_ms,
      const std::function<void()>& interrupt_check = nullptr);
  std::optional<Result<journal::Bytes, VornError>> journal_random(
      FlowSlot& slot, std::string_view key, std::span<const std::uint8_t> data,
      const std::function<void()>& interrupt_check = nullptr);
  std::optional<std::optional<std::string>> recorded_idempotency_key(
      FlowSlot& slot, std::string_view step_key,
      const std::function<void()>& interrupt_check = nullptr);

  // The virtualized reads on `rt`, for a caller that must not block its thread (an event
  // loop's): the read waits for `slot` in its queue like a step (its place fixed when the
  // task starts), and does its journal work off the loop. Absent when no flow is open
  // there. `slot`, `key` and `data` must outlive the task.
  static Task<std::optional<Result<std::int64_t, VornError>>> journal_time_on(Runtime& rt,
                                                                              FlowSlot& slot,
                                                                              std::string_view key,
                                                                              std::int64_t now_ms);
  static Task<std::optional<Result<journal::Bytes, VornError>>> journal_random_on(
      Runtime& rt, FlowSlot& slot, std::string_view key, std::span<const std::uint8_t> data);

  // ---- History, from the handle's journal (no slot, no clock)

  // Errors "VORN-E040": no journal; "steps_for_flow: {error}" / "flows_by_entrypoint: {error}".
  Result<std::vector<journal::KeyedStep>, VornError> steps_for_flow(const journal::FlowId& flow_id);
  Result<std::vector<journal::FlowDescriptor>, VornError> flows_by_entrypoint(
      std::string_view entrypoint);
  // Journal::steps_after: at most `limit` steps of the flow with a seq above `after_seq`,
  // each with its seq, by seq. Errors "VORN-E040": no journal; "flow_steps: {error}".
  Result<std::vector<journal::SeqStep>, VornError> flow_steps(const journal::FlowId& flow_id,
                                                              std::uint64_t after_seq,
                                                              std::uint32_t limit);
  // The running flows by flow_id, leases included: expired, those whose lease is absent or
  // has expired (for a supervisor to resume); otherwise those held by a live lease.
  // Errors "VORN-E040": no journal; "incomplete_flows: {error}".
  Result<std::vector<journal::FlowDescriptor>, VornError> incomplete_flows(bool expired);
  // Journal::list_flows and Journal::listed_flow as summaries; with `shown` set, only the
  // flows shown with that status (flow::list_flows_as_shown). Errors "VORN-E040": no
  // journal; "list_flows: {error}".
  Result<std::vector<FlowSummary>, VornError> list_flows(
      const journal::FlowListQuery& query, std::optional<flow::ShownFilter> shown = std::nullopt);
  Result<std::optional<FlowSummary>, VornError> flow_summary(const journal::FlowId& flow_id);
  // Journal::revive_flow: whether a dead flow was turned back into a failed one with its
  // entry count reset. Errors "VORN-E040": no journal; "revive_flow: {error}".
  Result<bool, VornError> revive_flow(const journal::FlowId& flow_id);
  // Journal::cancel_flow. Errors "VORN-E040": no journal; "cancel_flow: {error}".
  Result<journal::CancelResult, VornError> cancel_flow(const journal::FlowId& flow_id);

  // ---- Queues (Journal::enqueue_flow and the rest), under this process's holder

  // FlowManager::enqueue with the entry's identity, lease and inputs: whether the flow
  // waits in the queue because of this call. Errors as enter_flow's.
  Result<bool, VornError> enqueue_flow(const FlowEntry& entry);
  // Journal::claim_queued for this process (claim.holder is filled in): the flows whose
  // leases it now holds. Errors "VORN-E040": no journal; "claim_queued: {error}".
  Result<std::vector<journal::FlowId>, VornError> claim_flows(journal::QueueClaim claim);
  // Journal::release_until for this process. Errors "VORN-E040": no journal;
  // "release_until: {error}".
  Result<bool, VornError> release_flow(const journal::FlowId& flow_id, std::uint64_t delay_ms);
  // Journal::queued_flows. Errors "VORN-E040": no journal; "queued_flows: {error}".
  Result<std::vector<journal::FlowId>, VornError> queued_flows(std::string_view entrypoint);

 private:
  friend class CoreFlow;

  CoreHandle(bool paused, std::shared_ptr<Engine> engine, std::unique_ptr<ClockBox> clock);

  // Tells the engine of a journal that `change` put into the slot.
  void give_cache_store(const JournalSlot::Change& change);

  ClockBox& clock();
  // The flow branch of `call`: runs `request` as the next step of `open`, admitted to
  // `slot` under `admitted`; a live step lets the slot go while its engine call runs, and
  // lands in the slot's queue again. `result` carries the slot on.
  Task<void> call_step(Runtime& rt, FlowSlot& slot, FifoMutexGuard admitted,
                       std::shared_ptr<OpenFlow> open, const Request& request, Effect& effect,
                       std::optional<std::string> idempotency_key, CallResult& result);
  // Claims the flow as `kind`, then enters it.
  Result<std::shared_ptr<OpenFlow>, VornError> enter(const FlowEntry& entry,
                                                     OpenFlowClaim::Kind kind);
  // Enters the flow under `claim`, on the handle's clock.
  Result<std::shared_ptr<OpenFlow>, VornError> enter_claimed(
      const FlowEntry& entry, OpenFlowClaim claim, std::shared_ptr<journal::Journal> journal);
  // The Flow over what open_flow entered.
  std::shared_ptr<CoreFlow> flow_object(std::shared_ptr<OpenFlow> open);

  const bool paused_;
  const std::shared_ptr<Engine> engine_;
  JournalSlot journal_;
  PerProcess<ClockBox> clock_;
  struct ActiveSlot {
    std::shared_ptr<FlowSlot> slot = FlowSlot::active();
  };
  PerProcess<ActiveSlot> active_;
  // The heartbeat scheduler of the journal flows were last entered on, kept while the
  // handle uses that journal, so that its thread serves flow after flow; the handle lets
  // go when the journal changes or the handle goes (then the thread is joined once the
  // last flow on the journal has closed too).
  struct Heartbeats {
    Mutex mu;  // a leaf (core/lock_order.h)
    std::weak_ptr<journal::Journal> journal GUARDED_BY(mu);
    std::shared_ptr<flow::HeartbeatScheduler> scheduler GUARDED_BY(mu);
  };
  PerProcess<Heartbeats> heartbeats_;
  // Keeps the heartbeat scheduler of `journal` (above).
  void keep_heartbeats(const std::shared_ptr<journal::Journal>& journal);
};

// The message of an operation that needs a journal on an in-memory handle.
extern const char* const kNoJournalMessage;

}  // namespace vorn::core

#endif  // VORN_CORE_CORE_HANDLE_H_
