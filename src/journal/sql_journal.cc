/*
 * Implements each Journal operation as one query on a session the backend lends. An operation
 * reads its now once (client clock or server marker), then passes a lambda to in_session.
 * in_session hands that lambda to run, run_write or run_renewal, which choose how the session is
 * had. Rows come back as raw values and are turned into records by the row_readers converters only
 * after the session is released. Unsigned sequence numbers are narrowed to int64 first, so an
 * out-of-range value fails before any storage access.
 */
#include "journal/sql_journal.h"

#include <utility>

#include "api/json.h"
#include "journal/row_readers.h"

namespace vorn::journal {

// The clock is read only for a client-clock dialect, so a null clock_ is never dereferenced with a
// server dialect. Now::server() binds nothing: SqlQuery::now binds only a bound reading.
Now SqlJournal::now() const {
  if (dialect_.now == NowSource::kBoundClientClock) return Now::client(clock_->wall_ms());
  return Now::server();
}

void SqlJournal::purge_expired_cache() {
  // Runs on the plain path; the result is cast away because open must not fail on upkeep.
  const Now now = this->now();
  (void)in_session([&](JournalQueries& q) { return q.purge_cache(now); });
}

Result<FlowId, Error> SqlJournal::begin_flow(const NewFlow& flow) {
  // now is taken before the session is sought, so time spent waiting for the backend's lock or
  // write batch is not counted in the timestamps.
  const Now now = this->now();
  auto begun = in_session([&](JournalQueries& q) { return q.begin_flow(flow, now); }, Via::kWrite);
  // On success the caller's own flow_id is returned; the statement reads no rows back.
  if (!begun.ok()) return std::move(begun).error();
  return flow.flow_id;
}

Result<bool, Error> SqlJournal::record_step_as(const ProcessId& holder, const FlowId& flow_id,
                                               std::uint64_t seq, const StepKey& step_key,
                                               const StepOutcome& outcome) {
  // to_i64 rejects a seq above INT64_MAX; for example 2^63 returns an error naming "seq" and
  // nothing is run.
  auto seq64 = to_i64("seq", seq);
  if (!seq64.ok()) return std::move(seq64).error();
  return in_session(
      [&](JournalQueries& q) { return q.record_step(holder, flow_id, *seq64, step_key, outcome); },
      Via::kWrite);
}

Result<bool, Error> SqlJournal::finish_step_as(const ProcessId& holder, const FlowId& flow_id,
                                               std::uint64_t seq, const StepKey& step_key,
                                               const StepOutcome& outcome) {
  auto seq64 = to_i64("seq", seq);
  if (!seq64.ok()) return std::move(seq64).error();
  return in_session(
      [&](JournalQueries& q) { return q.finish_step(holder, flow_id, *seq64, step_key, outcome); },
      Via::kWrite);
}

Result<std::optional<KeyedStep>, Error> SqlJournal::step_at(const FlowId& flow_id,
                                                            std::uint64_t seq) {
  auto seq64 = to_i64("seq", seq);
  if (!seq64.ok()) return std::move(seq64).error();
  auto row = in_session([&](JournalQueries& q) { return q.step_at(flow_id, *seq64); });
  if (!row.ok()) return std::move(row).error();
  // An absent row stays std::nullopt; a present one is converted here, outside the backend's lock.
  return convert_optional<KeyedStep>(std::move(row).value(), keyed_step_from_row);
}

Result<std::vector<SeqStep>, Error> SqlJournal::steps_after(const FlowId& flow_id,
                                                            std::uint64_t after_seq,
                                                            std::uint32_t limit) {
  // The same check as record_step_as, applied to the lower bound, which is excluded.
  auto after64 = to_i64("seq", after_seq);
  if (!after64.ok()) return std::move(after64).error();
  auto rows =
      in_session([&](JournalQueries& q) { return q.steps_after(flow_id, *after64, limit); });
  if (!rows.ok()) return std::move(rows).error();
  return convert_all<SeqStep>(std::move(rows).value(), seq_step_from_row);
}

Result<std::optional<FlowDescriptor>, Error> SqlJournal::get_flow(const FlowId& flow_id) {
  auto row = in_session([&](JournalQueries& q) { return q.get_flow(flow_id); });
  if (!row.ok()) return std::move(row).error();
  return convert_optional<FlowDescriptor>(std::move(row).value(), flow_from_row);
}

Result<std::optional<std::uint64_t>, Error> SqlJournal::last_seq(const FlowId& flow_id) {
  auto max = in_session([&](JournalQueries& q) { return q.last_seq(flow_id); });
  if (!max.ok()) return std::move(max).error();
  // A flow with no steps yields an empty optional rather than 0, so "no steps" and "step 0" stay
  // distinct.
  if (!*max) return std::optional<std::uint64_t>();
  // A negative stored seq would wrap in the unsigned cast, so it is reported as corruption
  // instead.
  if (**max < 0) return Error::corrupt("seq", **max);
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(**max));
}

