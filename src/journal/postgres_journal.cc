#include "journal/postgres_journal.h"

#include "api/fork_guard.h"

#include <future>
#include <optional>
#include <string>
#include <utility>

#include "journal/pg_statements.h"
#include "journal/schema.h"

namespace vorn::journal {
namespace {

constexpr std::int64_t eight_byte_key(const char (&text)[9]) {
  std::uint64_t key = 0;
  for (int i = 0; i < 8; ++i) key = (key << 8) | static_cast<unsigned char>(text[i]);
  return static_cast<std::int64_t>(key);
}
static_assert(PostgresJournal::kSchemaLockKey == eight_byte_key("VORNJRNL"));

// A duration in milliseconds as a BIGINT parameter, saturating at INT64_MAX.
std::int64_t ms_param(std::uint64_t ms) {
  return add_ms_saturating(0, ms);
}

// Row readers: columns in the order of the tables.
Result<FlowRowData, Error> flow_row(PgResult& r, int row) {
  FlowRowData out{r.text(row, 0),           r.text(row, 1),  r.text(row, 2),
                  r.optional_text(row, 3),  r.text(row, 4),  r.optional_text(row, 5),
                  r.optional_int64(row, 6), r.int64(row, 7), r.int64(row, 8)};
  if (auto s = r.read_status(); !s.ok()) return s.error();
  return out;
}

Result<StepRowData, Error> step_row_from(PgResult& r, int row, int first) {
  StepRowData out{r.text(row, first),
                  r.int64(row, first + 1),
                  r.text(row, first + 2),
                  r.optional_bytes(row, first + 3),
                  r.optional_text(row, first + 4),
                  r.int64(row, first + 5),
                  r.optional_int64(row, first + 6)};
  if (auto s = r.read_status(); !s.ok()) return s.error();
  return out;
}

Result<StepRowData, Error> step_row(PgResult& r, int row) {
  return step_row_from(r, row, 0);
}

Result<KeyedStepRow, Error> keyed_step_row(PgResult& r, int row) {
  std::string key = r.text(row, 0);
  auto step = step_row_from(r, row, 1);
  if (!step.ok()) return step.error();
  return KeyedStepRow{std::move(key), std::move(step).value()};
}

Result<SeqStepRow, Error> seq_step_row(PgResult& r, int row) {
  const std::int64_t seq = r.int64(row, 0);
  std::string key = r.text(row, 1);
  auto step = step_row_from(r, row, 2);
  if (!step.ok()) return step.error();
  return SeqStepRow{seq, KeyedStepRow{std::move(key), std::move(step).value()}};
}

// Reads every row with `read`, then converts them all, so that an unreadable row is
// reported ahead of an out-of-contract one as with SQLite. One bad row fails the list.
template <class Out, class Row, class Read, class Convert>
Result<std::vector<Out>, Error> all_rows(PgResult& r, Read read, Convert convert) {
  std::vector<Row> raw;
  raw.reserve(static_cast<std::size_t>(r.rows()));
  for (int i = 0; i < r.rows(); ++i) {
    auto row = read(r, i);
    if (!row.ok()) return row.error();
    raw.push_back(std::move(row).value());
  }
  std::vector<Out> out;
  out.reserve(raw.size());
  for (auto& row : raw) {
    auto converted = convert(std::move(row));
    if (!converted.ok()) return converted.error();
    out.push_back(std::move(converted).value());
  }
  return out;
}

// The first row, if any, read with `read` and converted.
template <class Out, class Read, class Convert>
Result<std::optional<Out>, Error> first_row(PgResult& r, Read read, Convert convert) {
  if (r.rows() == 0) return std::optional<Out>();
  auto raw = read(r, 0);
  if (!raw.ok()) return raw.error();
  auto converted = convert(std::move(raw).value());
  if (!converted.ok()) return converted.error();
  return std::optional<Out>(std::move(converted).value());
}

// The schema job: the script under the advisory lock, released whatever the script did.
Status<Error> create_schema(PgConnection& conn) {
  PgParams key;
  key.int64(PostgresJournal::kSchemaLockKey);
  if (auto locked = conn.exec(pg_sql::kLockSql, key); !locked.ok()) return locked.error();
  Status<Error> created = conn.exec_script(kPostgresSchemaScript);
  (void)conn.exec(pg_sql::kUnlockSql, key);
  return created;
}

// Binds a step record's ten columns in the order both record statements take them: flow
// id, seq, step key, kind, attempt, status, payload, error class, started and ended times.
void bind_step(PgParams& p, const FlowId& flow_id, std::int64_t seq, const StepKey& step_key,
               const StepOutcome& outcome) {
  p.text(flow_id)
      .int64(seq)
      .text(step_key)
      .text(step_kind_text(outcome.kind))
      .int64(std::int64_t{outcome.attempt})
      .text(step_status_text(outcome.status))
      .bytes(outcome.payload);
  if (outcome.error_class) {
    p.text(error_class_text(*outcome.error_class));
  } else {
    p.null(kTextOid);
  }
  p.int64(outcome.started_at).int64(outcome.ended_at);
}

}  // namespace

Result<std::unique_ptr<PostgresJournal::Pool>, Error> PostgresJournal::start_pool(
    const PgConnectOptions& options) {
  auto pool = std::make_unique<Pool>(fork_epoch());
  pool->workers.reserve(kWorkers);
  for (std::size_t i = 0; i < kWorkers; ++i) {
    auto worker = PgWorker::start(options);
    if (!worker.ok()) return worker.error();
    pool->workers.push_back(std::move(worker).value());
  }
  return pool;
}

Result<PostgresJournal::Pool*, Error> PostgresJournal::pool() {
  Pool* p = pool_.load(std::memory_order_acquire);
  if (p->epoch == fork_epoch()) return p;
  auto fresh = start_pool(options_);
  if (!fresh.ok()) return fresh.error();
  if (pool_.compare_exchange_strong(p, fresh->get(), std::memory_order_acq_rel)) {
    return fresh->release();
  }
  return p;  // another thread of the child got there first; `fresh` shuts down here
}

PostgresJournal::~PostgresJournal() {
  Pool* p = pool_.load();
  if (p && p->epoch == fork_epoch()) delete p;
}

template <class T>
Result<T, Error> PostgresJournal::run(const std::function<Result<T, Error>(PgConnection&)>& body) {
  auto p = pool();
  if (!p.ok()) return p.error();
  PgWorker& worker = *(*p)->workers[(*p)->next.fetch_add(1, std::memory_order_relaxed) % kWorkers];
  // An idle worker lends its connection to this thread: no hand-off either way.
  std::optional<Result<T, Error>> here;
  if (worker.run_here([&](PgConnection& conn) { here.emplace(body(conn)); })) {
    if (here) return std::move(*here);
    return Error::worker_gone();  // the job threw, which ends the worker
  }
  // The job owns the only promise: a job dropped unrun breaks it, which the wait below
  // reads as the worker having gone.
  auto reply = std::make_shared<std::promise<Result<T, Error>>>();
  std::future<Result<T, Error>> answer = reply->get_future();
  auto sent = worker.send([&body, reply](PgConnection& conn) { reply->set_value(body(conn)); });
  if (!sent.ok()) return sent.error();
  reply.reset();
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return Error::worker_gone();
  }
}

