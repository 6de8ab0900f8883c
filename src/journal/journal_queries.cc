/*
 * Runs each journal operation as an SQL statement taken from dialect_ on session_. Each method
 * binds its parameters into an SqlQuery in the order the dialect's statement expects, runs it, and
 * turns either the affected-row count or the rows read into its result. Conditional writes report
 * success through changed_one. cancel_flow, claim_queued and release_until run several statements
 * between the dialect's begin_transaction text and COMMIT or ROLLBACK. They commit only when the
 * result shows something changed, so the other outcomes write nothing. Every timestamp comes from
 * the caller's Now.
 */
#include "journal/journal_queries.h"

#include <algorithm>
#include <string>
#include <utility>

#include "api/json.h"
#include "api/saturating.h"
#include "journal/row_readers.h"
#include "journal/schema.h"

namespace vorn::journal {
namespace {

// Keeps only the error and drops the affected-row count.
Status<Error> done(Result<std::uint64_t, Error> ran) {
  if (!ran.ok()) return std::move(ran).error();
  return {};
}

// True only when exactly one row changed. Zero rows (the statement's condition not met, or no such
// row) reads as false, and so would a count above one.
Result<bool, Error> changed_one(Result<std::uint64_t, Error> ran) {
  if (!ran.ok()) return std::move(ran).error();
  return *ran == 1;
}

}  // namespace

Status<Error> JournalQueries::begin_flow(const NewFlow& flow, const Now& now) {
  SqlQuery q(session_, dialect_.begin_flow);
  // Five values in the order the begin_flow statement's placeholders expect; now is bound last.
  q.text(flow.flow_id).text(flow.entrypoint).text(flow.args_hash).text(flow.code_hash).now(now);
  return done(q.run());
}

Result<bool, Error> JournalQueries::record_step(const ProcessId& holder, const FlowId& flow_id,
                                                std::int64_t seq, const StepKey& step_key,
                                                const StepOutcome& outcome) {
  SqlQuery q(session_, dialect_.record_step);
  // Unlike finish_step, this binds started_at, and the holder goes last so the statement can
  // compare it with the flow's lease holder.
  q.text(flow_id)
      .int64(seq)
      .text(step_key)
      .text(step_kind_text(outcome.kind))
      .int64(std::int64_t{outcome.attempt})
      .text(step_status_text(outcome.status))
      .bytes(outcome.payload)
      .text(outcome.error_class ? std::optional(error_class_text(*outcome.error_class))
                                : std::nullopt)
      .int64(outcome.started_at)
      .int64(outcome.ended_at)
      .text(holder);
  return changed_one(q.run());
}

Result<bool, Error> JournalQueries::finish_step(const ProcessId& holder, const FlowId& flow_id,
                                                std::int64_t seq, const StepKey& step_key,
                                                const StepOutcome& outcome) {
  // No started_at is bound here, so the replaced row keeps the start time of its running record.
  SqlQuery q(session_, dialect_.finish_step);
  q.text(flow_id)
      .int64(seq)
      .text(step_key)
      .text(step_kind_text(outcome.kind))
      .int64(std::int64_t{outcome.attempt})
      .text(step_status_text(outcome.status))
      .bytes(outcome.payload)
      .text(outcome.error_class ? std::optional(error_class_text(*outcome.error_class))
                                : std::nullopt)
      .int64(outcome.ended_at)
      .text(holder);
  return changed_one(q.run());
}

Result<std::optional<KeyedStepRow>, Error> JournalQueries::step_at(const FlowId& flow_id,
                                                                   std::int64_t seq) {
  SqlQuery q(session_, dialect_.step_at);
  q.text(flow_id).int64(seq);
  return q.first<KeyedStepRow>(read_keyed_step_row);
}

Result<std::vector<SeqStepRow>, Error> JournalQueries::steps_after(const FlowId& flow_id,
                                                                   std::int64_t after_seq,
                                                                   std::uint32_t limit) {
  SqlQuery q(session_, dialect_.steps_after);
  // The unsigned limit is widened to int64 for binding; the after_seq bound is exclusive.
  q.text(flow_id).int64(after_seq).int64(std::int64_t{limit});
  return q.all<SeqStepRow>(read_seq_step_row);
}

Result<std::optional<FlowRowData>, Error> JournalQueries::get_flow(const FlowId& flow_id) {
  SqlQuery q(session_, dialect_.get_flow);
  q.text(flow_id);
  return q.first<FlowRowData>(read_flow_row);
}

Result<std::optional<std::int64_t>, Error> JournalQueries::last_seq(const FlowId& flow_id) {
  SqlQuery q(session_, dialect_.last_seq);
  q.text(flow_id);
  // max() over no rows is one row holding NULL.
  auto max = q.first<std::optional<std::int64_t>>(
      [](SqlSession& row) -> Result<std::optional<std::int64_t>, Error> {
        std::optional<std::int64_t> value = row.optional_int64(0);
        if (auto s = row.read_status(); !s.ok()) return s.error();
        return value;
      });
  if (!max.ok()) return std::move(max).error();
  return max->value_or(std::nullopt);
}

Result<bool, Error> JournalQueries::complete_flow(const ProcessId* holder, const FlowId& flow_id,
                                                  FlowStatus status, const Now& now) {
  // A non-null holder selects the fenced statement, which takes the holder as an extra, last
  // parameter. Both variants report through changed_one.
  SqlQuery q(session_, holder ? dialect_.complete_flow_as : dialect_.complete_flow);
  q.text(flow_id).text(flow_status_text(status)).now(now);
  if (holder) q.text(*holder);
  return changed_one(q.run());
}

Result<bool, Error> JournalQueries::reopen_flow(const FlowId& flow_id, const Now& now) {
  SqlQuery q(session_, dialect_.reopen_flow);
  q.text(flow_id).now(now);
  return changed_one(q.run());
}

Result<bool, Error> JournalQueries::revive_flow(const FlowId& flow_id, const Now& now) {
  {
    // The marker reset has to run before the status change: once the flow is failed it is no
    // longer dead, and the reset would not apply on a second try.
    SqlQuery q(session_, dialect_.reset_dead_entries);
    q.text(flow_id);
    // A failed reset returns before the status is touched, so the flow stays dead.
    if (auto reset = done(q.run()); !reset.ok()) return std::move(reset).error();
  }
  SqlQuery q(session_, dialect_.revive_flow);
  q.text(flow_id).now(now);
  return changed_one(q.run());
}

Result<CancelResult, Error> JournalQueries::cancel_flow(const FlowId& flow_id, const Now& now) {
  // The row update and the marker write share one transaction, so they commit or roll back
  // together.
  if (auto begun = session_.run_script(dialect_.begin_transaction.data()); !begun.ok()) {
    return std::move(begun).error();
  }
  auto in_transaction = [&]() -> Result<CancelResult, Error> {
    {
      SqlQuery q(session_, dialect_.cancel_flow);
      q.text(flow_id).now(now);
      auto dead = q.run();
      if (!dead.ok()) return std::move(dead).error();
      // Zero rows updated means the row was not cancellable. Any row found by the follow-up read
      // is reported as completed; no row means missing.
      if (*dead == 0) {
        // Completed, or missing: nothing was changed.
        SqlQuery get(session_, dialect_.get_flow);
        get.text(flow_id);
        auto row = get.first<FlowRowData>(read_flow_row);
        if (!row.ok()) return std::move(row).error();
        // This read runs inside the transaction, which is then rolled back, because only
        // kCancelled commits.
        return *row ? CancelResult::kCompleted : CancelResult::kMissing;
      }
    }
    SqlQuery q(session_, dialect_.mark_cancelled);
    q.text(flow_id).now(now);
    auto marked = q.run();
    if (!marked.ok()) return std::move(marked).error();
    // A zero count means the marker already carried the mark. The row update made above is then
    // rolled back together with it.
    return *marked == 1 ? CancelResult::kCancelled : CancelResult::kAlreadyCancelled;
  };
  auto result = in_transaction();
  // Only a cancellation is kept: a flow cancelled before keeps its updated_at.
  if (result.ok() && *result == CancelResult::kCancelled) {
    // If COMMIT fails, a ROLLBACK is attempted and the commit error is returned in place of the
    // result.
    if (auto committed = session_.run_script("COMMIT"); !committed.ok()) {
      (void)session_.run_script("ROLLBACK");
      return std::move(committed).error();
    }
    return result;
  }
  (void)session_.run_script("ROLLBACK");
  return result;
}

namespace {

Result<ListedFlowRow, Error> read_listed_flow_row(SqlSession& row) {
  // read_flow_row consumes columns 0 to 8; the listing adds columns 9 to 13 from the flow's marker
  // and step counts.
  auto flow = read_flow_row(row);
  if (!flow.ok()) return std::move(flow).error();
  ListedFlowRow listed{std::move(flow).value(), row.int64(9),  row.optional_int64(10),
                       row.optional_bytes(11),  row.int64(12), row.optional_text(13)};
  // Column reads record any failure in the session, so one read_status check after all of them
  // covers every column.
  if (auto s = row.read_status(); !s.ok()) return s.error();
  return listed;
}

}  // namespace

Result<std::vector<ListedFlowRow>, Error> JournalQueries::list_flows_page(
    const FlowListQuery& query, const Now& now) {
  SqlQuery q(session_, dialect_.list_flows_page);
  std::optional<std::string_view> lease;
  // The lease filter has three states: unset binds NULL, true binds "live", false binds "expired".
  if (query.lease_live) lease = *query.lease_live ? "live" : "expired";
  // Every unset filter binds NULL. The order is status, entrypoint, lease, before's created_at,
  // before's flow_id, limit, now. For a second page, before holds the (created_at, flow_id) of the
  // first page's last row.
  q.text(query.status ? std::optional(flow_status_text(*query.status)) : std::nullopt)
      .text(query.entrypoint ? std::optional<std::string_view>(*query.entrypoint) : std::nullopt)
      .text(lease)
      .int64(query.before ? std::optional(query.before->first) : std::nullopt)
      .text(query.before ? std::optional<std::string_view>(query.before->second) : std::nullopt)
      .int64(query.limit ? std::optional<std::int64_t>(*query.limit) : std::nullopt)
      .now(now);
  return q.all<ListedFlowRow>(read_listed_flow_row);
}

Result<std::optional<ListedFlowRow>, Error> JournalQueries::listed_flow(const FlowId& flow_id,
                                                                        const Now& now) {
  SqlQuery q(session_, dialect_.listed_flow);
  q.text(flow_id).now(now);
  return q.first<ListedFlowRow>(read_listed_flow_row);
}

Result<std::vector<FlowRowData>, Error> JournalQueries::incomplete_flows(bool expired,
                                                                         const Now& now) {
  // The flag only chooses between two statements; both take now as their single parameter.
  SqlQuery q(session_, expired ? dialect_.incomplete_expired : dialect_.incomplete_live);
  q.now(now);
  return q.all<FlowRowData>(read_flow_row);
}

Result<bool, Error> JournalQueries::acquire_lease(const FlowId& flow_id, const ProcessId& holder,
                                                  std::uint64_t ttl_ms, const Now& now) {
  SqlQuery q(session_, dialect_.acquire_lease);
  // The expiry is computed here and bound next to now, which the statement needs for its own
  // comparison. With now 1000 and ttl 30000, lease_expires is 31000.
  q.text(flow_id).text(holder).int64(now.plus(ttl_ms)).now(now);
  return changed_one(q.run());
}

Result<bool, Error> JournalQueries::take_over_lease(const FlowId& flow_id,
                                                    const ProcessId& expected_holder,
                                                    const ProcessId& new_holder,
                                                    std::uint64_t ttl_ms, const Now& now) {
  SqlQuery q(session_, dialect_.take_over_lease);
  q.text(flow_id).text(expected_holder).text(new_holder).int64(now.plus(ttl_ms)).now(now);
  return changed_one(q.run());
}

Result<std::vector<FlowId>, Error> JournalQueries::renew_leases(const ProcessId& holder,
                                                                std::uint64_t ttl_ms,
                                                                std::string_view flow_ids_json,
                                                                const Now& now) {
  SqlQuery q(session_, dialect_.renew_leases);
  // All ids travel as one JSON text, so a single statement covers any number of flows.
  q.text(holder).int64(now.plus(ttl_ms)).text(flow_ids_json).now(now);
  return q.all<FlowId>([](SqlSession& row) -> Result<FlowId, Error> {
    FlowId flow_id = row.text(0);
    if (auto s = row.read_status(); !s.ok()) return s.error();
    return flow_id;
  });
}

namespace {

Result<FlowId, Error> read_flow_id(SqlSession& row) {
  FlowId flow_id = row.text(0);
  if (auto s = row.read_status(); !s.ok()) return s.error();
  return flow_id;
}

// A count query that yields no row reads as 0.
Result<std::int64_t, Error> read_count(SqlQuery& q) {
  auto count = q.first<std::int64_t>([](SqlSession& row) -> Result<std::int64_t, Error> {
    std::int64_t value = row.int64(0);
    if (auto s = row.read_status(); !s.ok()) return s.error();
    return value;
  });
  if (!count.ok()) return std::move(count).error();
  return count->value_or(0);
}

// The ids as a JSON array of strings; one that is not valid UTF-8 is replaced, so it
// matches no row.
std::string ids_json(const std::vector<FlowId>& flow_ids) {
  return Json(flow_ids).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Runs `body` inside the dialect's transaction: committed when it succeeds and `keep`
// says so, rolled back otherwise.
template <class Out, class Body, class Keep>
Result<Out, Error> in_transaction(SqlSession& session, const SqlDialect& dialect, Body body,
                                  Keep keep) {
  // The begin text comes from the dialect, while COMMIT and ROLLBACK are the same for every
  // dialect.
  if (auto begun = session.run_script(dialect.begin_transaction.data()); !begun.ok()) {
    return std::move(begun).error();
  }
  Result<Out, Error> result = body();
  // keep sees the successful result. When it refuses, the result is still returned after the
  // rollback, so the caller gets its false or empty value and nothing is written.
  if (result.ok() && keep(*result)) {
    if (auto committed = session.run_script("COMMIT"); !committed.ok()) {
      (void)session.run_script("ROLLBACK");
      return std::move(committed).error();
    }
    return result;
  }
  (void)session.run_script("ROLLBACK");
  return result;
}

}  // namespace

Result<bool, Error> JournalQueries::enqueue_flow(const FlowId& flow_id, const Now& now) {
  SqlQuery q(session_, dialect_.enqueue_flow);
  q.text(flow_id).now(now);
  return changed_one(q.run());
}

Result<std::vector<FlowId>, Error> JournalQueries::claim_queued(const QueueClaim& claim,
                                                                const Now& now) {
  using Ids = std::vector<FlowId>;
  auto body = [&]() -> Result<Ids, Error> {
    // room starts at the requested limit and only shrinks as each bound is checked.
    std::int64_t room = claim.limit;
    // A dialect with an empty claim_settings text runs no setup statement.
    if (!dialect_.claim_settings.empty()) {
      if (auto set = session_.run_script(dialect_.claim_settings.data()); !set.ok()) {
        return std::move(set).error();
      }
    }
    // The entry-point lock is taken only when some bound will be counted, and only if the dialect
    // defines one. This keeps concurrent counts from both seeing the same free room.
    if ((claim.concurrency || claim.rate_count) && !dialect_.claim_lock.empty()) {
      SqlQuery q(session_, dialect_.claim_lock);
      q.text(claim.entrypoint);
      if (auto locked = q.run(); !locked.ok()) return std::move(locked).error();
    }
    if (claim.concurrency) {
      SqlQuery q(session_, dialect_.claim_live);
      q.text(claim.entrypoint).now(now);
      auto live = read_count(q);
      if (!live.ok()) return std::move(live).error();
      // With limit 10, concurrency 5 and 3 live flows, room becomes 2. If the live flows already
      // exceed the concurrency, room goes negative and nothing is claimed.
      room = std::min(room, std::int64_t{*claim.concurrency} - *live);
    }
    // The rate count is skipped once there is no room left.
    if (claim.rate_count && room > 0) {
      SqlQuery q(session_, dialect_.claim_started);
      q.text(claim.entrypoint).int64(vorn::to_i64_saturating(claim.rate_period_ms)).now(now);
      auto started = read_count(q);
      if (!started.ok()) return std::move(started).error();
      // With rate_count 10 and 10 starts within the period, room drops to 0.
      room = std::min(room, vorn::to_i64_saturating(*claim.rate_count) - *started);
    }
    // An empty result makes the keep predicate roll back whatever the setup and lock statements
    // did.
    if (room <= 0) return Ids();
    Ids picked;
    {
      SqlQuery q(session_, dialect_.claim_pick);
      q.text(claim.entrypoint).int64(room).now(now);
      // The pick only proposes up to room ids. The lease statement below decides which of them
      // this holder actually gets.
      auto rows = q.all<FlowId>(read_flow_id);
      if (!rows.ok()) return std::move(rows).error();
      picked = std::move(rows).value();
    }
    if (picked.empty()) return Ids();
    const std::string ids = ids_json(picked);
    Ids leased;
    {
      SqlQuery q(session_, dialect_.claim_lease);
      q.text(claim.holder).int64(now.plus(claim.lease_ms)).text(ids).now(now);
      // The lease statement may return fewer ids than were picked. Only those returned are stamped
      // and reported as claimed.
      auto rows = q.all<FlowId>(read_flow_id);
      if (!rows.ok()) return std::move(rows).error();
      leased = std::move(rows).value();
    }
    if (leased.empty()) return Ids();
    const std::string stamped = ids_json(leased);
    SqlQuery q(session_, dialect_.claim_stamp);
    // The stamp's row count is not checked; only a failure of the statement aborts the claim.
    q.text(stamped).now(now);
    if (auto ran = q.run(); !ran.ok()) return std::move(ran).error();
    return leased;
  };
  // The claim commits only when at least one flow was leased.
  return in_transaction<Ids>(session_, dialect_, body, [](const Ids& ids) { return !ids.empty(); });
}

Result<bool, Error> JournalQueries::release_until(const ProcessId& holder, const FlowId& flow_id,
                                                  std::uint64_t delay_ms, const Now& now) {
  auto body = [&]() -> Result<bool, Error> {
    {
      SqlQuery q(session_, dialect_.release_queue);
      q.text(flow_id).text(holder).int64(now.plus(delay_ms)).now(now);
      auto queued = q.run();
      if (!queued.ok()) return std::move(queued).error();
      // Returning here skips the lease release entirely, and the false result rolls the
      // transaction back.
      if (*queued == 0) return false;  // not this holder's running flow
    }
    SqlQuery q(session_, dialect_.release_lease);
    q.text(flow_id).text(holder).now(now);
    // The queue row is committed only if this lease release changes one row. Otherwise the queue
    // change made above is rolled back with it.
    return changed_one(q.run());
  };
  return in_transaction<bool>(session_, dialect_, body, [](bool released) { return released; });
}

Result<std::vector<FlowId>, Error> JournalQueries::queued_flows(std::string_view entrypoint) {
  SqlQuery q(session_, dialect_.queued_flows);
  q.text(entrypoint);
  return q.all<FlowId>(read_flow_id);
}

Status<Error> JournalQueries::put_cache(const CacheKey& key, const Bytes& value,
                                        std::uint64_t ttl_ms, const Now& now) {
  SqlQuery q(session_, dialect_.put_cache);
  // Only the expiry is bound, computed from now; no separate now parameter is passed.
  q.text(key).bytes(value).int64(now.plus(ttl_ms));
  return done(q.run());
}

Result<std::optional<Bytes>, Error> JournalQueries::get_cache(const CacheKey& key, const Now& now) {
  SqlQuery q(session_, dialect_.get_cache);
  q.text(key).now(now);
  // Expiry is checked by the statement against the bound now, and an absent row reads as no value.
  return q.first<Bytes>(read_cache_value);
}

Result<std::vector<FlowRowData>, Error> JournalQueries::flows_by_entrypoint(
    std::string_view entrypoint) {
  SqlQuery q(session_, dialect_.flows_by_entrypoint);
  q.text(entrypoint);
  return q.all<FlowRowData>(read_flow_row);
}

Result<std::vector<KeyedStepRow>, Error> JournalQueries::steps_for_flow(const FlowId& flow_id) {
  SqlQuery q(session_, dialect_.steps_for_flow);
  q.text(flow_id);
  return q.all<KeyedStepRow>(read_keyed_step_row);
}

// Runs the dialect's purge statement against now and discards its row count.
Status<Error> JournalQueries::purge_cache(const Now& now) {
  SqlQuery q(session_, dialect_.purge_cache);
  q.now(now);
  return done(q.run());
}

Result<bool, Error> JournalQueries::table_exists(std::string_view name) {
  SqlQuery q(session_, dialect_.table_exists);
  q.text(name);
  // True as soon as the statement yields any row.
  return q.has_row();
}

Result<std::optional<std::string>, Error> JournalQueries::schema_version() {
  SqlQuery q(session_, dialect_.schema_version);
  return q.first<std::string>([](SqlSession& row) -> Result<std::string, Error> {
    std::string value = row.text(0);
    if (auto s = row.read_status(); !s.ok()) return s.error();
    return value;
  });
}

Status<Error> JournalQueries::check_schema_version() {
  // A journal with no vorn_meta table reports version "none" before the version is read.
  auto has_meta = table_exists("vorn_meta");
  if (!has_meta.ok()) return has_meta.error();
  if (!*has_meta) return Error::schema_version("none");
  auto version = schema_version();
  if (!version.ok()) return version.error();
  // Comparing optionals treats a meta table with no version row as a mismatch, reported as "none".
  if (*version != std::optional<std::string>(kSchemaVersion)) {
    return Error::schema_version(version->value_or("none"));
  }
  return {};
}

Result<std::vector<FlowListingRow>, Error> JournalQueries::list_flows(
    std::optional<std::string_view> status, std::optional<std::string_view> entrypoint) {
  SqlQuery q(session_, dialect_.list_flows);
  // Unset filters bind NULL, which the statement has to treat as "no filter".
  q.text(status).text(entrypoint);
  return q.all<FlowListingRow>([](SqlSession& row) -> Result<FlowListingRow, Error> {
    auto flow = read_flow_row(row);
    if (!flow.ok()) return std::move(flow).error();
    // Columns 9 to 11 come from the flow's marker and may each be NULL, for instance when the flow
    // has no marker.
    std::optional<std::int64_t> attempt = row.optional_int64(9);
    std::optional<Bytes> payload = row.optional_bytes(10);
    std::optional<std::string> error_class = row.optional_text(11);
    if (auto s = row.read_status(); !s.ok()) return s.error();
    return FlowListingRow{std::move(flow).value(), attempt, std::move(payload),
                          std::move(error_class)};
  });
}

Result<std::vector<SeqStepRow>, Error> JournalQueries::list_steps(const FlowId& flow_id) {
  SqlQuery q(session_, dialect_.list_steps);
  q.text(flow_id);
  return q.all<SeqStepRow>(read_seq_step_row);
}

}  // namespace vorn::journal
