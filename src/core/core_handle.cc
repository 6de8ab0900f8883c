#include "core/core_handle.h"

#include <utility>

#include "api/policy/policy_reader.h"
#include "core/core_flow.h"
#include "core/journal_cache_store.h"
#include "core/reentry.h"
#include "core/slot_wait.h"
#include "flow/flow_manager.h"
#include "flow/flow_record.h"
#include "flow/heartbeat.h"
#include "flow/process_holder.h"
#include "journal/journal.h"
#include "journal/open_journal.h"
#include "runtime/current_thread_runtime.h"

namespace vorn::core {

namespace {

// The attempt cap of every flow this core opens: the fourth entry of a flow that never
// completed or failed marks it dead.

}  // namespace

const char* const kNoJournalMessage =
    "Tier 2 durable flows require a native core with a journal; this core is in-memory. Pass a "
    "journal_path (the front end attaches one under .vorn/).";

Result<std::shared_ptr<CoreHandle>, VornError> CoreHandle::create(Options options) {
  auto clock = std::make_unique<ClockBox>(options.paused);
  // The engine's start instant comes from the handle's own clock, virtual when paused.
  const Instant start = clock->on_clock([](CurrentThreadRuntime& rt) { return rt.now(); });
  auto engine = std::make_shared<Engine>(start, std::move(options.sink));
  std::shared_ptr<journal::Journal> journal;
  if (!options.journal_path.empty()) {
    auto opened = journal::open_journal_path(options.journal_path);
    if (!opened.ok()) return std::move(opened).error();
    journal = std::move(opened).value();
  }
  std::shared_ptr<CoreHandle> core(
      new CoreHandle(options.paused, std::move(engine), std::move(clock)));
  if (journal) core->give_cache_store(core->journal_.attach(std::move(journal)));
  return core;
}

void CoreHandle::give_cache_store(const JournalSlot::Change& change) {
  engine_->set_cache_store(cache_store_for(change.journal), change.number);
}

CoreHandle::CoreHandle(bool paused, std::shared_ptr<Engine> engine, std::unique_ptr<ClockBox> clock)
    : paused_(paused),
      engine_(std::move(engine)),
      clock_(std::move(clock)),
      active_(std::make_unique<ActiveSlot>()) {}

CoreHandle::~CoreHandle() = default;

ClockBox& CoreHandle::clock() {
  return clock_.get_or_make([this] { return std::make_unique<ClockBox>(paused_); });
}

std::shared_ptr<FlowSlot> CoreHandle::active_slot() {
  return active_.get_or_make([] { return std::make_unique<ActiveSlot>(); }).slot;
}

bool CoreHandle::nested_on_this_thread(const FlowSlot& slot) {
  return in_effect_on_this_thread() || clock().mu.held_by_this_thread() ||
         slot.mu.held_by_this_thread() || slot.engine_call_on_this_thread();
}

Task<Status<VornError>> CoreHandle::call(Runtime& rt, FlowSlot& slot, const Request& request,
                                         Effect& effect,
                                         const std::optional<std::string>& idempotency_key,
                                         bool hold_slot, CallResult& result) {
  Result<Task<void>, VornError> admitted =
      co_await admit(rt, slot, request, effect, idempotency_key, hold_slot, result);
  if (!admitted.ok()) co_return std::move(admitted).error();
  co_await std::move(admitted).value();
  co_return Status<VornError>();
}

Task<Result<Task<void>, VornError>> CoreHandle::admit(
    Runtime& rt, FlowSlot& slot, const Request& request, Effect& effect,
    const std::optional<std::string>& idempotency_key, bool hold_slot, CallResult& result) {
  result.slot = co_await rt.lock(slot.mu);
  slot.mu.assert_held();
  if (std::shared_ptr<OpenFlow> open = slot.open()) {
    // A step in a coroutine of its own, whose frame calls outside a flow do not carry.
    co_return call_step(rt, slot, std::move(result.slot), std::move(open), request, effect,
                        idempotency_key, result);
  }
  if (slot.dedicated()) co_return flow_closed_error(slot.flow_id());
  // Outside a flow the slot is only a checkpoint: concurrent calls do not wait for each
  // other's effects (the engine's shared state has its own short locks).
  if (!hold_slot) result.slot.unlock();
  co_return engine_->execute(rt, request, effect, result.outcome);
}

Task<void> CoreHandle::call_step(Runtime& rt, FlowSlot& slot, FifoMutexGuard admitted,
                                 std::shared_ptr<OpenFlow> open, const Request& request,
                                 Effect& effect, std::optional<std::string> idempotency_key,
                                 CallResult& result) {
  // The step's place was fixed when the slot was granted: its seq follows the order in
  // which the flow's calls asked for it.
  flow::FlowHandle& flow = *open->flow;
  co_await rt.off_loop(flow.journal_lane());  // a step reads and writes the journal
  flow::StepStart start = flow.start_step(request, std::move(idempotency_key));
  if (!start.live) {
    result.outcome = std::move(start.finished->outcome);
    result.replayed = start.finished->replayed;
    result.slot = std::move(admitted);
    co_return;
  }
  // The running record is stored: the engine call runs without the slot, so the flow's
  // other steps are admitted and run meanwhile. Calls made on this thread while it runs
  // (not from its effect: a logging handler, say) pass through, as while it held the slot.
  admitted.unlock();
  {
    FlowSlot::EngineCall engine_call(rt, slot);
    // Every attempt's context names the step: its key, and the idempotency key settled on.
    co_await flow.engine().execute(rt, request, effect, result.outcome, &start.live->identity());
  }
  start.live->returned(result.outcome);
  {
    // Its effect has returned: the step lands even when its caller goes meanwhile (or,
    // should its wait end all the same, its record is kept for the flow's next bookkeeping).
    CancellationHold landing_hold(rt);
    start.live->land_if_dropped();
    FifoMutexGuard landing = co_await rt.lock(slot.mu);
    co_await rt.off_loop(flow.journal_lane());
    flow.land_step(std::move(*start.live), result.outcome);
  }
  result.replayed = false;
  // Its bookkeeping done, the step lets the slot go before its outcome is delivered: a
  // delivery waits for its caller (an event loop), whose other steps may be landing.
}

Result<CallResult, VornError> CoreHandle::execute(FlowSlot& slot, const Request& request,
                                                  Effect& effect,
                                                  std::optional<std::string> idempotency_key,
                                                  std::function<void()> interrupt_check) {
  if (paused_) {
    // One virtual clock: one call at a time moves it, holding the slot too.
    ClockBox& box = clock();
    FifoLock clock_lock(box.mu);
    CurrentThreadRuntime& rt = box.runtime();
    CallResult result;
    Status<VornError> done =
        rt.block_on(call(rt, slot, request, effect, idempotency_key, true, result));
    result.slot.unlock();  // the slot, then the clock box
    if (!done.ok()) return std::move(done).error();
    return result;
  }
  // The real clock holds no state: every call drives a runtime of its own.
  CurrentThreadRuntime rt(false);
  CallResult result;
  if (!slot.dedicated() && slot.mu.try_lock()) {
    // Outside a flow the slot is only a checkpoint (call): found free, with no flow open
    // in it, it is let go at once and the engine runs the call here.
    const bool in_flow = slot.flow() != nullptr;
    slot.mu.unlock();
    if (!in_flow) {
      rt.set_interrupt_check(std::move(interrupt_check));
      engine_->execute_here(rt, request, effect, result.outcome);
      return result;
    }
  }
  rt.set_interrupt_check(slot_wait_check(slot, std::move(interrupt_check)));
  Status<VornError> done =
      rt.block_on(call(rt, slot, request, effect, idempotency_key, false, result));
  result.slot.unlock();
  if (!done.ok()) return std::move(done).error();
  return result;
}

Status<VornError> CoreHandle::configure(const Json& document) {
  auto policy = read_policy(document);
  if (!policy.ok()) return std::move(policy).error();
  if (policy->journal) {
    auto selected = journal_.select(*policy->journal);
    if (!selected.ok()) return std::move(selected).error();
    if (*selected) give_cache_store(**selected);
  }
  engine_->set_policy(std::move(policy).value(), document);
  return {};
}

Json CoreHandle::report() {
  return report_snapshot().to_json();
}

ReportSnapshot CoreHandle::report_snapshot() {
  return clock().on_clock(
      [&](CurrentThreadRuntime& rt) { return engine_->report_snapshot(rt.now()); });
}

Status<VornError> CoreHandle::advance_clock(std::uint64_t ms) {
  if (!paused_) {
    return vorn_error(ErrorCode::kOperationFailed,
                      "advance_clock requires a paused=True handle (harness only); this handle "
                      "runs on the real clock");
  }
  clock().on_clock([ms](CurrentThreadRuntime& rt) { rt.advance(ms); });
  return {};
}

namespace {

flow::FlowDescriptor descriptor_of(const FlowEntry& entry) {
  return flow::FlowDescriptor{entry.entrypoint, entry.args_hash, entry.explicit_key,
                              entry.code_hash, entry.inputs};
}

}  // namespace

Result<std::shared_ptr<OpenFlow>, VornError> CoreHandle::enter(const FlowEntry& entry,
                                                               OpenFlowClaim::Kind kind) {
  std::shared_ptr<journal::Journal> journal = journal_.journal();
  if (!journal) return vorn_error(ErrorCode::kOperationFailed, kNoJournalMessage);
  // Claimed before entering, so two openers of one flow in this process cannot both pass;
  // an active flow for this handle, whose active slot lives as long as the claim.
  const void* owner = kind == OpenFlowClaim::Kind::kActiveFlow ? active_slot().get() : nullptr;
  auto claim = OpenFlowClaim::take(flow::flow_id_for(descriptor_of(entry)), kind, owner);
  if (!claim.ok()) return std::move(claim).error();
  return enter_claimed(entry, std::move(claim).value(), std::move(journal));
}

Result<std::shared_ptr<OpenFlow>, VornError> CoreHandle::enter_claimed(
    const FlowEntry& entry, OpenFlowClaim claim, std::shared_ptr<journal::Journal> journal) {
  const flow::FlowDescriptor descriptor = descriptor_of(entry);
  keep_heartbeats(journal);
  flow::FlowManager manager;
  manager.holder = flow::process_holder();
  manager.lease = entry.lease_ms;
  manager.max_attempts = entry.max_attempts;
  manager.engine = engine_;
  manager.journal = std::move(journal);
  // Entered on the handle's clock (under the clock box when paused), then the journal.
  auto entered =
      clock().on_clock([&](CurrentThreadRuntime&) { return manager.enter_flow(descriptor); });
  if (!entered.ok()) return std::move(entered).error();
  return std::make_shared<OpenFlow>(OpenFlow{std::move(claim), std::move(entered).value()});
}

void CoreHandle::keep_heartbeats(const std::shared_ptr<journal::Journal>& journal) {
  Heartbeats& kept = heartbeats_.get_or_make([] { return std::make_unique<Heartbeats>(); });
  {
    MutexLock lock(kept.mu);
    const bool same_journal =
        !kept.journal.owner_before(journal) && !journal.owner_before(kept.journal);
    if (kept.scheduler && same_journal) return;
  }
  std::shared_ptr<flow::HeartbeatScheduler> released = flow::heartbeat_scheduler(journal);
  MutexLock lock(kept.mu);
  // The previous journal's scheduler is let go after the lock (its last owner joins it).
  std::swap(kept.scheduler, released);
  kept.journal = journal;
}

namespace {

FlowInfo info_of(const flow::FlowHandle& f) {
  return FlowInfo{f.flow_id(), f.replay(), f.status_at_entry(), f.record()};
}

}  // namespace

Result<FlowInfo, VornError> CoreHandle::enter_flow(const FlowEntry& entry,
                                                   const std::function<void()>& interrupt_check) {
  auto open = enter(entry, OpenFlowClaim::Kind::kActiveFlow);
  if (!open.ok()) return std::move(open).error();
  FlowInfo info = info_of(*(*open)->flow);
  std::shared_ptr<OpenFlow> replaced;
  {
    std::shared_ptr<FlowSlot> slot = active_slot();
    FifoLock lock(slot->mu, slot_wait_check(*slot, interrupt_check));
    replaced = slot->exchange(std::move(open).value());
  }
  // Dropped uncompleted, outside the slot: its heartbeat is joined here.
  replaced.reset();
  return info;
}

Status<VornError> CoreHandle::exit_flow(journal::FlowStatus status,
                                        const std::function<void()>& interrupt_check) {
  std::shared_ptr<FlowSlot> slot = active_slot();
  std::shared_ptr<OpenFlow> open;
  Status<VornError> completed;
  {
    // Once the steps started before have landed (a wait on the real clock).
    CurrentThreadRuntime rt(false);
    rt.set_interrupt_check(slot_wait_check(*slot, interrupt_check));
    FifoMutexGuard held;
    rt.block_on(lock_settled(rt, *slot, held));
    slot->mu.assert_held();
    open = slot->exchange(nullptr);
    if (!open) return {};
    // In the slot still: a step started meanwhile lands after it, on the closed flow.
    completed = open->flow->complete(status);
  }
  open.reset();
  return completed;
}

Result<std::shared_ptr<CoreFlow>, VornError> CoreHandle::open_flow(
    const FlowEntry& entry, bool wait, const std::function<void()>& interrupt_check) {
  if (wait) {
    CurrentThreadRuntime rt(false);
    if (interrupt_check) rt.set_interrupt_check(interrupt_check);
    return rt.block_on(open_flow_on(rt, entry));
  }
  auto open = enter(entry, OpenFlowClaim::Kind::kFlowObject);
  if (!open.ok()) return std::move(open).error();
  return flow_object(std::move(open).value());
}

Task<Result<std::shared_ptr<CoreFlow>, VornError>> CoreHandle::open_flow_on(
    Runtime& rt, FlowEntry entry, const std::atomic<bool>* given_up) {
  if (!journal_.journal()) co_return vorn_error(ErrorCode::kOperationFailed, kNoJournalMessage);
  journal::FlowId flow_id = flow::flow_id_for(descriptor_of(entry));
  auto claim = co_await OpenFlowClaim::take_on(rt, flow_id);
  if (!claim.ok()) co_return std::move(claim).error();
  if (given_up && given_up->load()) {
    // Nobody waits for this entry any more: the next opener's turn, and no entry counted.
    co_return vorn_error(ErrorCode::kOperationFailed, "opening flow " + flow_id + " was given up");
  }
  // The journal in force once the flow's turn came.
  std::shared_ptr<journal::Journal> journal = journal_.journal();
  if (!journal) co_return vorn_error(ErrorCode::kOperationFailed, kNoJournalMessage);
  co_await rt.off_loop(journal.get());  // entering reads and writes the journal
  auto open = enter_claimed(entry, std::move(claim).value(), std::move(journal));
  if (!open.ok()) co_return std::move(open).error();
  co_return flow_object(std::move(open).value());
}

std::shared_ptr<CoreFlow> CoreHandle::flow_object(std::shared_ptr<OpenFlow> open) {
  FlowInfo info = info_of(*open->flow);
  return std::make_shared<CoreFlow>(shared_from_this(), std::move(info),
                                    FlowSlot::dedicated(std::move(open)));
}

std::optional<Result<std::int64_t, VornError>> CoreHandle::journal_time(
    FlowSlot& slot, std::string_view key, std::int64_t now_ms,
    const std::function<void()>& interrupt_check) {
  return slot.with_flow([&](flow::FlowHandle& f) { return f.journal_time(key, now_ms); },
                        slot_wait_check(slot, interrupt_check));
}

std::optional<Result<journal::Bytes, VornError>> CoreHandle::journal_random(
    FlowSlot& slot, std::string_view key, std::span<const std::uint8_t> data,
    const std::function<void()>& interrupt_check) {
  return slot.with_flow([&](flow::FlowHandle& f) { return f.journal_random(key, data); },
                        slot_wait_check(slot, interrupt_check));
}

namespace {

// Runs `read(flow)` on the flow open in `slot`, on `rt`: admitted through the slot's queue
// like a step, with the journal work off the loop. Absent when no flow is open there.
template <class Value, class Read>
Task<std::optional<Value>> read_on(Runtime& rt, FlowSlot& slot, Read read) {
  FifoMutexGuard admitted = co_await rt.lock(slot.mu);
  slot.mu.assert_held();
  flow::FlowHandle* flow = slot.flow();
  if (!flow) co_return std::nullopt;
  co_await rt.off_loop(flow->journal_lane());  // a value step reads and writes the journal
  co_return read(*flow);
}

}  // namespace

Task<std::optional<Result<std::int64_t, VornError>>> CoreHandle::journal_time_on(
    Runtime& rt, FlowSlot& slot, std::string_view key, std::int64_t now_ms) {
  return read_on<Result<std::int64_t, VornError>>(
      rt, slot, [key, now_ms](flow::FlowHandle& f) { return f.journal_time(key, now_ms); });
}

Task<std::optional<Result<journal::Bytes, VornError>>> CoreHandle::journal_random_on(
    Runtime& rt, FlowSlot& slot, std::string_view key, std::span<const std::uint8_t> data) {
  return read_on<Result<journal::Bytes, VornError>>(
      rt, slot, [key, data](flow::FlowHandle& f) { return f.journal_random(key, data); });
}

std::optional<std::optional<std::string>> CoreHandle::recorded_idempotency_key(
    FlowSlot& slot, std::string_view step_key, const std::function<void()>& interrupt_check) {
  return slot.with_flow([&](flow::FlowHandle& f) { return f.recorded_idempotency_key(step_key); },
                        slot_wait_check(slot, interrupt_check));
}

Result<std::vector<journal::KeyedStep>, VornError> CoreHandle::steps_for_flow(
    const journal::FlowId& flow_id) {
  std::shared_ptr<journal::Journal> journal = journal_.journal();
  if (!journal) return vorn_error(ErrorCode::kOperationFailed, kNoJournalMessage);
  auto rows = journal->steps_for_flow(flow_id);
  if (!rows.ok()) {
    return vorn_error(ErrorCode::kOperationFailed, "steps_for_flow: " + rows.error().text());
  }
  return std::move(rows).value();
}

Result<std::vector<journal::SeqStep>, VornError> CoreHandle::flow_steps(
    const journal::FlowId& flow_id, std::uint64_t after_seq, std::uint32_t limit) {
  std::shared_ptr<journal::Journal> journal = journal_.journal();
  if (!journal) return vorn_error(ErrorCode::kOperationFailed, kNoJournalMessage);
  auto rows = journal->steps_after(flow_id, after_seq, limit);
  if (!rows.ok()) {
    return vorn_error(ErrorCode::kOperationFailed, "flow_steps: " + rows.error().text());
  }
  return std::move(rows).value();
}

Result<std::vector<journal::FlowDescriptor>, VornError> CoreHandle::flows_by_entrypoint(
    std::string_view entrypoint) {
  std::shared_ptr<journal::Journal> journal = journal_.journal();
  if (!journal) return vorn_error(ErrorCode::kOperationFailed, kNoJournalMessage);
  auto rows = journal->flows_by_entrypoint(entrypoint);
  if (!rows.ok()) {
    return vorn_error(ErrorCode::kOperationFailed, "flows_by_entrypoint: " + rows.error().text());
  }
  return std::move(rows).value();
}

Result<std::vector<journal::FlowDescriptor>, VornError> CoreHandle::incomplete_flows(bool expired) {
  std::shared_ptr<journal::Journal> journal = journal_.journal();
  if (!journal) return vorn_error(ErrorCode::kOperationFailed, kNoJournalMessage);
  auto rows = journal->incomplete_flows(expired);
  if (!rows.ok()) {
    return vorn_error(ErrorCode::kOperationFailed, "incomplete_flows: " + rows.error().text());
  }
  return std::move(rows).value();
}

Result<journal::CancelResult, VornError> CoreHandle::cancel_flow(const journal::FlowId& flow_id) {
  std::shared_ptr<journal::Journal> journal = journal_.journal();
  if (!journal) return vorn_error(ErrorCode::kOperationFailed, kNoJournalMessage);
  auto cancelled = journal->cancel_flow(flow_id);
  if (!cancelled.ok()) {
    return vorn_error(ErrorCode::kOperationFailed, "cancel_flow: " + cancelled.error().text());
  }
  return *cancelled;
}

Result<bool, VornError> CoreHandle::enqueue_flow(const FlowEntry& entry) {
  std::shared_ptr<journal::Journal> journal = journal_.journal();
  if (!journal) return vorn_error(ErrorCode::kOperationFailed, kNoJournalMessage);
  flow::FlowManager manager;
  manager.holder = flow::process_holder();
  manager.lease = entry.lease_ms;
  manager.max_attempts = entry.max_attempts;
  manager.engine = engine_;
  manager.journal = std::move(journal);
  return manager.enqueue(flow::FlowDescriptor{entry.entrypoint, entry.args_hash, entry.explicit_key,
                                              entry.code_hash, entry.inputs});
}

Result<std::vector<journal::FlowId>, VornError> CoreHandle::claim_flows(journal::QueueClaim claim) {
  std::shared_ptr<journal::Journal> journal = journal_.journal();
  if (!journal) return vorn_error(ErrorCode::kOperationFailed, kNoJournalMessage);
  claim.holder = flow::process_holder();
  auto claimed = journal->claim_queued(claim);
  if (!claimed.ok()) {
    return vorn_error(ErrorCode::kOperationFailed, "claim_queued: " + claimed.error().text());
  }
  return std::move(claimed).value();
}

Result<bool, VornError> CoreHandle::release_flow(const journal::FlowId& flow_id,
                                                 std::uint64_t delay_ms) {
  std::shared_ptr<journal::Journal> journal = journal_.journal();
  if (!journal) return vorn_error(ErrorCode::kOperationFailed, kNoJournalMessage);
  auto released = journal->release_until(flow::process_holder(), flow_id, delay_ms);
  if (!released.ok()) {
    return vorn_error(ErrorCode::kOperationFailed, "release_until: " + released.error().text());
  }
  return *released;
}

Result<std::vector<journal::FlowId>, VornError> CoreHandle::queued_flows(
    std::string_view entrypoint) {
  std::shared_ptr<journal::Journal> journal = journal_.journal();
  if (!journal) return vorn_error(ErrorCode::kOperationFailed, kNoJournalMessage);
  auto queued = journal->queued_flows(entrypoint);
  if (!queued.ok()) {
    return vorn_error(ErrorCode::kOperationFailed, "queued_flows: " + queued.error().text());
  }
  return std::move(queued).value();
}

Result<bool, VornError> CoreHandle::revive_flow(const journal::FlowId& flow_id) {
  std::shared_ptr<journal::Journal> journal = journal_.journal();
  if (!journal) return vorn_error(ErrorCode::kOperationFailed, kNoJournalMessage);
  auto revived = journal->revive_flow(flow_id);
  if (!revived.ok()) {
    return vorn_error(ErrorCode::kOperationFailed, "revive_flow: " + revived.error().text());
  }
  return *revived;
}

namespace {

FlowSummary summary_of(journal::ListedFlow listed) {
  Json record = flow::flow_record_of_payload(listed.record);
  std::string_view status = flow::shown_flow_status(listed);
  return FlowSummary{std::move(listed), std::move(record), status};
}

}  // namespace

Result<std::vector<FlowSummary>, VornError> CoreHandle::list_flows(
    const journal::FlowListQuery& query, std::optional<flow::ShownFilter> shown) {
  std::shared_ptr<journal::Journal> journal = journal_.journal();
  if (!journal) return vorn_error(ErrorCode::kOperationFailed, kNoJournalMessage);
  auto rows = flow::list_flows_as_shown(*journal, query, shown);
  if (!rows.ok()) {
    return vorn_error(ErrorCode::kOperationFailed, "list_flows: " + rows.error().text());
  }
  std::vector<FlowSummary> out;
  out.reserve(rows->size());
  for (journal::ListedFlow& listed : *rows) out.push_back(summary_of(std::move(listed)));
  return out;
}

Result<std::optional<FlowSummary>, VornError> CoreHandle::flow_summary(
    const journal::FlowId& flow_id) {
  std::shared_ptr<journal::Journal> journal = journal_.journal();
  if (!journal) return vorn_error(ErrorCode::kOperationFailed, kNoJournalMessage);
  auto row = journal->listed_flow(flow_id);
  if (!row.ok()) {
    return vorn_error(ErrorCode::kOperationFailed, "list_flows: " + row.error().text());
  }
  if (!*row) return std::optional<FlowSummary>();
  return std::optional<FlowSummary>(summary_of(std::move(**row)));
}

}  // namespace vorn::core
