#include "journal/postgres_journal.h"

#include <future>
#include <utility>

#include "journal/journal_queries.h"
#include "journal/pg_session.h"
#include "journal/pg_statements.h"
#include "journal/pg_write_session.h"
#include "journal/schema.h"

namespace vorn::journal {
namespace {

constexpr std::int64_t eight_byte_key(const char (&text)[9]) {
  std::uint64_t key = 0;
  for (int i = 0; i < 8; ++i) key = (key << 8) | static_cast<unsigned char>(text[i]);
  return static_cast<std::int64_t>(key);
}
static_assert(PostgresJournal::kSchemaLockKey == eight_byte_key("VORNJRNL"));

// The schema: the script under the advisory lock, released whatever the script did; then
// the check that the database holds the schema version this system knows.
Status<Error> create_schema(SqlSession& session) {
  {
    SqlQuery lock(session, pg_sql::kLockSql);
    if (auto locked = lock.int64(PostgresJournal::kSchemaLockKey).run(); !locked.ok()) {
      return locked.error();
    }
  }
  Status<Error> created = session.run_script(kPostgresSchemaScript);
  {
    SqlQuery unlock(session, pg_sql::kUnlockSql);
    (void)unlock.int64(PostgresJournal::kSchemaLockKey).run();
  }
  if (!created.ok()) return created;
  return JournalQueries(session, pg_sql::kDialect).check_schema_version();
}

}  // namespace

PostgresJournal::PostgresJournal(PgConnectOptions options, std::unique_ptr<Pool> pool)
    : SqlJournal(pg_sql::kDialect, nullptr), options_(std::move(options)), pool_(std::move(pool)) {}

Result<std::unique_ptr<PostgresJournal::Pool>, Error> PostgresJournal::start_pool(
    const PgConnectOptions& options) {
  auto pool = std::make_unique<Pool>();
  pool->workers.reserve(kWorkers);
  std::vector<PgWorker*> lanes;
  for (std::size_t i = 0; i < kWorkers; ++i) {
    auto worker = PgWorker::start(options, &pool->writes);
    if (!worker.ok()) return std::move(worker).error();
    pool->workers.push_back(std::move(worker).value());
    lanes.push_back(pool->workers.back().get());
  }
  pool->writes.set_lanes(std::move(lanes));
  return pool;
}

Result<PostgresJournal::Pool*, Error> PostgresJournal::pool() {
  return pool_.try_get_or_make<Result<Pool*, Error>>([this] { return start_pool(options_); });
}

Status<Error> PostgresJournal::run(SessionBody body) {
  auto pool = this->pool();
  if (!pool.ok()) return std::move(pool).error();
  Pool& p = **pool;
  const std::size_t dealt = p.next.fetch_add(1, std::memory_order_relaxed) % kWorkers;
  // The dealt worker, or when it is busy (a batch of writes on a lane, say) the next idle
  // one after it: an operation queues behind another only when no connection is idle.
  for (std::size_t k = 0; k < kWorkers; ++k) {
    if (auto ran = run_here(*p.workers[(dealt + k) % kWorkers], body)) return *std::move(ran);
  }
  return send_to(*p.workers[dealt], body);
}

Status<Error> PostgresJournal::run_renewal(SessionBody body) {
  auto pool = this->pool();
  if (!pool.ok()) return std::move(pool).error();
  Pool& p = **pool;
  std::shared_ptr<PgWorker> worker;
  {
    MutexLock lock(p.renewal_mu);
    if (!p.renewal) {
      auto started = PgWorker::start(options_);
      if (!started.ok()) return std::move(started).error();
      p.renewal = std::move(started).value();
    }
    worker = p.renewal;
  }
  Status<Error> ran = run_on(*worker, body);
  if (!ran.ok() && ran.error().kind() == Error::Kind::kWorkerGone) {
    // A worker that ended serves nothing more: the next renewal starts another.
    MutexLock lock(p.renewal_mu);
    if (p.renewal == worker) p.renewal.reset();
  }
  return ran;
}

Status<Error> PostgresJournal::run_write(SessionBody body) {
  auto pool = this->pool();
  if (!pool.ok()) return std::move(pool).error();
  PgWriteSession session((*pool)->writes);
  body(session);
  return {};
}

std::size_t PostgresJournal::writes_waiting() {
  auto pool = this->pool();
  return pool.ok() ? (*pool)->writes.waiting() : 0;
}

Status<Error> PostgresJournal::run_on(PgWorker& worker, SessionBody body) {
  if (auto ran = run_here(worker, body)) return *std::move(ran);
  return send_to(worker, body);
}

std::optional<Status<Error>> PostgresJournal::run_here(PgWorker& worker, SessionBody body) {
  // An idle worker lends its connection to this thread: no hand-off either way.
  bool ran = false;
  if (!worker.run_here([&](PgConnection& conn) {
        PgSession session(conn);
        body(session);
        ran = true;
      })) {
    return std::nullopt;
  }
  if (ran) return Status<Error>();
  return Status<Error>(Error::worker_gone());  // the job threw, which ends the worker
}

Status<Error> PostgresJournal::send_to(PgWorker& worker, SessionBody body) {
  // The job owns the only promise: a job dropped unrun breaks it, which the wait below
  // reads as the worker having gone.
  auto reply = std::make_shared<std::promise<void>>();
  std::future<void> answer = reply->get_future();
  auto sent = worker.send([body, reply](PgConnection& conn) {
    PgSession session(conn);
    body(session);
    reply->set_value();
  });
  if (!sent.ok()) return sent;
  reply.reset();
  try {
    answer.get();
    return {};
  } catch (const std::future_error&) {
    return Error::worker_gone();
  }
}

Result<std::shared_ptr<PostgresJournal>, Error> PostgresJournal::open(
    std::string_view location, std::chrono::milliseconds reply_timeout) {
  auto options = PgConnectOptions::parse(location);
  if (!options.ok()) return std::move(options).error();
  options->set_reply_timeout(reply_timeout);
  auto pool = start_pool(*options);
  if (!pool.ok()) return std::move(pool).error();
  std::shared_ptr<PostgresJournal> journal(
      new PostgresJournal(std::move(options).value(), std::move(pool).value()));
  Status<Error> created;
  auto schema = [&](SqlSession& session) { created = create_schema(session); };
  if (auto ran = journal->run(SessionBody(schema)); !ran.ok()) return std::move(ran).error();
  if (!created.ok()) return std::move(created).error();
  journal->purge_expired_cache();
  return journal;
}

}  // namespace vorn::journal