Result<std::shared_ptr<PostgresJournal>, Error> PostgresJournal::open(std::string_view location) {
  auto options = PgConnectOptions::parse(location);
  if (!options.ok()) return options.error();
  auto pool = start_pool(*options);
  if (!pool.ok()) return pool.error();
  std::shared_ptr<PostgresJournal> journal(new PostgresJournal(std::move(options).value()));
  journal->pool_.store(std::move(pool).value().release());
  auto created = journal->run<bool>([](PgConnection& conn) -> Result<bool, Error> {
    if (auto s = create_schema(conn); !s.ok()) return s.error();
    return true;
  });
  if (!created.ok()) return created.error();
  (void)journal->run<bool>([](PgConnection& conn) -> Result<bool, Error> {
    if (auto purged = conn.exec(pg_sql::kPurgeCacheSql, PgParams()); !purged.ok())
      return purged.error();
    return true;
  });
  return journal;
}

Result<FlowId, Error> PostgresJournal::begin_flow(const NewFlow& flow) {
  return run<FlowId>([&](PgConnection& conn) -> Result<FlowId, Error> {
    PgParams p;
    p.text(flow.flow_id).text(flow.entrypoint).text(flow.args_hash).text(flow.code_hash);
    if (auto r = conn.exec(pg_sql::kBeginFlowSql, p); !r.ok()) return r.error();
    return flow.flow_id;
  });
}

