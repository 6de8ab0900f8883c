#ifndef VORN_ENGINE_ENGINE_H_
#define VORN_ENGINE_ENGINE_H_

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
#include "engine/policy_generation.h"
#include "engine/poll.h"
#include "engine/report_snapshot.h"
#include "engine/state.h"
#include "events/event_sink.h"
#include "journal/journal_backend.h"
#include "runtime/effect.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace vorn {

namespace journal {
class Journal;
}

// The resilience kernel of one handle. It owns the active policy, all per-target runtime
// state, the journal slot and the event sink, and runs each intercepted call through its
// fixed chain of layers:
//
//   count the call -> "call_start" -> envelope version -> resolve policy -> cache
//   -> rate limit -> breaker admission -> attempts (or polling) -> settle
//   -> persistent cache write -> "call_end"
//
// A layer whose policy block is absent does nothing. Every call ends in an Outcome;
// failures are data, never errors.
//
// Thread-safe: any number of calls may run at once from any threads. Locks (never two at
// once, never across a wait): policy_mu_ and raw_mu_ (reader-writer), journal_mu_
// (reader-writer), state_mu_ (short sections).
class Engine {
 public:
  // `start` is the origin of every elapsed-milliseconds value, read from the clock of the
  // runtime that creates the engine. `sink` is the live event feed, or null when it is off.
  Engine(Instant start, std::unique_ptr<events::EventSink> sink);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Reads and validates `document`, applies its `journal` location when it has one
  // (apply_journal_location), then swaps the policy and the raw document in whole.
  // Runtime state (breakers, buckets, caches, metrics) is kept. On failure nothing changes:
  // not the journal, the policy or the raw document, and no warning is logged.
  //
  // Blocks while a newly named journal opens: creating an SQLite file, or connecting to a
  // PostgreSQL server (up to its connect timeout, 10 s unless the location sets one).
  // Callers that hold other locks, such as the interpreter lock, should release them.
  Status<VornError> configure(const Json& document);

  // Selects the backend `location` names and, unless it is the one already selected by a
  // policy, opens it and swaps it into the journal slot. The open runs outside every
  // engine lock, so calls and flows go on meanwhile; users of the previous journal keep it
  // until they let go. A failed open ("VORN-E040", journal::open) leaves the slot as it
  // was. An SQLite selection is logged at debug level ("journal selected by policy", field
  // path); a PostgreSQL one is not, so connection texts never reach the logs.
  Status<VornError> apply_journal_location(const JournalLocation& location);

  // Runs one call through the chain on `rt`, calling `effect` once per attempt, and fills
  // in `outcome` (a default Outcome, owned by the caller: a pending call keeps it in one
  // place). The task starts when first awaited or driven; `rt`, `request`, `effect` and
  // `outcome` are held by reference and must outlive it.
  Task<void> execute(Runtime& rt, const Request& request, Effect& effect, Outcome& outcome);

  // The deterministic report at `now` (a reading of the driving runtime's clock), as a
  // JSON value.
  Json report(Instant now) const;
  // The same report as plain values; it points into this engine's target records.
  ReportSnapshot report_snapshot(Instant now) const;

  std::uint64_t elapsed_ms(Instant now) const;

  // The raw layer reader over the document last given to configure.
  std::optional<Json> layer(std::string_view target, std::string_view key) const;
  std::string resolve_target(std::optional<std::string_view> method, std::string_view host,
                             std::optional<std::string_view> scheme,
                             std::optional<std::uint16_t> port,
                             std::optional<std::string_view> path) const;
  static std::vector<std::pair<std::string, std::string>> known_llm_hosts();
  NondeterminismResponse nondeterminism_response() const;

  // The journal slot: shared by the flow machinery, the persistent cache and history reads.
  // attach_journal stores a journal directly (the constructor's journal path) and forgets
  // the policy-selected location, so the next policy naming a location opens it anew.
  void attach_journal(std::shared_ptr<journal::Journal> journal);
  // A new shared reference to the slot's journal, or null. current_journal is the same.
  std::shared_ptr<journal::Journal> journal() const;
  std::shared_ptr<journal::Journal> current_journal() const { return journal(); }

  // The live event feed, or null when it is off.
  events::EventSink* sink() const { return sink_.get(); }

 private:
  struct Call;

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
  // Counts attempt `n` and announces it; its deadline, if it has one.
  std::optional<Instant> begin_attempt(Call& call, std::uint32_t n);
  AttemptVerdict judge_attempt(Call& call, const RetryPolicy& retry, std::uint32_t n,
                               std::optional<AttemptResult>&& delivered);
  Task<Result<Json, OutcomeError>> run_poll_loop(Call& call, const RetryPolicy& retry,
                                                 const PollPolicy& poll);
  std::uint64_t plan_throttle(Call& call, const Rate& rate);
  BreakerTicket admit(Call& call);
  void settle(Call& call, BreakerTicket ticket, const CacheKey* memory_key,
              Result<Json, OutcomeError> result);
  bool serve_from_cache(Call& call, const CacheKey& key);
  bool serve_from_persistent(Call& call, const std::string& key);
  void write_persistent(Call& call, const std::string& key, std::uint64_t ttl_ms);
  void fill_cache_hit(Call& call, Json payload) REQUIRES(state_mu_);
  void emit_cache(Call& call, bool persistent, bool hit);

  const Instant start_;
  const std::unique_ptr<events::EventSink> sink_;

  // Third in the lock order (core/lock_order.h); never two of these at once.
  mutable SharedMutex policy_mu_;
  // Also held by state_.policy, which calls read under the state lock.
  std::shared_ptr<const PolicyGeneration> policy_ GUARDED_BY(policy_mu_);
  std::uint64_t policy_generations_ GUARDED_BY(policy_mu_) = 1;
  mutable SharedMutex raw_mu_;
  Json raw_policy_ GUARDED_BY(raw_mu_);  // null before the first configure
  // The journal and the backend the last policy location selected; `selected` is absent
  // when the journal was attached directly or there is none.
  struct JournalSlot {
    std::optional<journal::JournalBackend> selected;
    std::shared_ptr<journal::Journal> journal;
  };
  mutable SharedMutex journal_mu_;
  JournalSlot journal_slot_ GUARDED_BY(journal_mu_);
  mutable Mutex state_mu_;
  State state_ GUARDED_BY(state_mu_);
  // The targets' record numbers in ascending byte order of their keys, as far as the
  // reports so far have seen them: a report sorts only the targets new to it. Last in the
  // lock order, never held with another of these. Only a cache: a child of fork() starts
  // with an empty one and a new lock, whatever a thread of its parent was doing with them.
  mutable Mutex report_order_mu_;
  mutable std::vector<std::uint32_t> report_order_ GUARDED_BY(report_order_mu_);

  // Takes policy_mu_, raw_mu_, journal_mu_ and state_mu_ around a fork, so that a child
  // never inherits one of them held by a thread it does not have.
  struct ForkLocks final : ForkGuarded {
    explicit ForkLocks(Engine& e) : engine(e) {}
    // Takes all four at once, which only the forking thread ever does (no call holds two).
    void lock_for_fork() override NO_THREAD_SAFETY_ANALYSIS;
    void unlock_in_parent() override NO_THREAD_SAFETY_ANALYSIS;
    void reset_in_child() override NO_THREAD_SAFETY_ANALYSIS;
    Engine& engine;
  };
  ForkLocks fork_locks_{*this};
};

}  // namespace vorn

#endif  // VORN_ENGINE_ENGINE_H_
