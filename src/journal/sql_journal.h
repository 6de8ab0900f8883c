#ifndef VORN_JOURNAL_SQL_JOURNAL_H_
#define VORN_JOURNAL_SQL_JOURNAL_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/result.h"
#include "journal/error.h"
#include "journal/journal.h"
#include "journal/journal_queries.h"
#include "journal/now.h"
#include "journal/records.h"
#include "journal/sql_dialect.h"
#include "journal/sql_session.h"
#include "journal/types.h"
#include "runtime/clock.h"

namespace vorn::journal {

// A call of a callable on a session, without owning the callable (which the caller keeps
// alive until the call is over) and without allocating.
class SessionBody {
 public:
  template <class F>
  explicit SessionBody(F& f)
      : f_(&f), call_([](void* f, SqlSession& s) { (*static_cast<F*>(f))(s); }) {}
  void operator()(SqlSession& session) const { call_(f_, session); }

 private:
  void* f_;
  void (*call_)(void*, SqlSession&);
};

// The Journal written once over SQL sessions, in a backend's dialect. Each operation
// checks its arguments (a `seq` above INT64_MAX fails before any storage access), takes
// its now (JournalQueries, Now) from where the dialect says, runs its one statement on a
// session the backend lends it (run), and converts the rows it read afterwards, outside
// the backend's lock or worker. A backend supplies only the sessions: how a process gets
// one, shares it between threads, survives fork() and gets it back after a failure.
class SqlJournal : public Journal {
 public:
  Result<FlowId, Error> begin_flow(const NewFlow& flow) final;
  Result<bool, Error> record_step_as(const ProcessId& holder, const FlowId& flow_id,
                                     std::uint64_t seq, const StepKey& step_key,
                                     const StepOutcome& outcome) final;
  Result<bool, Error> finish_step_as(const ProcessId& holder, const FlowId& flow_id,
                                     std::uint64_t seq, const StepKey& step_key,
                                     const StepOutcome& outcome) final;
  Result<std::optional<KeyedStep>, Error> step_at(const FlowId& flow_id, std::uint64_t seq) final;
  Result<std::vector<SeqStep>, Error> steps_after(const FlowId& flow_id, std::uint64_t after_seq,
                                                  std::uint32_t limit) final;
  Result<std::optional<FlowDescriptor>, Error> get_flow(const FlowId& flow_id) final;
  Result<std::optional<std::uint64_t>, Error> last_seq(const FlowId& flow_id) final;
  Status<Error> complete_flow(const FlowId& flow_id, FlowStatus status) final;
  Result<bool, Error> complete_flow_as(const ProcessId& holder, const FlowId& flow_id,
                                       FlowStatus status) final;
  Result<bool, Error> reopen_flow(const FlowId& flow_id) final;
  Result<bool, Error> revive_flow(const FlowId& flow_id) final;
  Result<CancelResult, Error> cancel_flow(const FlowId& flow_id) final;
  Result<std::vector<ListedFlow>, Error> list_flows(const FlowListQuery& query) final;
  Result<std::optional<ListedFlow>, Error> listed_flow(const FlowId& flow_id) final;
  Result<std::vector<FlowDescriptor>, Error> incomplete_flows(bool expired) final;
  Result<bool, Error> acquire_lease(const FlowId& flow_id, const ProcessId& holder,
                                    std::uint64_t ttl_ms) final;
  Result<bool, Error> take_over_lease(const FlowId& flow_id, const ProcessId& expected_holder,
                                      const ProcessId& new_holder, std::uint64_t ttl_ms) final;
  Result<std::vector<FlowId>, Error> renew_leases(const ProcessId& holder, std::uint64_t ttl_ms,
                                                  const std::vector<FlowId>& flow_ids) final;
  Result<bool, Error> enqueue_flow(const FlowId& flow_id) final;
  Result<std::vector<FlowId>, Error> claim_queued(const QueueClaim& claim) final;
  Result<bool, Error> release_until(const ProcessId& holder, const FlowId& flow_id,
                                    std::uint64_t delay_ms) final;
  Result<std::vector<FlowId>, Error> queued_flows(std::string_view entrypoint) final;
  Status<Error> put_cache(const CacheKey& key, const Bytes& value, std::uint64_t ttl_ms) final;
  Result<std::optional<Bytes>, Error> get_cache(const CacheKey& key) final;
  Result<std::vector<FlowDescriptor>, Error> flows_by_entrypoint(std::string_view entrypoint) final;
  Result<std::vector<KeyedStep>, Error> steps_for_flow(const FlowId& flow_id) final;

 protected:
  // `clock` supplies now when the dialect binds the client's clock; it is unused (and may
  // be null) when the statements take the server's.
  SqlJournal(const SqlDialect& dialect, std::shared_ptr<const Clock> clock)
      : dialect_(dialect), clock_(std::move(clock)) {}

  // Runs `body` once with exclusive use of a session of this process and returns when it
  // has run, or fails without running it (no session could be had, or the one meant for
  // it is gone). Called from any thread.
  virtual Status<Error> run(SessionBody body) = 0;

  // As run, for lease renewals: a backend whose operations may queue behind each other
  // (behind the step writes of the process's own flows) runs them where they do not.
  virtual Status<Error> run_renewal(SessionBody body) { return run(body); }

  // As run, for an operation whose one statement writes and reads no rows back (the flow's
  // writes: begin_flow, record_step, complete_flow, acquire_lease, take_over_lease): a backend may
  // commit it in one transaction with the writes of other threads, and returns once it is
  // committed.
  virtual Status<Error> run_write(SessionBody body) { return run(body); }

  // Deletes the cache entries that have expired by now; a failure is ignored. For open.
  void purge_expired_cache();

 private:
  Now now() const;

  // Which of the backend's ways an operation's session comes from.
  enum class Via : std::uint8_t { kRun, kWrite, kRenewal };

  // Runs `query` (a callable taking JournalQueries& and returning a Result or Status) on
  // a session, and returns what it returned, or run's failure.
  template <class Query>
  std::invoke_result_t<Query, JournalQueries&> in_session(Query query, Via via = Via::kRun) {
    using Out = std::invoke_result_t<Query, JournalQueries&>;
    std::optional<Out> out;
    auto body = [&](SqlSession& session) {
      JournalQueries queries(session, dialect_);
      out.emplace(query(queries));
    };
    SessionBody session_body(body);
    auto ran = via == Via::kWrite     ? run_write(session_body)
               : via == Via::kRenewal ? run_renewal(session_body)
                                      : run(session_body);
    if (!ran.ok()) return Out(std::move(ran).error());
    return std::move(*out);
  }

  Result<bool, Error> write_status(const ProcessId* holder, const FlowId& flow_id,
                                   FlowStatus status);

  const SqlDialect& dialect_;
  const std::shared_ptr<const Clock> clock_;  // immutable; the clock is thread-safe itself
};

}  // namespace vorn::journal

#endif  // VORN_JOURNAL_SQL_JOURNAL_H_
