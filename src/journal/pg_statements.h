/*
 * Holds the PostgreSQL journal's SQL text as compile-time string constants, built from a few
 * macros by adjacent-literal concatenation, and gathers them into kDialect, the SqlDialect table
 * of statements. Statements that stamp times read the server clock rather than binding a client
 * time, which kDialect records as NowSource::kServerExpression. Lease-guarded writes compare
 * lease_holder with a bound holder name. The claim statements use SET LOCAL and a
 * transaction-scoped advisory lock, which only take effect inside a transaction. Every helper
 * macro is #undef'd after its last user, so none reaches files that include this one.
 */
#ifndef VORN_JOURNAL_PG_STATEMENTS_H_
#define VORN_JOURNAL_PG_STATEMENTS_H_

#include "journal/sql_dialect.h"

namespace vorn::journal::pg_sql {

// The statements of the PostgreSQL journal, one per operation, sent as they are with
// numbered parameters ($1, $2, ...) bound in the journal's types, and those the `vorn`
// tool reads a journal with. Kept apart so that whatever needs the same bytes on the wire
// (the journal, its benchmark) shares them.

// The server's wall clock in whole milliseconds since the epoch. Statements that need
// one consistent "now" evaluate it once, in a leading WITH clause.
#define VORN_PG_NOW "(EXTRACT(EPOCH FROM clock_timestamp()) * 1000)::BIGINT"
// Each statement that starts with this clause joins t, so all its uses of t.now_ms see one clock
// reading. clock_timestamp() changes even within a statement, so repeated VORN_PG_NOW would not.
#define VORN_PG_WITH_NOW "WITH t AS (SELECT " VORN_PG_NOW " AS now_ms) "
// The column order of a flow row in kGetFlowSql, kIncompleteExpiredSql, kIncompleteLiveSql and
// kFlowsByEntrypointSql. Reordering it shifts the column index of every field in all four.
#define VORN_PG_FLOW_COLS                                                                        \
  "flow_id, entrypoint, args_hash, code_hash, status, lease_holder, lease_expires, created_at, " \
  "updated_at"

// Session-scoped advisory lock keyed by the bigint $1. It blocks until granted and stays held
// across commits until kUnlockSql runs with the same key on the same connection.
inline constexpr char kLockSql[] = "SELECT pg_advisory_lock($1)";
// Returns false rather than failing when this session does not hold the lock. Session locks stack,
// so each acquisition needs its own unlock.
inline constexpr char kUnlockSql[] = "SELECT pg_advisory_unlock($1)";
// Deletes entries whose expiry is at or before now, the complement of kGetCacheSql's expires_at >
// now.
inline constexpr char kPurgeCacheSql[] = "DELETE FROM cache WHERE expires_at <= " VORN_PG_NOW;
// Inserts the flow as running with no lease. A second begin for the same flow_id changes nothing
// and reports zero changed rows rather than an error.
inline constexpr char kBeginFlowSql[] = VORN_PG_WITH_NOW
    "INSERT INTO flows (flow_id, entrypoint, args_hash, code_hash, status, lease_holder, "
    "lease_expires, created_at, updated_at) SELECT $1, $2, $3, $4, 'running', NULL, NULL, "
    "t.now_ms, t.now_ms FROM t ON CONFLICT (flow_id) DO NOTHING";
// The step upsert (replacing everything but started_at), applied only while the flow's
// row names $11 as its lease holder and is running. The row is locked (FOR SHARE) so that
// a concurrent takeover or cancellation is ordered before or after it.
inline constexpr char kRecordStepSql[] =
    "INSERT INTO steps (flow_id, seq, step_key, kind, attempt, outcome, payload, error_class, "
    "started_at, ended_at) SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9, $10 WHERE EXISTS (SELECT 1 "
    "FROM flows WHERE flow_id = $1 AND lease_holder = $11 AND status = 'running' FOR SHARE) ON "
    "CONFLICT (flow_id, seq) DO UPDATE SET step_key = excluded.step_key, kind = "
    "excluded.kind, attempt = excluded.attempt, outcome = excluded.outcome, payload = "
    "excluded.payload, error_class = excluded.error_class, ended_at = excluded.ended_at";
// The terminal record of a step left running under the same key, while the flow's row
// names $10 as its lease holder, whatever its status.
inline constexpr char kFinishStepSql[] =
    "UPDATE steps SET kind = $4, attempt = $5, outcome = $6, payload = $7, error_class = $8, "
    "ended_at = $9 WHERE flow_id = $1 AND seq = $2 AND step_key = $3 AND outcome = 'running' "
    "AND EXISTS (SELECT 1 FROM flows WHERE flow_id = $1 AND lease_holder = $10 FOR SHARE)";
// Returns at most one row, since (flow_id, seq) is the conflict key of the step upserts. Returns
// no row when that step was never recorded.
inline constexpr char kStepAtSql[] =
    "SELECT step_key, kind, attempt, outcome, payload, error_class, started_at, ended_at FROM "
    "steps WHERE flow_id = $1 AND seq = $2";
// Returns a page of steps after cursor $2, in seq order. Passing the last seq of one page as $2 of
// the next walks the flow: with $2 = 0 and $3 = 50, it returns up to seq 1 to 50, and the next
// call passes 50.
inline constexpr char kStepsAfterSql[] =
    "SELECT seq, step_key, kind, attempt, outcome, payload, error_class, started_at, ended_at "
    "FROM steps WHERE flow_id = $1 AND seq > $2 ORDER BY seq LIMIT $3";
// Returns no row when the flow does not exist.
inline constexpr char kGetFlowSql[] = "SELECT " VORN_PG_FLOW_COLS " FROM flows WHERE flow_id = $1";
// Always returns one row: max over no steps is NULL, so a flow without steps reads as a NULL seq,
// not as no row.
inline constexpr char kLastSeqSql[] = "SELECT max(seq) FROM steps WHERE flow_id = $1";
// Sets the final status $2 and drops the lease, whoever holds it. A completed flow is never
// changed, so completing it again reports zero rows.
inline constexpr char kCompleteFlowSql[] = VORN_PG_WITH_NOW
    "UPDATE flows SET status = $2, updated_at = t.now_ms, lease_holder = NULL, lease_expires = "
    "NULL FROM t WHERE flow_id = $1 AND status != 'completed'";
// Works like kCompleteFlowSql but only for lease holder $3, and it also leaves dead flows alone. A
// holder finishing after a cancellation therefore changes nothing and gets zero rows.
inline constexpr char kCompleteFlowAsSql[] = VORN_PG_WITH_NOW
    "UPDATE flows SET status = $2, updated_at = t.now_ms, lease_holder = NULL, lease_expires = "
    "NULL FROM t WHERE flow_id = $1 AND status NOT IN ('completed', 'dead') AND lease_holder = "
    "$3";
// Clears the attempt count and error class of the flow's seq-0 flow:attempt marker, but only while
// the flow is dead. It must run before kReviveFlowSql, which moves the flow out of dead; after
// that it matches nothing.
inline constexpr char kResetDeadEntriesSql[] =
    "UPDATE steps SET attempt = 0, error_class = NULL WHERE flow_id = $1 AND seq = 0 AND step_key "
    "= 'flow:attempt' AND EXISTS (SELECT 1 FROM flows WHERE flow_id = $1 AND status = 'dead')";
// Moves only a failed flow back to running with no lease, which lets kAcquireLeaseSql take it
// through its lease_holder IS NULL test.
inline constexpr char kReopenFlowSql[] = VORN_PG_WITH_NOW
    "UPDATE flows SET status = 'running', updated_at = t.now_ms, lease_holder = NULL, "
    "lease_expires = NULL FROM t WHERE flow_id = $1 AND status = 'failed'";
// Moves a dead flow to failed, not straight to running; reaching running takes kReopenFlowSql
// afterwards.
inline constexpr char kReviveFlowSql[] = VORN_PG_WITH_NOW
    "UPDATE flows SET status = 'failed', updated_at = t.now_ms, lease_holder = NULL, "
    "lease_expires = NULL FROM t WHERE flow_id = $1 AND status = 'dead'";
// As the SQLite statements. The status update locks the flow's row first, so that a step
// write of its holder (which locks it FOR SHARE) is ordered before or after the whole.
inline constexpr char kBeginTransactionSql[] = "BEGIN";
// Sets dead and clears the expiry but keeps lease_holder. The holder's later kRecordStepSql fails
// on status, and kCompleteFlowAsSql excludes dead. kFinishStepSql checks only the holder, so a
// step the holder left open can still be closed.
inline constexpr char kCancelFlowSql[] = VORN_PG_WITH_NOW
    "UPDATE flows SET status = 'dead', lease_expires = NULL, updated_at = t.now_ms FROM t WHERE "
    "flow_id = $1 AND status != 'completed'";
// Writes the seq-0 flow:attempt marker tagged 'cancelled', or tags an existing one, only once the
// flow is dead, so it runs after kCancelFlowSql. An existing marker keeps its attempt and payload
// and is tagged only while its error class is NULL. A seq-0 row with another key is left
// untouched.
inline constexpr char kMarkCancelledSql[] = VORN_PG_WITH_NOW
    "INSERT INTO steps (flow_id, seq, step_key, kind, attempt, outcome, payload, error_class, "
    "started_at, ended_at) SELECT $1, 0, 'flow:attempt', 'marker', 0, 'ok', NULL, 'cancelled', "
    "t.now_ms, t.now_ms FROM t WHERE EXISTS (SELECT 1 FROM flows WHERE flow_id = $1 AND status = "
    "'dead') ON CONFLICT (flow_id, seq) DO UPDATE SET error_class = 'cancelled' WHERE "
    "steps.error_class IS NULL AND steps.step_key = 'flow:attempt'";
// As the SQLite statements: the page first, then its markers and step counts.
#define VORN_PG_LISTED_FLOW_COLS                                                           \
  "p.flow_id, p.entrypoint, p.args_hash, p.code_hash, p.status, p.lease_holder, "          \
  "p.lease_expires, p.created_at, p.updated_at, p.lease_live, s.attempt, s.payload, "      \
  "(SELECT count(*) FROM steps d WHERE d.flow_id = p.flow_id AND d.seq > 0 AND d.kind != " \
  "'marker' AND d.outcome != 'running'), s.error_class "
// Joins each listed flow to its seq-0 flow:attempt marker. Because it is a LEFT JOIN, a flow
// without a marker still lists, with NULL attempt, payload and error class.
#define VORN_PG_LISTED_FLOW_JOIN \
  " LEFT JOIN steps s ON s.flow_id = p.flow_id AND s.seq = 0 AND s.step_key = 'flow:attempt'"
// A lease is live when its expiry is set and not yet passed. An expiry equal to now counts as
// live, matching kIncompleteLiveSql's >= and kIncompleteExpiredSql's <.
#define VORN_PG_LEASE_LIVE "(f.lease_expires IS NOT NULL AND f.lease_expires >= t.now_ms)"
// Keyset paging, newest first. The filters are skipped when NULL: $1 is the status, $2 the entry
// point, and $3 the lease state ('live' selects live leases, any other text selects the rest). $4
// and $5 are the created_at and flow_id of the previous page's last row: after (1000, 'b'), it
// takes created_at < 1000, or 1000 with flow_id < 'b'. The inner LIMIT $6 keeps the join and step
// counts to one page, and the outer ORDER BY restores the order.
inline constexpr char kListFlowsPageSql[] = VORN_PG_WITH_NOW
    "SELECT " VORN_PG_LISTED_FLOW_COLS
    "FROM (SELECT f.flow_id, f.entrypoint, f.args_hash, f.code_hash, f.status, f.lease_holder, "
    "f.lease_expires, f.created_at, f.updated_at, CASE WHEN " VORN_PG_LEASE_LIVE
    " THEN 1 ELSE 0 END::bigint AS lease_live FROM flows f, t WHERE ($1::text IS NULL OR f.status "
    "= $1) "
    "AND ($2::text IS NULL OR f.entrypoint = $2) AND ($3::text IS NULL OR ($3 = 'live') "
    "= " VORN_PG_LEASE_LIVE
    ") AND ($4::bigint IS NULL OR f.created_at < $4 OR (f.created_at = $4 "
    "AND f.flow_id < $5)) ORDER BY f.created_at DESC, f.flow_id DESC LIMIT $6) "
    "p" VORN_PG_LISTED_FLOW_JOIN " ORDER BY p.created_at DESC, p.flow_id DESC";
// Returns the same columns for one flow, or no row when it does not exist. The count column counts
// steps past seq 0 that are neither markers nor still running.
inline constexpr char kListedFlowSql[] = VORN_PG_WITH_NOW
    "SELECT " VORN_PG_LISTED_FLOW_COLS
    "FROM (SELECT f.flow_id, f.entrypoint, f.args_hash, f.code_hash, f.status, f.lease_holder, "
    "f.lease_expires, f.created_at, f.updated_at, CASE WHEN " VORN_PG_LEASE_LIVE
    " THEN 1 ELSE 0 END::bigint AS lease_live FROM flows f, t WHERE f.flow_id = $1) "
    "p" VORN_PG_LISTED_FLOW_JOIN;
#undef VORN_PG_LEASE_LIVE
#undef VORN_PG_LISTED_FLOW_JOIN
#undef VORN_PG_LISTED_FLOW_COLS
// Selects running flows whose lease is missing or past its expiry, all of which pass
// kAcquireLeaseSql's conditions. Ordering by flow_id gives a stable result.
inline constexpr char kIncompleteExpiredSql[] =
    "SELECT " VORN_PG_FLOW_COLS
    " FROM flows WHERE status = 'running' AND (lease_expires IS NULL OR lease_expires "
    "< " VORN_PG_NOW ") ORDER BY flow_id";
// Selects running flows with a live lease. It splits running flows with kIncompleteExpiredSql at
// the same boundary: >= here, < there.
inline constexpr char kIncompleteLiveSql[] =
    "SELECT " VORN_PG_FLOW_COLS
    " FROM flows WHERE status = 'running' AND lease_expires IS NOT NULL AND lease_expires "
    ">= " VORN_PG_NOW " ORDER BY flow_id";
// Takes or extends a running flow's lease for $3 ms from now. This is allowed when there is no
// holder, when $2 already holds it, or when the expiry is missing or past; a live lease of another
// holder gives zero rows. With now 10000 and $3 = 30000, lease_expires becomes 40000.
inline constexpr char kAcquireLeaseSql[] = VORN_PG_WITH_NOW
    "UPDATE flows SET lease_holder = $2, lease_expires = t.now_ms + $3, updated_at = t.now_ms "
    "FROM t WHERE flow_id = $1 AND status = 'running' AND (lease_holder IS NULL OR lease_holder = "
    "$2 OR lease_expires IS NULL OR lease_expires < t.now_ms)";
// Moves the lease from $2 to $3 regardless of expiry, only while $2 still holds it. Of two racing
// takeovers from $2, the second finds holder $3 and changes nothing.
inline constexpr char kTakeOverLeaseSql[] = VORN_PG_WITH_NOW
    "UPDATE flows SET lease_holder = $3, lease_expires = t.now_ms + $4, updated_at = t.now_ms "
    "FROM t WHERE flow_id = $1 AND status = 'running' AND lease_holder = $2";
// Extends, by $2 ms from now, the leases $1 holds among the flow ids in the JSON array $3 (such as
// '["a","b"]'), and returns the ids renewed. Ids absent from the result are no longer running or
// no longer held by $1.
inline constexpr char kRenewLeasesSql[] = VORN_PG_WITH_NOW
    "UPDATE flows SET lease_expires = t.now_ms + $2, updated_at = t.now_ms FROM t WHERE flow_id "
    "IN (SELECT jsonb_array_elements_text($3::jsonb)) AND status = 'running' AND lease_holder = "
    "$1 RETURNING flow_id";
// Stores $2 under key $1 for $3 ms from now, replacing the value and expiry of an existing key,
// even an expired one.
inline constexpr char kPutCacheSql[] = VORN_PG_WITH_NOW
    "INSERT INTO cache (key, value, expires_at) SELECT $1, $2, t.now_ms + $3 FROM t ON CONFLICT "
    "(key) DO UPDATE SET value = excluded.value, expires_at = excluded.expires_at";
// Returns only unexpired entries: an entry expiring exactly now is already absent here.
inline constexpr char kGetCacheSql[] =
    "SELECT value FROM cache WHERE key = $1 AND expires_at > " VORN_PG_NOW;
// Returns every flow of entry point $1, oldest first; flows with equal created_at come in no set
// order.
inline constexpr char kFlowsByEntrypointSql[] =
    "SELECT " VORN_PG_FLOW_COLS " FROM flows WHERE entrypoint = $1 ORDER BY created_at";
// Returns the steps in seq order, including any seq-0 marker, without the seq column that
// kListStepsSql adds.
inline constexpr char kStepsForFlowSql[] =
    "SELECT step_key, kind, attempt, outcome, payload, error_class, started_at, ended_at FROM "
    "steps WHERE flow_id = $1 ORDER BY seq";

// One row when the relation named $1 exists (in the session's search path).
inline constexpr char kTableExistsSql[] = "SELECT 1 WHERE to_regclass($1) IS NOT NULL";
// Returns no row when vorn_meta has no schema_version key.
inline constexpr char kSchemaVersionSql[] =
    "SELECT value FROM vorn_meta WHERE key = 'schema_version'";
// Unpaged listing, oldest first with flow_id breaking ties. The status and entry-point filters are
// skipped when $1 or $2 is NULL, and the ::text casts give those parameters a type when they are
// NULL.
inline constexpr char kListFlowsSql[] =
    "SELECT f.flow_id, f.entrypoint, f.args_hash, f.code_hash, f.status, f.lease_holder, "
    "f.lease_expires, f.created_at, f.updated_at, s.attempt, s.payload, s.error_class FROM "
    "flows f LEFT JOIN steps s ON s.flow_id = f.flow_id AND s.seq = 0 AND s.step_key = "
    "'flow:attempt' WHERE ($1::text IS NULL OR f.status = $1) AND ($2::text IS NULL OR "
    "f.entrypoint = $2) ORDER BY f.created_at, f.flow_id";
// Works like kStepsForFlowSql with seq as the first column, which shifts every later column index
// by one.
inline constexpr char kListStepsSql[] =
    "SELECT seq, step_key, kind, attempt, outcome, payload, error_class, started_at, ended_at "
    "FROM steps WHERE flow_id = $1 ORDER BY seq";

// Queues. Racing claimers skip each other's rows (FOR UPDATE SKIP LOCKED); a claim that
// counts a bound first takes the transaction-scoped advisory lock of its entry point.
#define VORN_PG_QUEUE_FREE                                                          \
  "f.status = 'running' AND (f.lease_holder IS NULL OR f.lease_expires IS NULL OR " \
  "f.lease_expires < t.now_ms)"
// Queues a running flow as ready now; a missing or non-running flow inserts nothing. An existing
// queue row is made ready again only when its not_before is NULL, so re-enqueueing a waiting flow
// keeps its current not_before.
inline constexpr char kEnqueueFlowSql[] = VORN_PG_WITH_NOW
    "INSERT INTO queue (flow_id, entrypoint, enqueued_at, not_before, started_at) SELECT "
    "f.flow_id, f.entrypoint, t.now_ms, t.now_ms, NULL FROM flows f, t WHERE f.flow_id = $1 AND "
    "f.status = 'running' ON CONFLICT (flow_id) DO UPDATE SET not_before = excluded.not_before "
    "WHERE queue.not_before IS NULL";
// The ready rows are read in the order of queue_ready, stopping at the limit: never all of
// them sorted, which the planner would choose while the table's statistics still count a
// queue that has since filled up.
inline constexpr char kClaimSettingsSql[] =
    "SET LOCAL enable_sort = off; SET LOCAL enable_bitmapscan = off";
// Transaction-scoped advisory lock keyed by a hash of 'vorn.queue ' and entry point $1. It is
// released at commit or rollback, so claimers of one entry point that take it wait for each
// other's transactions to end.
inline constexpr char kClaimLockSql[] =
    "SELECT pg_advisory_xact_lock(hashtextextended('vorn.queue ' || $1, 0))";
// Counts the flows of entry point $1 that run under a live lease. A NULL expiry fails the >= test
// and is not counted.
inline constexpr char kClaimLiveSql[] = VORN_PG_WITH_NOW
    "SELECT count(*) FROM flows, t WHERE status = 'running' AND lease_expires >= t.now_ms AND "
    "entrypoint = $1";
// Counts queue rows of entry point $1 started within the last $2 ms; a NULL started_at is not
// counted. With now 60000 and $2 = 1000, it counts starts after 59000.
inline constexpr char kClaimStartedSql[] = VORN_PG_WITH_NOW
    "SELECT count(*) FROM queue, t WHERE entrypoint = $1 AND started_at > t.now_ms - $2";
// Picks up to $2 ready rows of entry point $1 whose flow is running and free of a live lease,
// oldest not_before first with flow_id breaking ties. A NULL not_before is never ready. SKIP
// LOCKED makes concurrent claimers pass over rows another transaction has locked instead of
// waiting.
inline constexpr char kClaimPickSql[] = VORN_PG_WITH_NOW
    "SELECT q.flow_id FROM queue q JOIN flows f ON f.flow_id = q.flow_id CROSS JOIN t WHERE "
    "q.entrypoint = $1 AND q.not_before <= t.now_ms AND " VORN_PG_QUEUE_FREE
    " ORDER BY q.entrypoint, q.not_before, q.flow_id LIMIT $2 FOR UPDATE OF q SKIP LOCKED";
// Leases the ids in the JSON array $3 to $1 for $2 ms, rechecking that each is still free, and
// returns those it took. A flow leased or finished since the pick is left out.
inline constexpr char kClaimLeaseSql[] = VORN_PG_WITH_NOW
    "UPDATE flows f SET lease_holder = $1, lease_expires = t.now_ms + $2, updated_at = t.now_ms "
    "FROM t WHERE f.flow_id IN (SELECT jsonb_array_elements_text($3::jsonb)) "
    "AND " VORN_PG_QUEUE_FREE " RETURNING f.flow_id";
// Stamps started_at, which kClaimStartedSql counts, on every id in the JSON array $1, whether or
// not it was leased.
inline constexpr char kClaimStampSql[] = VORN_PG_WITH_NOW
    "UPDATE queue SET started_at = t.now_ms FROM t WHERE flow_id IN (SELECT "
    "jsonb_array_elements_text($1::jsonb))";
// Requeues a flow that holder $2 still holds while it runs, ready $3 ms from now. On conflict it
// overwrites not_before unconditionally, unlike kEnqueueFlowSql, and keeps started_at. It checks
// the holder, so it must run before kReleaseLeaseSql clears it.
inline constexpr char kReleaseQueueSql[] = VORN_PG_WITH_NOW
    "INSERT INTO queue (flow_id, entrypoint, enqueued_at, not_before, started_at) SELECT "
    "f.flow_id, f.entrypoint, t.now_ms, t.now_ms + $3, NULL FROM flows f, t WHERE f.flow_id = $1 "
    "AND f.lease_holder = $2 AND f.status = 'running' ON CONFLICT (flow_id) DO UPDATE SET "
    "not_before = excluded.not_before";
// Drops $2's lease on a running flow so any acquirer may take it; gives zero rows when $2 no
// longer holds it.
inline constexpr char kReleaseLeaseSql[] = VORN_PG_WITH_NOW
    "UPDATE flows SET lease_holder = NULL, lease_expires = NULL, updated_at = t.now_ms FROM t "
    "WHERE flow_id = $1 AND lease_holder = $2 AND status = 'running'";
// Returns the flow ids of entry point $1 whose queue row has a not_before, ready or not.
inline constexpr char kQueuedFlowsSql[] =
    "SELECT flow_id FROM queue WHERE entrypoint = $1 AND not_before IS NOT NULL ORDER BY flow_id";
#undef VORN_PG_QUEUE_FREE

// Wires each statement into the SqlDialect field of the same name. C++ designated initializers
// must follow SqlDialect's member order.
inline constexpr SqlDialect kDialect{
    .now = NowSource::kServerExpression,
    .begin_flow = kBeginFlowSql,
    .record_step = kRecordStepSql,
    .finish_step = kFinishStepSql,
    .step_at = kStepAtSql,
    .steps_after = kStepsAfterSql,
    .get_flow = kGetFlowSql,
    .last_seq = kLastSeqSql,
    .complete_flow = kCompleteFlowSql,
    .complete_flow_as = kCompleteFlowAsSql,
    .reset_dead_entries = kResetDeadEntriesSql,
    .reopen_flow = kReopenFlowSql,
    .revive_flow = kReviveFlowSql,
    .begin_transaction = kBeginTransactionSql,
    .cancel_flow = kCancelFlowSql,
    .mark_cancelled = kMarkCancelledSql,
    .list_flows_page = kListFlowsPageSql,
    .listed_flow = kListedFlowSql,
    .incomplete_expired = kIncompleteExpiredSql,
    .incomplete_live = kIncompleteLiveSql,
    .acquire_lease = kAcquireLeaseSql,
    .take_over_lease = kTakeOverLeaseSql,
    .renew_leases = kRenewLeasesSql,
    .put_cache = kPutCacheSql,
    .get_cache = kGetCacheSql,
    .flows_by_entrypoint = kFlowsByEntrypointSql,
    .steps_for_flow = kStepsForFlowSql,
    .enqueue_flow = kEnqueueFlowSql,
    .claim_settings = kClaimSettingsSql,
    .claim_lock = kClaimLockSql,
    .claim_live = kClaimLiveSql,
    .claim_started = kClaimStartedSql,
    .claim_pick = kClaimPickSql,
    .claim_lease = kClaimLeaseSql,
    .claim_stamp = kClaimStampSql,
    .release_queue = kReleaseQueueSql,
    .release_lease = kReleaseLeaseSql,
    .queued_flows = kQueuedFlowsSql,
    .purge_cache = kPurgeCacheSql,
    .table_exists = kTableExistsSql,
    .schema_version = kSchemaVersionSql,
    .list_flows = kListFlowsSql,
    .list_steps = kListStepsSql,
};

#undef VORN_PG_FLOW_COLS
#undef VORN_PG_WITH_NOW
#undef VORN_PG_NOW

}  // namespace vorn::journal::pg_sql

#endif  // VORN_JOURNAL_PG_STATEMENTS_H_
