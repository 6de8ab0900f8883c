#ifndef VORN_ENGINE_ENGINE_H_
#define VORN_ENGINE_ENGINE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/fork_guard.h"
#include "api/json.h"
#include "api/mutex.h"
#include "api/policy/policy.h"
#include "api/records.h"
#include "api/result.h"
#include "engine/breaker.h"
#include "engine/cache.h"
#include "engine/cache_store.h"
#include "engine/policy_generation.h"
#include "engine/poll.h"
#include "engine/report_snapshot.h"
#include "engine/state.h"
#include "events/event_sink.h"
#include "runtime/current_thread_runtime.h"
#include "runtime/effect.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace vorn {

// The resilience kernel of one handle. It owns the active policy, all per-target runtime
// state and the event sink, and runs each intercepted call through its fixed chain of
// layers:
//
//   count the call -> "call_start" -> envelope version -> resolve policy -> cache
//   -> rate limit -> breaker admission -> attempts (or polling) -> settle
//   -> persistent cache write -> "call_end"
//
// A layer whose policy block is absent does nothing. Every call ends in an Outcome;
// failures are data, never errors.
//
// Storage is not the engine's: the persistent cache scope keeps its entries in the store it
// is given (the handle's journal, set by the core handle).
//
// Thread-safe: any number of calls may run at once from any threads. Locks (never two at
// once, never across a wait, short sections): state_mu_, which also guards the policy in
// force (one PolicyGeneration: the document and its resolutions, swapped together), and
// report_order_mu_.
class Engine {
 public:
  // `start` is the origin of every elapsed-milliseconds value, read from the clock of the
  // runtime that creates the engine. `sink` is the live event feed, or null when it is off.
  Engine(Instant start, std::unique_ptr<events::EventSink> sink);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Swaps in `policy`, read from `document` (kept as written for `layer`), whole, as one
  // generation; logs a warning per inert breaker knob. Runtime state (breakers, buckets,
  // caches, metrics) is kept. The policy's `journal` location is not the engine's: the
  // core handle opens it.
  void set_policy(Policy policy, const Json& document);
  // Reads and validates `document` ("VORN-E001"), then set_policy; on failure nothing
  // changes and no warning is logged.
  Status<VornError> configure(const Json& document);

  // The store of the persistent cache scope, or null (that scope then behaves as the
  // memory one). `number` orders the stores of concurrent changes: a store numbered below
  // the one in place arrived late and is ignored. Calls already running keep the store
  // they took.
  void set_cache_store(std::shared_ptr<CacheStore> store, std::uint64_t number);

  // Runs one call through the chain on `rt`, calling `effect` once per attempt, and fills
  // in `outcome` (a default Outcome, owned by the caller: a pending call keeps it in one
  // place). `step` is the flow step the call runs as (null outside a flow), which every
  // attempt's context names. The call begins here (it is counted, is given its trace id
  // and announced, and its policy is read); the rest of it runs when the task is first
  // awaited or driven, in one coroutine frame when it asks for one plain attempt. `rt`,
  // `request`, `effect`, `outcome` and `step` are held by reference and must outlive it.
  Task<void> execute(Runtime& rt, const Request& request, Effect& effect, Outcome& outcome,
                     const StepIdentity* step = nullptr);
  // The same call outside a flow, run to its end here, on the calling thread's own runtime
  // (the synchronous bridge's, whose every wait completes inline). A call that asks for one
  // plain attempt (no cache, rate limit, retry or poll: a handle without a policy, say) runs
  // as plain function calls, with no coroutine frame; any other runs the chain of `execute`.
  void execute_here(CurrentThreadRuntime& rt, const Request& request, Effect& effect,
                    Outcome& outcome);

  // The deterministic report at `now` (a reading of the driving runtime's clock), as a
  // JSON value.
  Json report(Instant now) const;
  // The same report as plain values; it points into this engine's target records.
  ReportSnapshot report_snapshot(Instant now) const;

  std::uint64_t elapsed_ms(Instant now) const;

  // The policy in force: one generation (the document as written, the typed policy and
  // its resolutions), held by the caller for as long as it reads it.
  std::shared_ptr<const PolicyGeneration> policy() const;
  static std::vector<std::pair<std::string, std::string>> known_llm_hosts();
  NondeterminismResponse nondeterminism_response() const;