Status<Error> PostgresJournal::record_step(const FlowId& flow_id, std::uint64_t seq,
                                           const StepKey& step_key, const StepOutcome& outcome) {
  auto seq64 = to_i64("seq", seq);
  if (!seq64.ok()) return seq64.error();
  auto done = run<bool>([&](PgConnection& conn) -> Result<bool, Error> {
    PgParams p;
    bind_step(p, flow_id, *seq64, step_key, outcome);
    if (auto r = conn.exec(pg_sql::kRecordStepSql, p); !r.ok()) return r.error();
    return true;
  });
  if (!done.ok()) return done.error();
  return {};
}

Result<bool, Error> PostgresJournal::record_step_as(const ProcessId& holder, const FlowId& flow_id,
                                                    std::uint64_t seq, const StepKey& step_key,
                                                    const StepOutcome& outcome) {
  auto seq64 = to_i64("seq", seq);
  if (!seq64.ok()) return seq64.error();
  return run<bool>([&](PgConnection& conn) -> Result<bool, Error> {
    PgParams p;
    bind_step(p, flow_id, *seq64, step_key, outcome);
    p.text(holder);
    auto r = conn.exec(pg_sql::kRecordStepAsSql, p);
    if (!r.ok()) return r.error();
    return r->changed_rows() == 1;
  });
}

Result<std::optional<StepOutcome>, Error> PostgresJournal::lookup_step(const FlowId& flow_id,
                                                                       std::uint64_t seq,
                                                                       const StepKey& step_key) {
  auto seq64 = to_i64("seq", seq);
  if (!seq64.ok()) return seq64.error();
  return run<std::optional<StepOutcome>>(
      [&](PgConnection& conn) -> Result<std::optional<StepOutcome>, Error> {
        PgParams p;
        p.text(flow_id).int64(*seq64).text(step_key);
        auto r = conn.exec(pg_sql::kLookupStepSql, p);
        if (!r.ok()) return r.error();
        return first_row<StepOutcome>(*r, step_row, step_from_row);
      });
}

Result<std::optional<KeyedStep>, Error> PostgresJournal::step_at(const FlowId& flow_id,
                                                                 std::uint64_t seq) {
  auto seq64 = to_i64("seq", seq);
  if (!seq64.ok()) return seq64.error();
  return run<std::optional<KeyedStep>>(
      [&](PgConnection& conn) -> Result<std::optional<KeyedStep>, Error> {
        PgParams p;
        p.text(flow_id).int64(*seq64);
        auto r = conn.exec(pg_sql::kStepAtSql, p);
        if (!r.ok()) return r.error();
        return first_row<KeyedStep>(*r, keyed_step_row, keyed_step_from_row);
      });
}

Result<std::vector<SeqStep>, Error> PostgresJournal::steps_after(const FlowId& flow_id,
                                                                 std::uint64_t after_seq,
                                                                 std::uint32_t limit) {
  auto after64 = to_i64("seq", after_seq);
  if (!after64.ok()) return after64.error();
  return run<std::vector<SeqStep>>([&](PgConnection& conn) -> Result<std::vector<SeqStep>, Error> {
    PgParams p;
    p.text(flow_id).int64(*after64).int64(std::int64_t{limit});
    auto r = conn.exec(pg_sql::kStepsAfterSql, p);
    if (!r.ok()) return r.error();
    return all_rows<SeqStep, SeqStepRow>(*r, seq_step_row, seq_step_from_row);
  });
}

Result<std::optional<FlowDescriptor>, Error> PostgresJournal::get_flow(const FlowId& flow_id) {
  return run<std::optional<FlowDescriptor>>(
      [&](PgConnection& conn) -> Result<std::optional<FlowDescriptor>, Error> {
        PgParams p;
        p.text(flow_id);
        auto r = conn.exec(pg_sql::kGetFlowSql, p);
        if (!r.ok()) return r.error();
        return first_row<FlowDescriptor>(*r, flow_row, flow_from_row);
      });
}

Result<std::optional<std::uint64_t>, Error> PostgresJournal::last_seq(const FlowId& flow_id) {
  return run<std::optional<std::uint64_t>>(
      [&](PgConnection& conn) -> Result<std::optional<std::uint64_t>, Error> {
        PgParams p;
        p.text(flow_id);
        auto r = conn.exec(pg_sql::kLastSeqSql, p);
        if (!r.ok()) return r.error();
        // max() over no rows is one row holding NULL.
        if (r->rows() == 0 || r->is_null(0, 0)) return std::optional<std::uint64_t>();
        const std::int64_t max = r->int64(0, 0);
        if (auto status = r->read_status(); !status.ok()) return status.error();
        if (max < 0) return Error::corrupt("seq", max);
        return std::optional<std::uint64_t>(static_cast<std::uint64_t>(max));
      });
}

