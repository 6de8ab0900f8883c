#ifndef VORN_JOURNAL_JOURNAL_H_
#define VORN_JOURNAL_JOURNAL_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "api/result.h"
#include "journal/error.h"
#include "journal/records.h"
#include "journal/types.h"

namespace vorn::journal {

// The durable store behind flows and the persistent response cache. One instance is
// shared (std::shared_ptr<Journal>) by the engine, every open flow handle and its
// heartbeat thread; every operation may be called from any thread at any time, and
// each is atomic on its own. Payload and cache bytes are stored and returned verbatim.
//
// "now" is the backend's clock (milliseconds since the Unix epoch). Durations are
// milliseconds, added to now with saturation. A `seq` above INT64_MAX fails before
// any storage access with the corrupt error for "seq". Nothing is retried: storage
// failures surface as they are and the caller decides what they mean.
class Journal {
 public:
  virtual ~Journal() = default;

  // Creates the flow row (status running, no lease, created_at = updated_at = now) if
  // no row has this flow_id; an existing row is left untouched. Returns flow.flow_id.
  virtual Result<FlowId, Error> begin_flow(const NewFlow& flow) = 0;

  // Insert-or-replace of the step at (flow_id, seq), fenced by the lease: it takes effect
  // only while the flow's row names `holder` as its lease holder and is running, decided
  // by the database in the same statement, so a process that has lost the flow to another
  // holder, or whose flow was cancelled, can never write over its rows. (A lease that has
  // expired but that nobody else has taken still names its holder.) Replacing overwrites
  // everything but started_at, so a terminal record keeps its running record's start time.
  // Returns whether the step was written (never for a flow that does not exist).
  virtual Result<bool, Error> record_step_as(const ProcessId& holder, const FlowId& flow_id,
                                             std::uint64_t seq, const StepKey& step_key,
                                             const StepOutcome& outcome) = 0;

  // The terminal record of a step that `holder` left running: the step at (flow_id, seq)
  // is replaced (but its started_at) only while it is recorded running under `step_key`
  // and the flow's row names `holder`, whatever the flow's status. For the holder of a
  // flow cancelled while one of its steps ran (cancel_flow), whose record_step_as is
  // refused: the step's result is still recorded. Returns whether it was written.
  virtual Result<bool, Error> finish_step_as(const ProcessId& holder, const FlowId& flow_id,
                                             std::uint64_t seq, const StepKey& step_key,
                                             const StepOutcome& outcome) = 0;

  // The step at (flow_id, seq) whatever its key.
  virtual Result<std::optional<KeyedStep>, Error> step_at(const FlowId& flow_id,
                                                          std::uint64_t seq) = 0;

  // At most `limit` steps of the flow with a seq above `after_seq`, by seq ascending (a
  // read-ahead for replay: one statement instead of one per step).
  virtual Result<std::vector<SeqStep>, Error> steps_after(const FlowId& flow_id,
                                                          std::uint64_t after_seq,
                                                          std::uint32_t limit) = 0;

  virtual Result<std::optional<FlowDescriptor>, Error> get_flow(const FlowId& flow_id) = 0;

  // The highest seq recorded for the flow, absent when it has no steps.
  virtual Result<std::optional<std::uint64_t>, Error> last_seq(const FlowId& flow_id) = 0;

  // Sets status, updated_at = now and clears the lease, unless the flow is completed
  // (completed is final). A missing flow is not an error.
  virtual Status<Error> complete_flow(const FlowId& flow_id, FlowStatus status) = 0;

  // complete_flow fenced by the lease, like record_step_as: returns whether the status was
  // written (false also when the flow is already completed, or dead: cancelled).
  virtual Result<bool, Error> complete_flow_as(const ProcessId& holder, const FlowId& flow_id,
                                               FlowStatus status) = 0;

  // Opens a failed flow for a new entry: status running, updated_at = now, no lease. One
  // conditional update: returns whether a failed flow was reopened (false for any other
  // status, a flow cancelled or reopened by another entry meanwhile, or a missing one), so an
  // entry never undoes a cancel that lands between its read of the flow and this write.
  virtual Result<bool, Error> reopen_flow(const FlowId& flow_id) = 0;

  // Turns a dead flow back into a failed one whose entries count from zero again: its
  // "flow:attempt" marker (seq 0) gets attempt 0 and loses a cancel mark, then the row status
  // failed, updated_at = now and no lease; its other steps and their payloads (idempotency keys
  // included) stay. Returns whether a dead flow was revived (false for any other status or a
  // missing flow). The marker is reset only while the flow is dead, which no entry touches, so the
  // two writes need no transaction: the status changes in one statement, and an operation
  // interrupted between them leaves a dead flow that a second revive_flow revives.
  virtual Result<bool, Error> revive_flow(const FlowId& flow_id) = 0;

  // Cancels the flow, whoever holds it, in one transaction: its row becomes dead (the lease
  // expiry cleared, updated_at = now) and its "flow:attempt" marker (seq 0) is marked with
  // the error class cancelled, written with attempt 0 when the flow has none. The row
  // keeps its lease holder: that process may still write the terminal record of the step
  // it has in flight (finish_step_as), while its renewals, its other records
  // (record_step_as) and its completion (complete_flow_as) are refused. A dead flow is cancelled as
  // well; a cancelled, completed or missing one is left as it is. revive_flow clears
  // the mark with the rest.
  virtual Result<CancelResult, Error> cancel_flow(const FlowId& flow_id) = 0;