  // The live event feed, or null when it is off.
  events::EventSink* sink() const { return sink_.get(); }

 private:
  struct Call;

  // The chain of `execute` for `call`, begun already (begin_call).
  Task<void> run_chain(Call call);
  // Whether a begun call asks for one plain attempt: no cache, rate limit, retry or poll.
  static bool asks_one_attempt(const Call& call);
  // The chain's layers for such a call, begun already: admission, the attempt, the settling.
  Task<void> run_one_attempt(Call call);
  // Counts the one attempt and announces it: its awaiter.
  Runtime::AttemptAwaiter one_attempt(Call& call);
  // Judges the one attempt's result, settles the call and ends it.
  void finish_one_attempt(Call& call, BreakerTicket ticket,
                          std::optional<AttemptResult>&& delivered);
  // Counts a call that ends without settling (dropped at a wait, or ended by an exception)
  // as a failure, so that calls = successes + failures holds.
  struct CountUnsettled;

  // The steps of `execute` that do not wait, out of its frame.
  void begin_call(Call& call);
  void refuse_version(Call& call);
  std::unique_ptr<CachePlan> cache_plan(Call& call);  // null when the call is not cached
  bool serve_planned(Call& call, const CachePlan& plan);
  void end_call(Call& call);  // "call_end"
  Task<Result<Json, OutcomeError>> run_attempts(Call& call, const RetryPolicy& retry);
  // What an attempt's result means: the end of the attempts, or the wait before the next.
  struct AttemptVerdict {
    std::optional<Result<Json, OutcomeError>> end;
    std::uint64_t wait = 0;
  };
  // Counts attempt `n` and announces it; its context (its deadline, if it has one).
  AttemptContext begin_attempt(Call& call, std::uint32_t n);
  AttemptVerdict judge_attempt(Call& call, const RetryPolicy& retry, std::uint32_t n,
                               std::optional<AttemptResult>&& delivered);
  Task<Result<Json, OutcomeError>> run_poll_loop(Call& call, const RetryPolicy& retry,
                                                 const PollPolicy& poll);
  std::uint64_t plan_throttle(Call& call, const Rate& rate);
  BreakerTicket admit(Call& call);
  void settle(Call& call, BreakerTicket ticket, const CacheKey* memory_key,
              Result<Json, OutcomeError> result);
  bool serve_from_cache(Call& call, const CacheKey& key);
  bool serve_from_persistent(Call& call, const CachePlan& plan);
  void write_persistent(Call& call, const CachePlan& plan);
  void fill_cache_hit(Call& call, Json payload) REQUIRES(state_mu_);
  void emit_cache(Call& call, bool persistent, bool hit);

  const Instant start_;
  const std::unique_ptr<events::EventSink> sink_;

  // Third in the lock order (core/lock_order.h); never two of these at once. The policy in
  // force is state_.policy, which calls read under this lock with their target's record.
  mutable Mutex state_mu_;
  State state_ GUARDED_BY(state_mu_);
  std::shared_ptr<CacheStore> cache_store_ GUARDED_BY(state_mu_);
  std::uint64_t cache_store_number_ GUARDED_BY(state_mu_) = 0;
  // The targets' record numbers in ascending byte order of their keys, as far as the
  // reports so far have seen them: a report sorts only the targets new to it. Last in the
  // lock order, never held with another of these. Only a cache: a child of fork() starts
  // with an empty one and a new lock, whatever a thread of its parent was doing with them.
  mutable Mutex report_order_mu_;
  mutable std::vector<std::uint32_t> report_order_ GUARDED_BY(report_order_mu_);

  // Takes state_mu_ around a fork, so that a child never inherits it held by a thread it
  // does not have.
  struct ForkLocks final : ForkGuarded {
    explicit ForkLocks(Engine& e) : engine(e) {}
    void lock_for_fork() override NO_THREAD_SAFETY_ANALYSIS;
    void unlock_in_parent() override NO_THREAD_SAFETY_ANALYSIS;
    void reset_in_child() override NO_THREAD_SAFETY_ANALYSIS;
    Engine& engine;
  };
  ForkLocks fork_locks_{*this};
};

}  // namespace vorn

#endif  // VORN_ENGINE_ENGINE_H_