Status<Error> PostgresJournal::complete_flow(const FlowId& flow_id, FlowStatus status) {
  auto done = run<bool>([&](PgConnection& conn) -> Result<bool, Error> {
    PgParams p;
    p.text(flow_id).text(flow_status_text(status));
    if (auto r = conn.exec(pg_sql::kCompleteFlowSql, p); !r.ok()) return r.error();
    return true;
  });
  if (!done.ok()) return done.error();
  return {};
}

Result<bool, Error> PostgresJournal::complete_flow_as(const ProcessId& holder,
                                                      const FlowId& flow_id, FlowStatus status) {
  return run<bool>([&](PgConnection& conn) -> Result<bool, Error> {
    PgParams p;
    p.text(flow_id).text(flow_status_text(status)).text(holder);
    auto r = conn.exec(pg_sql::kCompleteFlowAsSql, p);
    if (!r.ok()) return r.error();
    return r->changed_rows() == 1;
  });
}

Result<std::vector<FlowDescriptor>, Error> PostgresJournal::incomplete_flows(bool expired) {
  return run<std::vector<FlowDescriptor>>(
      [&](PgConnection& conn) -> Result<std::vector<FlowDescriptor>, Error> {
        auto r = conn.exec(expired ? pg_sql::kIncompleteExpiredSql : pg_sql::kIncompleteLiveSql,
                           PgParams());
        if (!r.ok()) return r.error();
        return all_rows<FlowDescriptor, FlowRowData>(*r, flow_row, flow_from_row);
      });
}

Result<bool, Error> PostgresJournal::acquire_lease(const FlowId& flow_id, const ProcessId& holder,
                                                   std::uint64_t ttl_ms) {
  const std::int64_t ttl = ms_param(ttl_ms);
  return run<bool>([&](PgConnection& conn) -> Result<bool, Error> {
    PgParams p;
    p.text(flow_id).text(holder).int64(ttl);
    auto r = conn.exec(pg_sql::kAcquireLeaseSql, p);
    if (!r.ok()) return r.error();
    return r->changed_rows() == 1;
  });
}

Status<Error> PostgresJournal::put_cache(const CacheKey& key, const Bytes& value,
                                         std::uint64_t ttl_ms) {
  const std::int64_t ttl = ms_param(ttl_ms);
  auto done = run<bool>([&](PgConnection& conn) -> Result<bool, Error> {
    PgParams p;
    p.text(key).bytes(value).int64(ttl);
    if (auto r = conn.exec(pg_sql::kPutCacheSql, p); !r.ok()) return r.error();
    return true;
  });
  if (!done.ok()) return done.error();
  return {};
}

Result<std::optional<Bytes>, Error> PostgresJournal::get_cache(const CacheKey& key) {
  return run<std::optional<Bytes>>([&](PgConnection& conn) -> Result<std::optional<Bytes>, Error> {
    PgParams p;
    p.text(key);
    auto r = conn.exec(pg_sql::kGetCacheSql, p);
    if (!r.ok()) return r.error();
    if (r->rows() == 0) return std::optional<Bytes>();
    Bytes value = r->bytes(0, 0);
    if (auto s = r->read_status(); !s.ok()) return s.error();
    return std::optional<Bytes>(std::move(value));
  });
}

Result<std::vector<FlowDescriptor>, Error> PostgresJournal::flows_by_entrypoint(
    std::string_view entrypoint) {
  return run<std::vector<FlowDescriptor>>(
      [&](PgConnection& conn) -> Result<std::vector<FlowDescriptor>, Error> {
        PgParams p;
        p.text(entrypoint);
        auto r = conn.exec(pg_sql::kFlowsByEntrypointSql, p);
        if (!r.ok()) return r.error();
        return all_rows<FlowDescriptor, FlowRowData>(*r, flow_row, flow_from_row);
      });
}

Result<std::vector<KeyedStep>, Error> PostgresJournal::steps_for_flow(const FlowId& flow_id) {
  return run<std::vector<KeyedStep>>(
      [&](PgConnection& conn) -> Result<std::vector<KeyedStep>, Error> {
        PgParams p;
        p.text(flow_id);
        auto r = conn.exec(pg_sql::kStepsForFlowSql, p);
        if (!r.ok()) return r.error();
        return all_rows<KeyedStep, KeyedStepRow>(*r, keyed_step_row, keyed_step_from_row);
      });
}

}  // namespace vorn::journal