  // Flows newest first (created_at descending, then flow_id descending), at most `limit`
  // of them, filtered as `query` says, each with what its seq-0 marker holds and the
  // number of its effect and value steps recorded ok or error. A page starts after
  // `query.before`, the (created_at, flow_id) of the previous page's last row.
  virtual Result<std::vector<ListedFlow>, Error> list_flows(const FlowListQuery& query) = 0;

  // The flow as list_flows lists it, absent when there is none.
  virtual Result<std::optional<ListedFlow>, Error> listed_flow(const FlowId& flow_id) = 0;

  // Running flows by flow_id ascending. expired: lease absent or lease_expires < now
  // (free to take over). !expired: lease_expires present and >= now (held live).
  virtual Result<std::vector<FlowDescriptor>, Error> incomplete_flows(bool expired) = 0;

  // Takes or renews the lease of a running flow when it is free, already held by
  // `holder`, has no expiry or has expired (lease_expires < now): sets holder,
  // lease_expires = now + ttl_ms, updated_at = now and returns true. Otherwise changes
  // nothing and returns false (also for a missing or non-running flow).
  virtual Result<bool, Error> acquire_lease(const FlowId& flow_id, const ProcessId& holder,
                                            std::uint64_t ttl_ms) = 0;

  // Moves the lease of a running flow from exactly `expected_holder` to `new_holder`,
  // whether that lease is live or not: sets holder, lease_expires = now + ttl_ms,
  // updated_at = now and returns true; otherwise (another holder, none, a flow that is
  // not running or missing) changes nothing and returns false. One conditional update, so
  // of several processes taking over the same holder exactly one wins. The holder is what
  // fences the flow's writes (record_step_as, complete_flow_as, renew_leases), so from
  // then on the old holder's writes are refused. For a holder known to have ended
  // (flow/holder_liveness.h): a live holder must never be taken over this way.
  virtual Result<bool, Error> take_over_lease(const FlowId& flow_id,
                                              const ProcessId& expected_holder,
                                              const ProcessId& new_holder,
                                              std::uint64_t ttl_ms) = 0;

  // Renews, in one statement, the leases `holder` holds among `flow_ids`: every running
  // flow of them whose row names `holder` gets lease_expires = now + ttl_ms and updated_at
  // = now. Returns the flows renewed (in no particular order). Unlike acquire_lease it
  // never takes a flow over: a lease that names another holder or none stays as it is,
  // expired or not. A backend may run it apart from the other operations (PostgreSQL: a
  // connection of its own), so that the renewals of a process are never queued behind its
  // own step writes.
  virtual Result<std::vector<FlowId>, Error> renew_leases(const ProcessId& holder,
                                                          std::uint64_t ttl_ms,
                                                          const std::vector<FlowId>& flow_ids) = 0;

  // ---- Queues
  //
  // A queued flow has a row in `queue`: its entry point, when it was enqueued, `not_before`
  // (from when it may be claimed; absent once the flow has left running) and `started_at`
  // (its last claim). Workers claim ready rows for their entry point, oldest not_before
  // first; a claimed flow's row stays, so a flow whose holder dies is claimed again once
  // its lease is free. A flow leaving running (completed, failed, dead: cancelled) leaves
  // the queue with it, whoever wrote its status.

  // Queues the running flow (its entry point is the flow's) for claims from now on, unless
  // it has a queue row already. Returns whether a row was made (false also for a flow that
  // is missing or not running).
  virtual Result<bool, Error> enqueue_flow(const FlowId& flow_id) = 0;

  // In one transaction (on PostgreSQL, racing claimers skip each other's rows, and a claim
  // with a bound holds a transaction-scoped advisory lock on the entry point while it
  // counts): takes up to `claim.limit` ready rows of the entry point, oldest not_before
  // first, whose flow is running with a free or expired lease, no more than the bounds
  // leave room for; takes their leases for `claim.holder` (lease_expires = now +
  // lease_ms) and stamps their started_at. Returns the flows claimed.
  virtual Result<std::vector<FlowId>, Error> claim_queued(const QueueClaim& claim) = 0;

  // `holder` gives the running flow's lease back, and the flow waits in the queue (a row
  // made when it has none) until now + delay_ms; fenced by the holder like record_step_as.
  // Returns whether the lease was given back.
  virtual Result<bool, Error> release_until(const ProcessId& holder, const FlowId& flow_id,
                                            std::uint64_t delay_ms) = 0;

  // The flows of the entry point waiting in the queue (not_before set; those in flight
  // included), by flow_id: the flows recovery leaves to the claims.
  virtual Result<std::vector<FlowId>, Error> queued_flows(std::string_view entrypoint) = 0;

  // Insert-or-replace; expires_at = now + ttl_ms.
  virtual Status<Error> put_cache(const CacheKey& key, const Bytes& value,
                                  std::uint64_t ttl_ms) = 0;

  // The value while expires_at > now; an expired entry reads as absent (not deleted).
  virtual Result<std::optional<Bytes>, Error> get_cache(const CacheKey& key) = 0;

  // Every flow of the entry point, any status, by created_at ascending.
  virtual Result<std::vector<FlowDescriptor>, Error> flows_by_entrypoint(
      std::string_view entrypoint) = 0;

  // Every step of the flow by seq ascending, markers, value and running steps included.
  virtual Result<std::vector<KeyedStep>, Error> steps_for_flow(const FlowId& flow_id) = 0;
};

}  // namespace vorn::journal

#endif  // VORN_JOURNAL_JOURNAL_H_
