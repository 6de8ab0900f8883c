#ifndef VORN_JOURNAL_JOURNAL_QUERIES_H_
#define VORN_JOURNAL_JOURNAL_QUERIES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/result.h"
#include "journal/error.h"
#include "journal/now.h"
#include "journal/records.h"
#include "journal/sql_dialect.h"
#include "journal/sql_session.h"
#include "journal/types.h"

namespace vorn::journal {

// A flow row of the history listing, with the attempt, payload and error class its
// "flow:attempt"
// marker (seq 0) records, absent without one.
struct FlowListingRow {
  FlowRowData flow;
  std::optional<std::int64_t> attempt;
  std::optional<Bytes> payload;
  std::optional<std::string> marker_error_class;
};

// Every statement of the journal and of its readers, run on one session in the session's
// dialect: the parameters bound from the arguments, the rows read with the row readers
// (journal/row_readers.h) into raw rows. Written once for every backend; argument checks
// (`seq` within range), "now" and the conversion of raw rows into records are the
// caller's, so that they happen outside the session's lock. `seq` parameters are already
// within the signed range.
class JournalQueries {
 public:
  JournalQueries(SqlSession& session, const SqlDialect& dialect)
      : session_(session), dialect_(dialect) {}

  Status<Error> begin_flow(const NewFlow& flow, const Now& now);
  // The step upsert, fenced by `holder`: whether a row was written.
  Result<bool, Error> record_step(const ProcessId& holder, const FlowId& flow_id, std::int64_t seq,
                                  const StepKey& step_key, const StepOutcome& outcome);
  Result<bool, Error> finish_step(const ProcessId& holder, const FlowId& flow_id, std::int64_t seq,
                                  const StepKey& step_key, const StepOutcome& outcome);
  Result<std::optional<KeyedStepRow>, Error> step_at(const FlowId& flow_id, std::int64_t seq);
  Result<std::vector<SeqStepRow>, Error> steps_after(const FlowId& flow_id, std::int64_t after_seq,
                                                     std::uint32_t limit);
  Result<std::optional<FlowRowData>, Error> get_flow(const FlowId& flow_id);
  // max(seq) of the flow's steps as stored, absent when it has none.
  Result<std::optional<std::int64_t>, Error> last_seq(const FlowId& flow_id);
  // The status update, fenced by `holder` when one is given: whether a row was written.
  Result<bool, Error> complete_flow(const ProcessId* holder, const FlowId& flow_id,
                                    FlowStatus status, const Now& now);
  Result<bool, Error> reopen_flow(const FlowId& flow_id, const Now& now);
  // Both statements of Journal::revive_flow, in order: whether the status was written.
  Result<bool, Error> revive_flow(const FlowId& flow_id, const Now& now);
  // Journal::cancel_flow: its two writes in one transaction, kept only when they cancel.
  Result<CancelResult, Error> cancel_flow(const FlowId& flow_id, const Now& now);
  Result<std::vector<ListedFlowRow>, Error> list_flows_page(const FlowListQuery& query,
                                                            const Now& now);
  Result<std::optional<ListedFlowRow>, Error> listed_flow(const FlowId& flow_id, const Now& now);
  Result<std::vector<FlowRowData>, Error> incomplete_flows(bool expired, const Now& now);
  Result<bool, Error> acquire_lease(const FlowId& flow_id, const ProcessId& holder,
                                    std::uint64_t ttl_ms, const Now& now);
  Result<bool, Error> take_over_lease(const FlowId& flow_id, const ProcessId& expected_holder,
                                      const ProcessId& new_holder, std::uint64_t ttl_ms,
                                      const Now& now);
  // `flow_ids_json`: the flow ids as a JSON array of strings.
  Result<std::vector<FlowId>, Error> renew_leases(const ProcessId& holder, std::uint64_t ttl_ms,
                                                  std::string_view flow_ids_json, const Now& now);
  Result<bool, Error> enqueue_flow(const FlowId& flow_id, const Now& now);
  // Journal::claim_queued in one transaction: the flows claimed.
  Result<std::vector<FlowId>, Error> claim_queued(const QueueClaim& claim, const Now& now);
  // Journal::release_until in one transaction, kept only when the lease was given back.
  Result<bool, Error> release_until(const ProcessId& holder, const FlowId& flow_id,
                                    std::uint64_t delay_ms, const Now& now);
  Result<std::vector<FlowId>, Error> queued_flows(std::string_view entrypoint);
  Status<Error> put_cache(const CacheKey& key, const Bytes& value, std::uint64_t ttl_ms,
                          const Now& now);
  Result<std::optional<Bytes>, Error> get_cache(const CacheKey& key, const Now& now);
  Result<std::vector<FlowRowData>, Error> flows_by_entrypoint(std::string_view entrypoint);
  Result<std::vector<KeyedStepRow>, Error> steps_for_flow(const FlowId& flow_id);

  // Deletes the cache entries with expires_at <= now.
  Status<Error> purge_cache(const Now& now);

  Result<bool, Error> table_exists(std::string_view name);
  // vorn_meta's 'schema_version', absent when the row is missing.
  Result<std::optional<std::string>, Error> schema_version();
  // Fails with the schema-version error unless vorn_meta names the version this system
  // knows (kSchemaVersion); a database without vorn_meta, or without the row, names
  // "none".
  Status<Error> check_schema_version();
  // An absent filter value does not filter.
  Result<std::vector<FlowListingRow>, Error> list_flows(std::optional<std::string_view> status,
                                                        std::optional<std::string_view> entrypoint);
  Result<std::vector<SeqStepRow>, Error> list_steps(const FlowId& flow_id);

 private:
  SqlSession& session_;
  const SqlDialect& dialect_;
};

}  // namespace vorn::journal

#endif  // VORN_JOURNAL_JOURNAL_QUERIES_H_