Status<Error> SqlJournal::complete_flow(const FlowId& flow_id, FlowStatus status) {
  // A null holder asks for the unfenced write. The bool it returns (whether a row changed) is
  // dropped, leaving only success or failure.
  auto written = write_status(nullptr, flow_id, status);
  if (!written.ok()) return std::move(written).error();
  return {};
}

Result<bool, Error> SqlJournal::complete_flow_as(const ProcessId& holder, const FlowId& flow_id,
                                                 FlowStatus status) {
  return write_status(&holder, flow_id, status);
}

Result<bool, Error> SqlJournal::write_status(const ProcessId* holder, const FlowId& flow_id,
                                             FlowStatus status) {
  // Shared by both completion calls so they take now the same way and both go through run_write.
  const Now now = this->now();
  return in_session(
      [&](JournalQueries& q) { return q.complete_flow(holder, flow_id, status, now); },
      Via::kWrite);
}

Result<bool, Error> SqlJournal::reopen_flow(const FlowId& flow_id) {
  const Now now = this->now();
  return in_session([&](JournalQueries& q) { return q.reopen_flow(flow_id, now); }, Via::kWrite);
}

Result<bool, Error> SqlJournal::revive_flow(const FlowId& flow_id) {
  const Now now = this->now();
  return in_session([&](JournalQueries& q) { return q.revive_flow(flow_id, now); });
}

// Takes the plain path because cancelling runs several statements in its own transaction rather
// than one write that could be batched.
Result<CancelResult, Error> SqlJournal::cancel_flow(const FlowId& flow_id) {
  const Now now = this->now();
  return in_session([&](JournalQueries& q) { return q.cancel_flow(flow_id, now); });
}

Result<std::vector<ListedFlow>, Error> SqlJournal::list_flows(const FlowListQuery& query) {
  const Now now = this->now();
  // Rows are materialised inside the session; listed_flow_from_row is applied after the session is
  // released.
  auto rows = in_session([&](JournalQueries& q) { return q.list_flows_page(query, now); });
  if (!rows.ok()) return std::move(rows).error();
  return convert_all<ListedFlow>(std::move(rows).value(), listed_flow_from_row);
}

Result<std::optional<ListedFlow>, Error> SqlJournal::listed_flow(const FlowId& flow_id) {
  const Now now = this->now();
  auto row = in_session([&](JournalQueries& q) { return q.listed_flow(flow_id, now); });
  if (!row.ok()) return std::move(row).error();
  return convert_optional<ListedFlow>(std::move(row).value(), listed_flow_from_row);
}

Result<std::vector<FlowDescriptor>, Error> SqlJournal::incomplete_flows(bool expired) {
  const Now now = this->now();
  // expired chooses between the incomplete_expired and incomplete_live statements, both judged
  // against this now.
  auto rows = in_session([&](JournalQueries& q) { return q.incomplete_flows(expired, now); });
  if (!rows.ok()) return std::move(rows).error();
  return convert_all<FlowDescriptor>(std::move(rows).value(), flow_from_row);
}

Result<bool, Error> SqlJournal::acquire_lease(const FlowId& flow_id, const ProcessId& holder,
                                              std::uint64_t ttl_ms) {
  // The ttl is passed as is; whether now is added on the client or by the server follows the
  // dialect's now source.
  const Now now = this->now();
  return in_session(
      [&](JournalQueries& q) { return q.acquire_lease(flow_id, holder, ttl_ms, now); },
      Via::kWrite);
}

