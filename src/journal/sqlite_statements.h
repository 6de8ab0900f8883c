/*
 * Holds the SQLite text of every journal statement as compile-time string constants and gathers
 * them into kDialect. Each operation is a single statement, and its own WHERE conditions check
 * status, lease holder and expiry inside the database. The row count or the rows it returns
 * therefore tell whether it took effect. Times are never read inside SQLite; the journal binds the
 * current time as a parameter. The statement cache keys on the address of the text, so the storage
 * of each constant is what identifies its prepared statement.
 */
#ifndef VORN_JOURNAL_SQLITE_STATEMENTS_H_
#define VORN_JOURNAL_SQLITE_STATEMENTS_H_

#include <string_view>

#include "journal/sql_dialect.h"

namespace vorn::journal::sqlite_sql {

// The statements of the SQLite journal, one per operation, with numbered parameters
// (?1, ?2, ...), and those the `vorn` tool reads a journal with. Kept apart so that
// whatever must see the same text (the journal, its benchmark floor, the test that
// inspects their compiled programs) shares it. "now" is the journal's clock, bound.

#define VORN_FLOW_COLS                                                                           \
  "flow_id, entrypoint, args_hash, code_hash, status, lease_holder, lease_expires, created_at, " \
  "updated_at"

// ?1 is a table name; getting a row back means the table exists.
inline constexpr std::string_view kTableExistsSql =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1";
// Entries that expire exactly at now are purged too, which matches kGetCacheSql treating them as
// already expired.
inline constexpr std::string_view kPurgeCacheSql = "DELETE FROM cache WHERE expires_at <= ?1";
// ?5 sets both created_at and updated_at; beginning the same id a second time changes no row, so a
// change count of 0 shows that the flow already existed.
inline constexpr std::string_view kBeginFlowSql =
    "INSERT INTO flows (flow_id, entrypoint, args_hash, code_hash, status, lease_holder, "
    "lease_expires, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'running', NULL, NULL, ?5, "
    "?5) ON CONFLICT(flow_id) DO NOTHING";
// The step upsert (replacing everything but started_at), applied only while the flow's
// row names ?11 as its lease holder and is running.
inline constexpr std::string_view kRecordStepSql =
    "INSERT INTO steps (flow_id, seq, step_key, kind, attempt, outcome, payload, error_class, "
    "started_at, ended_at) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10 WHERE EXISTS (SELECT 1 "
    "FROM flows WHERE flow_id = ?1 AND lease_holder = ?11 AND status = 'running') ON "
    "CONFLICT(flow_id, seq) DO UPDATE SET step_key = excluded.step_key, kind = excluded.kind, "
    "attempt = excluded.attempt, outcome = excluded.outcome, payload = excluded.payload, "
    "error_class = excluded.error_class, ended_at = excluded.ended_at";
// The terminal record of a step left running under the same key, while the flow's row
// names ?10 as its lease holder, whatever its status.
inline constexpr std::string_view kFinishStepSql =
    "UPDATE steps SET kind = ?4, attempt = ?5, outcome = ?6, payload = ?7, error_class = ?8, "
    "ended_at = ?9 WHERE flow_id = ?1 AND seq = ?2 AND step_key = ?3 AND outcome = 'running' "
    "AND EXISTS (SELECT 1 FROM flows WHERE flow_id = ?1 AND lease_holder = ?10)";
// Reads one step by its sequence number; there is no row if that seq was never recorded.
inline constexpr std::string_view kStepAtSql =
    "SELECT step_key, kind, attempt, outcome, payload, error_class, started_at, ended_at FROM "
    "steps WHERE flow_id = ?1 AND seq = ?2";
// Keyset paging: ?2 is the last seq already seen and ?3 the page size, so ?2 = 5 and ?3 = 10
// return seq 6 onward, at most ten rows.
inline constexpr std::string_view kStepsAfterSql =
    "SELECT seq, step_key, kind, attempt, outcome, payload, error_class, started_at, ended_at "
    "FROM steps WHERE flow_id = ?1 AND seq > ?2 ORDER BY seq LIMIT ?3";
inline constexpr std::string_view kGetFlowSql =
    "SELECT " VORN_FLOW_COLS " FROM flows WHERE flow_id = ?1";
// max over no rows still returns one row, holding NULL, rather than an empty result.
inline constexpr std::string_view kLastSeqSql = "SELECT max(seq) FROM steps WHERE flow_id = ?1";
// Overwrites any status except completed, without checking the lease, and clears the lease.
inline constexpr std::string_view kCompleteFlowSql =
    "UPDATE flows SET status = ?2, updated_at = ?3, lease_holder = NULL, lease_expires = NULL "
    "WHERE flow_id = ?1 AND status != 'completed'";
// The checked form: only the current holder ?4 may finish the flow, and a dead flow is left
// unchanged.
inline constexpr std::string_view kCompleteFlowAsSql =
    "UPDATE flows SET status = ?2, updated_at = ?3, lease_holder = NULL, lease_expires = NULL "
    "WHERE flow_id = ?1 AND status NOT IN ('completed', 'dead') AND lease_holder = ?4";
// Sets the attempt count to 0 and clears the error class on the flow:attempt marker at seq 0, but
// only while the flow is dead.
inline constexpr std::string_view kResetDeadEntriesSql =
    "UPDATE steps SET attempt = 0, error_class = NULL WHERE flow_id = ?1 AND seq = 0 AND step_key "
    "= 'flow:attempt' AND EXISTS (SELECT 1 FROM flows WHERE flow_id = ?1 AND status = 'dead')";
// Moves failed back to running with no holder; kReviveFlowSql moves dead to failed, so a dead flow
// needs both statements before it can run again.
inline constexpr std::string_view kReopenFlowSql =
    "UPDATE flows SET status = 'running', updated_at = ?2, lease_holder = NULL, lease_expires = "
    "NULL WHERE flow_id = ?1 AND status = 'failed'";
inline constexpr std::string_view kReviveFlowSql =
    "UPDATE flows SET status = 'failed', updated_at = ?2, lease_holder = NULL, lease_expires = "
    "NULL WHERE flow_id = ?1 AND status = 'dead'";
// Cancelling: the flow dead (its holder kept, to record the step it has in flight), then
// its "flow:attempt" marker marked with the error class 'cancelled' (a marker written
// when there is none), in one transaction.
inline constexpr std::string_view kBeginTransactionSql = "BEGIN IMMEDIATE";
// lease_expires is cleared, so the dead flow never counts as live in kIncompleteLiveSql or in the
// listing's lease_live.
inline constexpr std::string_view kCancelFlowSql =
    "UPDATE flows SET status = 'dead', lease_expires = NULL, updated_at = ?2 WHERE flow_id = ?1 "
    "AND status != 'completed'";
// Inserts a cancelled marker when seq 0 is empty and the flow is dead; an existing seq 0 row is
// changed only if it is the flow:attempt marker with no error class yet, so an error class already
// recorded is kept.
inline constexpr std::string_view kMarkCancelledSql =
    "INSERT INTO steps (flow_id, seq, step_key, kind, attempt, outcome, payload, error_class, "
    "started_at, ended_at) SELECT ?1, 0, 'flow:attempt', 'marker', 0, 'ok', NULL, 'cancelled', "
    "?2, ?2 WHERE EXISTS (SELECT 1 FROM flows WHERE flow_id = ?1 AND status = 'dead') ON "
    "CONFLICT(flow_id, seq) DO UPDATE SET error_class = 'cancelled' WHERE steps.error_class IS "
    "NULL AND steps.step_key = 'flow:attempt'";
// The page is chosen first (a top-N of the flows alone), then its markers and step counts
// are read by primary key for its rows only.
#define VORN_LISTED_FLOW_COLS                                                              \
  "p.flow_id, p.entrypoint, p.args_hash, p.code_hash, p.status, p.lease_holder, "          \
  "p.lease_expires, p.created_at, p.updated_at, p.lease_live, s.attempt, s.payload, "      \
  "(SELECT count(*) FROM steps d WHERE d.flow_id = p.flow_id AND d.seq > 0 AND d.kind != " \
  "'marker' AND d.outcome != 'running'), s.error_class "
// The LEFT JOIN keeps flows that have no marker, with NULL attempt, payload and error class.
#define VORN_LISTED_FLOW_JOIN \
  " LEFT JOIN steps s ON s.flow_id = p.flow_id AND s.seq = 0 AND s.step_key = 'flow:attempt'"
// ?7 is now. The filters ?1 status, ?2 entrypoint and ?3 are each skipped when NULL; ?3 = 'live'
// keeps flows with live leases, and any other value keeps the rest. ?4 and ?5 are the created_at
// and flow_id of the previous page's last row, and the page continues strictly below them in
// descending order. LIMIT coalesce(?6, -1) means no limit when ?6 is NULL, because SQLite treats a
// negative limit as none.
inline constexpr std::string_view kListFlowsPageSql =
    "SELECT " VORN_LISTED_FLOW_COLS "FROM (SELECT " VORN_FLOW_COLS
    ", CASE WHEN lease_expires IS NOT NULL AND lease_expires >= ?7 THEN 1 ELSE 0 END AS "
    "lease_live FROM flows WHERE (?1 IS NULL OR status = ?1) AND (?2 IS NULL OR entrypoint = "
    "?2) AND (?3 IS NULL OR (?3 = 'live') = (lease_expires IS NOT NULL AND lease_expires >= "
    "?7)) AND (?4 IS NULL OR created_at < ?4 OR (created_at = ?4 AND flow_id < ?5)) ORDER BY "
    "created_at DESC, flow_id DESC LIMIT coalesce(?6, -1)) p" VORN_LISTED_FLOW_JOIN
    " ORDER BY p.created_at DESC, p.flow_id DESC";
// The same columns as a row of a page, for a single flow chosen by id, with ?2 as now.
inline constexpr std::string_view kListedFlowSql =
    "SELECT " VORN_LISTED_FLOW_COLS "FROM (SELECT " VORN_FLOW_COLS
    ", CASE WHEN lease_expires IS NOT NULL AND lease_expires >= ?2 THEN 1 ELSE 0 END AS "
    "lease_live FROM flows WHERE flow_id = ?1) p" VORN_LISTED_FLOW_JOIN;
#undef VORN_LISTED_FLOW_JOIN
#undef VORN_LISTED_FLOW_COLS
// Running flows whose lease is missing or expired strictly before ?1; a lease that ends exactly at
// now still counts as live, as in kIncompleteLiveSql.
inline constexpr std::string_view kIncompleteExpiredSql =
    "SELECT " VORN_FLOW_COLS
    " FROM flows WHERE status = 'running' AND (lease_expires IS NULL OR lease_expires < ?1) "
    "ORDER BY flow_id";
inline constexpr std::string_view kIncompleteLiveSql =
    "SELECT " VORN_FLOW_COLS
    " FROM flows WHERE status = 'running' AND lease_expires IS NOT NULL AND lease_expires >= ?1 "
    "ORDER BY flow_id";
// The lease is taken when it is free, already held by ?2 (a renewal) or expired before ?4; a lease
// another holder still has leaves the row unchanged. For example, with lease_expires 100, another
// holder gets it at ?4 = 101 but not at ?4 = 100.
inline constexpr std::string_view kAcquireLeaseSql =
    "UPDATE flows SET lease_holder = ?2, lease_expires = ?3, updated_at = ?4 WHERE flow_id = ?1 "
    "AND status = 'running' AND (lease_holder IS NULL OR lease_holder = ?2 OR lease_expires IS "
    "NULL OR lease_expires < ?4)";
// Takes the lease only from the named holder ?2, whatever its expiry.
inline constexpr std::string_view kTakeOverLeaseSql =
    "UPDATE flows SET lease_holder = ?3, lease_expires = ?4, updated_at = ?5 WHERE flow_id = ?1 "
    "AND status = 'running' AND lease_holder = ?2";
// ?3 is a JSON array of flow ids expanded by json_each; RETURNING lists the ids actually renewed,
// so an id missing from the result is not running or not held by ?1.
inline constexpr std::string_view kRenewLeasesSql =
    "UPDATE flows SET lease_expires = ?2, updated_at = ?4 WHERE flow_id IN (SELECT value FROM "
    "json_each(?3)) AND status = 'running' AND lease_holder = ?1 RETURNING flow_id";
// An upsert: the new value and expiry replace the old ones.
inline constexpr std::string_view kPutCacheSql =
    "INSERT INTO cache (key, value, expires_at) VALUES (?1, ?2, ?3) ON CONFLICT(key) DO UPDATE "
    "SET value = excluded.value, expires_at = excluded.expires_at";
// Matches only if the entry expires strictly after now, so it is already hidden at its expires_at.
inline constexpr std::string_view kGetCacheSql =
    "SELECT value FROM cache WHERE key = ?1 AND expires_at > ?2";
inline constexpr std::string_view kFlowsByEntrypointSql =
    "SELECT " VORN_FLOW_COLS " FROM flows WHERE entrypoint = ?1 ORDER BY created_at";
inline constexpr std::string_view kStepsForFlowSql =
    "SELECT step_key, kind, attempt, outcome, payload, error_class, started_at, ended_at FROM "
    "steps WHERE flow_id = ?1 ORDER BY seq";

// Queues. A flow is free to claim when its lease is as acquire_lease finds it free.
#define VORN_QUEUE_FREE                                                             \
  "f.status = 'running' AND (f.lease_holder IS NULL OR f.lease_expires IS NULL OR " \
  "f.lease_expires < "
// Queues a running flow for its entrypoint, due at ?2; an existing row is updated only when its
// not_before is NULL, so a due time already set is not moved.
inline constexpr std::string_view kEnqueueFlowSql =
    "INSERT INTO queue (flow_id, entrypoint, enqueued_at, not_before, started_at) SELECT "
    "flow_id, entrypoint, ?2, ?2, NULL FROM flows WHERE flow_id = ?1 AND status = 'running' ON "
    "CONFLICT(flow_id) DO UPDATE SET not_before = excluded.not_before WHERE queue.not_before IS "
    "NULL";
// Running flows of entrypoint ?1 whose lease is live at ?2.
inline constexpr std::string_view kClaimLiveSql =
    "SELECT count(*) FROM flows WHERE status = 'running' AND lease_expires >= ?2 AND entrypoint "
    "= ?1";
// Queue rows of ?1 started within ?2 before now ?3; for example, ?3 = 1000 and ?2 = 60 count
// starts after 940.
inline constexpr std::string_view kClaimStartedSql =
    "SELECT count(*) FROM queue WHERE entrypoint = ?1 AND started_at > ?3 - ?2";
// Due rows (not_before <= now ?3) whose flow is free, earliest due first with flow_id breaking
// ties, at most ?2 of them.
inline constexpr std::string_view kClaimPickSql =
    "SELECT q.flow_id FROM queue q JOIN flows f ON f.flow_id = q.flow_id WHERE q.entrypoint = "
    "?1 AND q.not_before <= ?3 AND " VORN_QUEUE_FREE
    "?3) ORDER BY q.not_before, q.flow_id LIMIT ?2";
// Checks again in the update itself that each flow is free, so a flow leased elsewhere after the
// pick is skipped; RETURNING gives the ids actually claimed.
inline constexpr std::string_view kClaimLeaseSql =
    "UPDATE flows AS f SET lease_holder = ?1, lease_expires = ?2, updated_at = ?4 WHERE "
    "f.flow_id IN (SELECT value FROM json_each(?3)) AND " VORN_QUEUE_FREE "?4) RETURNING flow_id";
// ?1 is the JSON array of claimed ids; the started_at stamped here is what kClaimStartedSql
// counts.
inline constexpr std::string_view kClaimStampSql =
    "UPDATE queue SET started_at = ?2 WHERE flow_id IN (SELECT value FROM json_each(?1))";
// Queues again a flow that holder ?2 still has, due at ?3 and enqueued at ?4; unlike
// kEnqueueFlowSql, an existing row's not_before is always replaced.
inline constexpr std::string_view kReleaseQueueSql =
    "INSERT INTO queue (flow_id, entrypoint, enqueued_at, not_before, started_at) SELECT "
    "flow_id, entrypoint, ?4, ?3, NULL FROM flows WHERE flow_id = ?1 AND lease_holder = ?2 AND "
    "status = 'running' ON CONFLICT(flow_id) DO UPDATE SET not_before = excluded.not_before";
// Frees the lease only for its holder, and only while the flow is running.
inline constexpr std::string_view kReleaseLeaseSql =
    "UPDATE flows SET lease_holder = NULL, lease_expires = NULL, updated_at = ?3 WHERE flow_id = "
    "?1 AND lease_holder = ?2 AND status = 'running'";
// Rows whose not_before is NULL are left out.
inline constexpr std::string_view kQueuedFlowsSql =
    "SELECT flow_id FROM queue WHERE entrypoint = ?1 AND not_before IS NOT NULL ORDER BY flow_id";
#undef VORN_QUEUE_FREE

// Returns one row from vorn_meta, or none when the key is missing.
inline constexpr std::string_view kSchemaVersionSql =
    "SELECT value FROM vorn_meta WHERE key = 'schema_version'";
// An unpaged listing in creation order, with the fields of each flow's flow:attempt marker joined
// in, NULL when there is none.
inline constexpr std::string_view kListFlowsSql =
    "SELECT f.flow_id, f.entrypoint, f.args_hash, f.code_hash, f.status, f.lease_holder, "
    "f.lease_expires, f.created_at, f.updated_at, s.attempt, s.payload, s.error_class FROM "
    "flows f LEFT JOIN steps s ON s.flow_id = f.flow_id AND s.seq = 0 AND s.step_key = "
    "'flow:attempt' WHERE (?1 IS NULL OR f.status = ?1) AND (?2 IS NULL OR f.entrypoint = ?2) "
    "ORDER BY f.created_at, f.flow_id";
// Unlike kStepsForFlowSql, this also returns seq.
inline constexpr std::string_view kListStepsSql =
    "SELECT seq, step_key, kind, attempt, outcome, payload, error_class, started_at, ended_at "
    "FROM steps WHERE flow_id = ?1 ORDER BY seq";

#undef VORN_FLOW_COLS

// now is kBoundClientClock: every time these statements compare against is a parameter the journal
// binds.
inline constexpr SqlDialect kDialect{
    .now = NowSource::kBoundClientClock,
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
    .claim_settings = "",
    .claim_lock = "",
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

}  // namespace vorn::journal::sqlite_sql

#endif  // VORN_JOURNAL_SQLITE_STATEMENTS_H_
