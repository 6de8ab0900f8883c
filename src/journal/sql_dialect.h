#ifndef VORN_JOURNAL_SQL_DIALECT_H_
#define VORN_JOURNAL_SQL_DIALECT_H_

#include <cstdint>
#include <string_view>

namespace vorn::journal {

// Where the statements of a dialect take "now" from.
enum class NowSource : std::uint8_t {
  // The journal's clock, read once before an operation and bound as a parameter.
  kBoundClientClock,
  // The database server's clock, which the statements name themselves.
  kServerExpression,
};

// The statement table of one SQL dialect: the text of every statement the journal and
// its readers run (NUL-terminated, kept alive for the program's life), and where now
// comes from. Each statement's parameters are bound in the order listed beside it;
// "[now]" is a parameter only for a bound client clock, and "now + ttl" is the client's
// now plus the ttl there, the ttl alone where the statement adds the server's now (Now).
// The tables are sqlite_sql::kDialect and pg_sql::kDialect.
struct SqlDialect {
  NowSource now;

  // The operations of Journal.
  std::string_view begin_flow;  // flow_id, entrypoint, args_hash, code_hash, [now]
  // flow_id, seq, step_key, kind, attempt, outcome, payload, error_class, started_at,
  // ended_at, holder (the write is fenced by the lease).
  std::string_view record_step;
  // flow_id, seq, step_key, kind, attempt, outcome, payload, error_class, ended_at, holder.
  std::string_view finish_step;
  std::string_view step_at;           // flow_id, seq
  std::string_view steps_after;       // flow_id, seq, limit
  std::string_view get_flow;          // flow_id
  std::string_view last_seq;          // flow_id
  std::string_view complete_flow;     // flow_id, status, [now]
  std::string_view complete_flow_as;  // flow_id, status, [now], holder
  // flow_id: the "flow:attempt" marker's attempt back to 0 while the flow is dead.
  std::string_view reset_dead_entries;
  std::string_view reopen_flow;  // flow_id, [now]: failed -> running, lease cleared
  std::string_view revive_flow;  // flow_id, [now]: dead -> failed, lease cleared
  // Journal::cancel_flow, in one transaction (a script; COMMIT and ROLLBACK end it):
  std::string_view begin_transaction;
  std::string_view cancel_flow;     // flow_id, [now]: any but completed -> dead, holder kept
  std::string_view mark_cancelled;  // flow_id, [now]: the dead flow's marker, once
  // status, entrypoint, "live" or "expired" (the lease), before created_at, before
  // flow_id, limit, [now] (NULL does not filter or limit); a row per flow: its columns,
  // lease live (1 or 0), the seq-0 marker's attempt and payload (NULL without one), the
  // steps done, the marker's error class; created_at then flow_id descending.
  std::string_view list_flows_page;
  std::string_view listed_flow;         // flow_id, [now]; the columns of list_flows_page
  std::string_view incomplete_expired;  // [now]
  std::string_view incomplete_live;     // [now]
  std::string_view acquire_lease;       // flow_id, holder, now + ttl, [now]
  // flow_id, expected holder, new holder, now + ttl, [now]
  std::string_view take_over_lease;
  // holder, now + ttl, the flow ids as a JSON array of strings, [now]; a row per flow
  // renewed, its flow_id.
  std::string_view renew_leases;
  std::string_view put_cache;            // key, value, now + ttl
  std::string_view get_cache;            // key, [now]
  std::string_view flows_by_entrypoint;  // entrypoint
  std::string_view steps_for_flow;       // flow_id

  // Queues. enqueue_flow: flow_id, [now]. Journal::claim_queued runs in one transaction:
  // claim_lock (entrypoint; empty where the transaction itself excludes other claimers),
  // when a bound is counted; claim_live (entrypoint, [now]) and claim_started (entrypoint,
  // period, [now]), a count each; claim_pick (entrypoint, limit, [now]), the ready flow
  // ids oldest first; claim_lease (holder, now + ttl, the ids as a JSON array of strings,
  // [now]), a row per flow leased; claim_stamp (the ids, [now]). Journal::release_until:
  // release_queue (flow_id, holder, now + delay, [now]) then release_lease (flow_id,
  // holder, [now]), in one transaction.
  std::string_view enqueue_flow;
  // Run (a script) first in the claim's transaction: settings for its statements, or empty.
  std::string_view claim_settings;
  std::string_view claim_lock;
  std::string_view claim_live;
  std::string_view claim_started;
  std::string_view claim_pick;
  std::string_view claim_lease;
  std::string_view claim_stamp;
  std::string_view release_queue;
  std::string_view release_lease;
  std::string_view queued_flows;  // entrypoint; a row per flow id

  // Upkeep at open.
  std::string_view purge_cache;  // [now]

  // Reads of an existing journal (the `vorn` tool's).
  std::string_view table_exists;    // name; one row when a table of that name exists
  std::string_view schema_version;  // vorn_meta's 'schema_version', if any
  // The flows with the attempt, payload and error class of their "flow:attempt" marker,
  // by created_at then flow_id: status or NULL, entrypoint or NULL (NULL does not filter).
  std::string_view list_flows;
  std::string_view list_steps;  // flow_id; seq, then the step with its key, by seq
};

}  // namespace vorn::journal

#endif  // VORN_JOURNAL_SQL_DIALECT_H_