Result<bool, Error> SqlJournal::take_over_lease(const FlowId& flow_id,
                                                const ProcessId& expected_holder,
                                                const ProcessId& new_holder, std::uint64_t ttl_ms) {
  const Now now = this->now();
  return in_session(
      [&](JournalQueries& q) {
        return q.take_over_lease(flow_id, expected_holder, new_holder, ttl_ms, now);
      },
      Via::kWrite);
}

Result<std::vector<FlowId>, Error> SqlJournal::renew_leases(const ProcessId& holder,
                                                            std::uint64_t ttl_ms,
                                                            const std::vector<FlowId>& flow_ids) {
  // An empty list returns at once without reading the clock or taking a session. The ids are
  // dumped compactly (indent -1) with ensure_ascii off, so non-ASCII ids keep their UTF-8 text and
  // can match stored rows.
  if (flow_ids.empty()) return std::vector<FlowId>();
  // A flow id that is not valid UTF-8 is replaced here, so it matches no row: such an id
  // never holds a lease (entry refuses it).
  const std::string ids = Json(flow_ids).dump(-1, ' ', false, Json::error_handler_t::replace);
  const Now now = this->now();
  // Renewals take their own path so a backend can keep them from waiting behind this process's
  // step writes and letting leases lapse.
  return in_session([&](JournalQueries& q) { return q.renew_leases(holder, ttl_ms, ids, now); },
                    Via::kRenewal);
}

Result<bool, Error> SqlJournal::enqueue_flow(const FlowId& flow_id) {
  const Now now = this->now();
  return in_session([&](JournalQueries& q) { return q.enqueue_flow(flow_id, now); });
}

Result<std::vector<FlowId>, Error> SqlJournal::claim_queued(const QueueClaim& claim) {
  // A zero limit claims nothing and returns before any clock read or storage access.
  if (claim.limit == 0) return std::vector<FlowId>();
  const Now now = this->now();
  // The claim is a multi-statement transaction (lock, counts, pick, lease, stamp), so it uses run
  // rather than run_write.
  return in_session([&](JournalQueries& q) { return q.claim_queued(claim, now); });
}

Result<bool, Error> SqlJournal::release_until(const ProcessId& holder, const FlowId& flow_id,
                                              std::uint64_t delay_ms) {
  const Now now = this->now();
  // Requeueing with its delay and dropping the lease happen in one transaction, so the flow is
  // never both queued and still leased by holder.
  return in_session(
      [&](JournalQueries& q) { return q.release_until(holder, flow_id, delay_ms, now); });
}

Result<std::vector<FlowId>, Error> SqlJournal::queued_flows(std::string_view entrypoint) {
  // No now is read: the statement takes only the entrypoint.
  return in_session([&](JournalQueries& q) { return q.queued_flows(entrypoint); });
}

Status<Error> SqlJournal::put_cache(const CacheKey& key, const Bytes& value, std::uint64_t ttl_ms) {
  // The expiry is derived from this now plus ttl_ms, and get_cache compares against its own now,
  // so an entry outlives its ttl only by clock skew.
  const Now now = this->now();
  return in_session([&](JournalQueries& q) { return q.put_cache(key, value, ttl_ms, now); });
}

Result<std::optional<Bytes>, Error> SqlJournal::get_cache(const CacheKey& key) {
  const Now now = this->now();
  return in_session([&](JournalQueries& q) { return q.get_cache(key, now); });
}

Result<std::vector<FlowDescriptor>, Error> SqlJournal::flows_by_entrypoint(
    std::string_view entrypoint) {
  // Filtered by entrypoint alone; no now is involved, so lease state does not affect the result.
  auto rows = in_session([&](JournalQueries& q) { return q.flows_by_entrypoint(entrypoint); });
  if (!rows.ok()) return std::move(rows).error();
  return convert_all<FlowDescriptor>(std::move(rows).value(), flow_from_row);
}

Result<std::vector<KeyedStep>, Error> SqlJournal::steps_for_flow(const FlowId& flow_id) {
  // All of the flow's steps are read in one statement; each row is converted afterwards, and the
  // first bad row fails the whole call.
  auto rows = in_session([&](JournalQueries& q) { return q.steps_for_flow(flow_id); });
  if (!rows.ok()) return std::move(rows).error();
  return convert_all<KeyedStep>(std::move(rows).value(), keyed_step_from_row);
}

}  // namespace vorn::journal
