// What only the PostgreSQL journal does: its connection settings, worker threads and
// dealing, the server clock, the schema applied on every open, broken connections.

#include "journal/postgres_journal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/eventually.h"
#include "blocked_workers.h"
#include "journal/pg_connection.h"
#include "journal/pg_worker.h"
#include "journal_backends.h"

namespace vorn::journal {
namespace {

using testing::BlockedWorkers;
using testing::PostgresStore;
using testing::Strings;

// Threads of this process, and those among them with the workers' name.
struct ThreadCount {
  int all = 0;
  int workers = 0;
};

ThreadCount count_threads() {
  // ThreadSanitizer's runtime starts a thread of its own along with the process's first
  // thread; one thread started up front keeps it out of the differences counted here.
  static const bool runtime_threads_started = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)runtime_threads_started;
  ThreadCount count;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count.all;
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    count.workers += name == kPgWorkerThreadName.substr(0, 15);
  }
  return count;
}

// A loopback TCP port that completes connections and then never answers: the kernel
// accepts them into the listen backlog and nobody reads.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The error text of a failed result, or "succeeded".
template <class R>
std::string failure(const R& result) {
  return result.ok() ? std::string("succeeded") : result.error().text();
}

class PostgresJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VORN_REQUIRE_POSTGRES();
    store_ = std::make_unique<PostgresStore>();
  }

  std::shared_ptr<PostgresJournal> open() {
    auto j = PostgresJournal::open(store_->location());
    EXPECT_TRUE(j.ok()) << j.error().text();
    return j.ok() ? *j : nullptr;
  }

  // The last statement of each other connection to the test's database, by backend pid.
  std::map<std::string, std::string> last_statements() {
    std::map<std::string, std::string> out;
    for (const std::string& row :
         store_->rows("SELECT pid, query FROM pg_stat_activity WHERE datname = current_database() "
                      "AND pid <> pg_backend_pid()")) {
      const auto bar = row.find('|');
      out[row.substr(0, bar)] = row.substr(bar + 1);
    }
    return out;
  }

  // The one value of a one-row, one-column query.
  std::string value(const std::string& sql) {
    const Strings rows = store_->rows(sql);
    EXPECT_EQ(rows.size(), 1u) << sql;
    return rows.empty() ? std::string() : rows[0];
  }

  // The pid of the one connection whose last statement starts with `prefix`.
  std::string backend_that_ran(const std::string& prefix) {
    std::vector<std::string> pids;
    for (const auto& [pid, query] : last_statements()) {
      if (query.starts_with(prefix)) pids.push_back(pid);
    }
    EXPECT_EQ(pids.size(), 1u) << prefix;
    return pids.empty() ? std::string() : pids[0];
  }

  std::unique_ptr<PostgresStore> store_;
};

TEST(PostgresConnectOptionsTest, DefaultsFillOnlyWhatTheLocationLeavesOut) {
  struct Case {
    const char* location;
    const char* connect_timeout;
    const char* sslmode;
    const char* client_encoding;
  };
  const Case cases[] = {
      {"postgres://u@db.internal/app", "10", "disable", "UTF8"},
      {"postgres://u@db.internal/app?connect_timeout=3", "3", "disable", "UTF8"},
      {"postgres://u@db.internal/app?sslmode=require", "10", "require", "UTF8"},
      {"postgres://u@db.internal/app?sslmode=verify-full&client_encoding=LATIN1", "10",
       "verify-full", "LATIN1"},
  };
  for (const auto& c : cases) {
    auto options = PgConnectOptions::parse(c.location);
    ASSERT_TRUE(options.ok()) << c.location;
    EXPECT_EQ(options->get("connect_timeout"), c.connect_timeout) << c.location;
    EXPECT_EQ(options->get("sslmode"), c.sslmode) << c.location;
    EXPECT_EQ(options->get("client_encoding"), c.client_encoding) << c.location;
    EXPECT_EQ(options->get("host"), "db.internal") << c.location;
  }
  // TCP keepalives and a user timeout, so that a host that went away breaks the
  // connection; a location's own values win.
  const std::pair<const char*, const char*> tcp_defaults[] = {
      {"keepalives", "1"},       {"keepalives_idle", "5"},      {"keepalives_interval", "5"},
      {"keepalives_count", "3"}, {"tcp_user_timeout", "20000"},
  };
  auto options = PgConnectOptions::parse("postgres://u@db.internal/app");
  ASSERT_TRUE(options.ok());
  for (const auto& [keyword, value] : tcp_defaults) EXPECT_EQ(options->get(keyword), value);
  EXPECT_EQ(options->reply_timeout(), std::chrono::seconds(20));
  auto own = PgConnectOptions::parse("postgres://u@h/app?keepalives_idle=60&tcp_user_timeout=0");
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->get("keepalives_idle"), "60");
  EXPECT_EQ(own->get("tcp_user_timeout"), "0");
}

// libpq names the token it cannot parse, and that token may be the password.
TEST(PostgresConnectOptionsTest, UnparseableLocationsFailWithoutShowingCredentials) {
  struct Case {
    const char* location;
    const char* expected;
  };
  const Case cases[] = {
      {"postgres://u:p%zzw@h/db", "journal storage error: invalid percent-encoded token: \"***\""},
      {"postgres://u:pw@[::1/db",
       "journal storage error: end of string reached when looking for matching \"]\" in IPv6 "
       "host address in URI: \"postgres://***@[::1/db\""},
      {"postgres://h/db?password=se%zz",
       "journal storage error: invalid percent-encoded token: \"***\""},
      {"postgres://u:pw@h/db?foo=1", "journal storage error: invalid URI query parameter: \"foo\""},
  };
  const ThreadCount before = count_threads();
  for (const auto& c : cases) {
    auto j = PostgresJournal::open(c.location);
    ASSERT_FALSE(j.ok()) << c.location;
    EXPECT_EQ(j.error().kind(), Error::Kind::kPostgres);
    EXPECT_EQ(j.error().text(), c.expected);
  }
  EXPECT_EQ(count_threads().all, before.all);
}

TEST_F(PostgresJournalTest, FreshDatabaseHasTheWholeSchemaOnce) {
  auto j = open();
  ASSERT_TRUE(j);
  EXPECT_EQ(
      store_->rows("SELECT table_name || '.' || column_name || ' ' || data_type || ' ' || "
                   "is_nullable FROM information_schema.columns WHERE table_schema = 'public' "
                   "ORDER BY table_name, ordinal_position"),
      (Strings{
          "cache.key text NO",           "cache.value bytea NO",
          "cache.expires_at bigint NO",  "flows.flow_id text NO",
          "flows.entrypoint text NO",    "flows.args_hash text NO",
          "flows.code_hash text YES",    "flows.status text NO",
          "flows.lease_holder text YES", "flows.lease_expires bigint YES",
          "flows.created_at bigint NO",  "flows.updated_at bigint NO",
          "outbox.id bigint NO",         "outbox.flow_id text YES",
          "outbox.destination text NO",  "outbox.payload bytea NO",
          "outbox.status text NO",       "queue.flow_id text NO",
          "queue.entrypoint text NO",    "queue.enqueued_at bigint NO",
          "queue.not_before bigint YES", "queue.started_at bigint YES",
          "steps.flow_id text NO",       "steps.seq bigint NO",
          "steps.step_key text NO",      "steps.kind text NO",
          "steps.attempt bigint NO",     "steps.outcome text NO",
          "steps.payload bytea YES",     "steps.error_class text YES",
          "steps.started_at bigint NO",  "steps.ended_at bigint YES",
          "vorn_meta.key text NO",       "vorn_meta.value text NO",
      }));
  EXPECT_EQ(store_->rows("SELECT indexname FROM pg_indexes WHERE schemaname = 'public' AND "
                         "indexname NOT LIKE '%_pkey' ORDER BY 1"),
            (Strings{"cache_expiry", "flows_incomplete", "queue_ready", "queue_started",
                     "steps_by_key"}));
  EXPECT_EQ(store_->rows("SELECT key, value FROM vorn_meta"), (Strings{"schema_version|1"}));
}

TEST_F(PostgresJournalTest, ReopeningKeepsRowsAndPurgesExpiredCacheQuietly) {
  {
    auto j = open();
    ASSERT_TRUE(j);
    ASSERT_TRUE(j->begin_flow(NewFlow{"f1", "py:m:main", "h", std::nullopt}).ok());
    StepOutcome s{StepKind::kEffect, 1, StepStatus::kOk, Bytes{1, 2}, std::nullopt, 5, 6};
    ASSERT_TRUE(j->acquire_lease("f1", "pid-1", 60'000).ok());
    ASSERT_TRUE(j->record_step_as("pid-1", "f1", 0, "k", s).ok());
    ASSERT_TRUE(j->put_cache("gone", {1}, 0).ok());  // expires_at = the server's now
    ASSERT_TRUE(j->put_cache("kept", {2}, 3'600'000).ok());
  }
  store_->exec("INSERT INTO outbox (destination, payload) VALUES ('d', '\\x00')");
  const char* kEverything[] = {
      "SELECT * FROM flows",
      "SELECT * FROM steps",
      "SELECT * FROM vorn_meta",
      "SELECT * FROM outbox",
      "SELECT count(*) FROM pg_indexes WHERE schemaname = 'public'",
  };
  std::vector<Strings> before;
  for (const char* sql : kEverything) before.push_back(store_->rows(sql));

  ::testing::internal::CaptureStderr();
  auto j = open();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(j);
  EXPECT_EQ(printed, "");  // the script's "already exists, skipping" notices stay quiet
  for (std::size_t i = 0; i < std::size(kEverything); ++i) {
    EXPECT_EQ(store_->rows(kEverything[i]), before[i]) << kEverything[i];
  }
  EXPECT_EQ(store_->rows("SELECT key FROM cache"), (Strings{"kept"}));
}

TEST_F(PostgresJournalTest, OpenStartsEightNamedWorkersAndDroppingJoinsThem) {
  const ThreadCount before = count_threads();
  auto j = open();
  ASSERT_TRUE(j);
  const ThreadCount open_count = count_threads();
  EXPECT_EQ(open_count.workers - before.workers, 8);
  EXPECT_EQ(open_count.all - before.all, 8);
  EXPECT_EQ(store_->rows("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                         "current_database() AND pid <> pg_backend_pid()"),
            (Strings{"8"}));
  j.reset();
  EXPECT_EQ(count_threads().all, before.all);
}

// A process whose flows keep every worker busy with step writes must still renew its
// leases: renewals run on a connection of their own, opened by the first of them.
TEST_F(PostgresJournalTest, LeaseRenewalsDoNotQueueBehindTheWorkers) {
  auto j = open();
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->begin_flow(NewFlow{"f", "py:m:main", "h", std::nullopt}).ok());
  ASSERT_TRUE(*j->acquire_lease("f", "pid-1", 60'000));

  // Every worker blocks in a statement on a table another connection has locked, with more
  // queued behind each.
  vorn::testing::RawPg locker(store_->location());
  locker.exec("BEGIN");
  locker.exec("LOCK TABLE cache IN ACCESS EXCLUSIVE MODE");
  std::vector<std::future<bool>> writes;
  for (std::size_t i = 0; i < 2 * PostgresJournal::kWorkers; ++i) {
    writes.push_back(std::async(std::launch::async, [&j, i] {
      return j->put_cache("k" + std::to_string(i), Bytes{1}, 60'000).ok();
    }));
  }
  const std::string locker_pid = locker.value("SELECT pg_backend_pid()");
  ASSERT_TRUE(vorn::testing::eventually([&] {
    return store_->rows(
               "SELECT count(*) FROM pg_stat_activity WHERE datname = "
               "current_database() AND wait_event_type = 'Lock'") ==
           Strings{std::to_string(PostgresJournal::kWorkers)};
  }));

  auto renewal =
      std::async(std::launch::async, [&j] { return j->renew_leases("pid-1", 60'000, {"f"}); });
  const std::future_status status = renewal.wait_for(std::chrono::seconds(10));
  locker.exec("COMMIT");  // whatever happened, the workers go on
  ASSERT_EQ(status, std::future_status::ready);
  auto renewed = renewal.get();
  ASSERT_TRUE(renewed.ok()) << renewed.error().text();
  EXPECT_EQ(*renewed, std::vector<FlowId>{"f"});
  for (auto& write : writes) EXPECT_TRUE(write.get());
  // The journal's connections: its workers and the renewals' own.
  EXPECT_EQ(store_->rows("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                         "current_database() AND pid <> pg_backend_pid() AND pid <> " +
                         locker_pid),
            (Strings{std::to_string(PostgresJournal::kWorkers + 1)}));
}

// Every operation goes to the next worker in rotation, so eight different operations
// from one thread end up as the last statements of the eight connections.
TEST_F(PostgresJournalTest, ConsecutiveOperationsGoToConsecutiveConnections) {
  auto j = open();
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->get_cache("a").ok());
  ASSERT_TRUE(j->get_flow("b").ok());
  EXPECT_NE(backend_that_ran("SELECT value FROM cache"),
            backend_that_ran("SELECT flow_id, entrypoint"));

  ASSERT_TRUE(j->flows_by_entrypoint("c").ok());
  ASSERT_TRUE(j->steps_for_flow("d").ok());
  ASSERT_TRUE(j->incomplete_flows(true).ok());
  ASSERT_TRUE(j->incomplete_flows(false).ok());
  ASSERT_TRUE(j->step_at("e", 0).ok());
  ASSERT_TRUE(j->last_seq("f").ok());
  std::set<std::string> statements;
  for (const auto& [pid, query] : last_statements()) statements.insert(query);
  EXPECT_EQ(statements.size(), 8u);  // each connection ran a different one of the eight
}

TEST_F(PostgresJournalTest, CacheWithTtlZeroIsExpiredAtOnceButStaysUntilThePurge) {
  auto j = open();
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->put_cache("k", {1}, 0).ok());
  auto got = j->get_cache("k");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(store_->rows("SELECT count(*) FROM cache"), (Strings{"1"}));

  // Expiry is the server's clock plus the ttl, on whichever connection wrote it.
  const std::int64_t before = store_->now_ms();
  ASSERT_TRUE(j->put_cache("k", {2}, 60'000).ok());
  const std::int64_t after = store_->now_ms();
  const std::int64_t expires = std::stoll(store_->rows("SELECT expires_at FROM cache")[0]);
  EXPECT_GE(expires, before + 60'000);
  EXPECT_LE(expires, after + 60'000);
  got = j->get_cache("k");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::optional<Bytes>(Bytes{2}));
}

TEST_F(PostgresJournalTest, SeqBeyondSignedRangeNeverReachesTheServer) {
  auto j = open();
  ASSERT_TRUE(j);
  const std::uint64_t seq = std::uint64_t{1} << 63;
  StepOutcome s{StepKind::kEffect, 0, StepStatus::kRunning, std::nullopt,
                std::nullopt,      1, std::nullopt};
  const std::string expected =
      "journal column `seq` holds a value outside the schema contract: \"9223372036854775808\"";
  EXPECT_EQ(failure(j->record_step_as("pid-1", "f", seq, "k", s)), expected);
  EXPECT_EQ(failure(j->step_at("f", seq)), expected);
  for (const auto& [pid, query] : last_statements()) {
    EXPECT_EQ(query.find("steps"), std::string::npos) << query;
  }
}

// Column types the schema rules out but a database altered by other tools may have.
TEST_F(PostgresJournalTest, ColumnOfAnotherTypeOrAnUnexpectedNullFailsTheRead) {
  auto j = open();
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->begin_flow(NewFlow{"f", "py:m:main", "h", std::nullopt}).ok());
  StepOutcome s{StepKind::kEffect, 1, StepStatus::kOk, std::nullopt, std::nullopt, 5, 6};
  ASSERT_TRUE(j->acquire_lease("f", "pid-1", 60'000).ok());
  ASSERT_TRUE(j->record_step_as("pid-1", "f", 0, "k", s).ok());
  ASSERT_TRUE(j->put_cache("c", {1}, 60'000).ok());
  store_->exec(
      "ALTER TABLE steps ALTER COLUMN attempt TYPE text;"
      "ALTER TABLE flows ALTER COLUMN created_at DROP NOT NULL;"
      "UPDATE flows SET created_at = NULL;"
      "ALTER TABLE cache ALTER COLUMN value TYPE text USING encode(value, 'hex')");
  struct Case {
    std::string got;
    const char* expected;
  };
  const Case cases[] = {
      {failure(j->step_at("f", 0)), "column 2 (attempt) has type text, expected bigint"},
      {failure(j->steps_for_flow("f")), "column 2 (attempt) has type text, expected bigint"},
      {failure(j->get_flow("f")), "column 7 (created_at) is NULL, expected bigint"},
      {failure(j->get_cache("c")), "column 0 (value) has type text, expected bytea"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, std::string("journal storage error: ") + c.expected);
  }
}

TEST_F(PostgresJournalTest, UnreachableServerFailsAndLeavesNoWorkerThread) {
  SilentListener silent;
  const ThreadCount before = count_threads();
  // libpq waits at least 2 s, whatever smaller timeout is asked for.
  auto j = PostgresJournal::open("postgres://u:s3cret@127.0.0.1:" + std::to_string(silent.port()) +
                                 "/db?connect_timeout=2");
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().kind(), Error::Kind::kPostgres);
  EXPECT_TRUE(j.error().text().starts_with("journal storage error: ")) << j.error().text();
  EXPECT_NE(j.error().text().find("timeout expired"), std::string::npos) << j.error().text();
  EXPECT_EQ(j.error().text().find("s3cret"), std::string::npos) << j.error().text();
  EXPECT_EQ(count_threads().all, before.all);
}

TEST_F(PostgresJournalTest, TlsIsUsedOnlyWhenTheLocationAsksForIt) {
  // The test server has no TLS: a location that requires it cannot connect, one that
  // merely prefers it connects in the clear, as does one that says nothing.
  auto required = PostgresJournal::open(store_->location() + "?sslmode=require");
  ASSERT_FALSE(required.ok());
  EXPECT_NE(required.error().text().find("server does not support SSL"), std::string::npos)
      << required.error().text();
  auto preferred = PostgresJournal::open(store_->location() + "?sslmode=prefer");
  EXPECT_TRUE(preferred.ok());
  auto unsaid = PostgresJournal::open(store_->location());
  EXPECT_TRUE(unsaid.ok());
}

// A connection the server closed while it sat idle is replaced before the next
// operation dealt to its worker, which then succeeds.
TEST_F(PostgresJournalTest, BackendTerminatedWhileIdleIsReplacedWithoutFailing) {
  auto j = open();
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->begin_flow(NewFlow{"f", "py:m:main", "h", std::nullopt}).ok());
  ASSERT_TRUE(j->get_cache("marker").ok());
  const std::string pid = backend_that_ran("SELECT value FROM cache");
  ASSERT_EQ(store_->rows("SELECT pg_terminate_backend(" + pid + ", 10000)"), (Strings{"t"}));

  // The marker went to worker w; operation 7 below is the next one dealt to w.
  for (int i = 0; i < 24; ++i) {
    auto got = j->get_flow("f");
    ASSERT_TRUE(got.ok()) << i << ": " << got.error().text();
    EXPECT_TRUE(got->has_value()) << i;
  }
  const auto sessions = last_statements();
  EXPECT_EQ(sessions.size(), 8u);
  EXPECT_EQ(sessions.count(pid), 0u);
}

// A connection that breaks under a running operation fails that operation with the
// reason; the worker reconnects before its next job.
TEST_F(PostgresJournalTest, BackendTerminatedUnderAnOperationFailsItThenReconnects) {
  auto options = PgConnectOptions::parse(store_->location());
  ASSERT_TRUE(options.ok());
  std::promise<std::string> first_pid, sleep_result, second_pid;
  auto backend_pid = [](PgConnection& conn) {
    auto r = conn.exec("SELECT pg_backend_pid()::text", PgParams());
    return r.ok() ? r->text(0, 0) : failure(r);
  };
  auto worker = PgWorker::start(*options);
  ASSERT_TRUE(worker.ok()) << worker.error().text();
  ASSERT_TRUE((*worker)
                  ->send([&](PgConnection& conn) {
                    first_pid.set_value(backend_pid(conn));
                    sleep_result.set_value(failure(conn.exec("SELECT pg_sleep(60)", PgParams())));
                  })
                  .ok());
  const std::string pid = first_pid.get_future().get();
  ASSERT_EQ(store_->rows("SELECT pg_terminate_backend(" + pid + ", 10000)"), (Strings{"t"}));
  const std::string slept = sleep_result.get_future().get();
  EXPECT_TRUE(slept.starts_with("journal storage error: ")) << slept;

  ASSERT_TRUE(
      (*worker)->send([&](PgConnection& conn) { second_pid.set_value(backend_pid(conn)); }).ok());
  const std::string next = second_pid.get_future().get();
  EXPECT_NE(next, pid);
  EXPECT_EQ(next.find_first_not_of("0123456789"), std::string::npos) << next;
}

// While the database refuses connections, every operation dealt to the worker that lost
// its connection fails at once with the reason, and the worker tries again for the next.
TEST_F(PostgresJournalTest, WorkerWithoutAConnectionTriesAgainForEveryOperation) {
  auto j = open();
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->begin_flow(NewFlow{"f", "py:m:main", "h", std::nullopt}).ok());
  ASSERT_TRUE(j->get_cache("marker").ok());
  const std::string pid = backend_that_ran("SELECT value FROM cache");
  vorn::testing::RawPg admin(*vorn::testing::test_postgres());  // not on the database itself
  admin.exec("ALTER DATABASE " + store_->database() + " ALLOW_CONNECTIONS false");
  ASSERT_EQ(store_->rows("SELECT pg_terminate_backend(" + pid + ", 10000)"), (Strings{"t"}));

  std::map<int, std::string> failed;
  auto run = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      auto got = j->get_flow("f");
      if (!got.ok()) failed[i] = got.error().text();
    }
  };
  run(0, 24);
  ASSERT_EQ(failed.size(), 3u);  // operations 7, 15 and 23 are dealt to that worker
  EXPECT_TRUE(failed.count(7) && failed.count(15) && failed.count(23));
  for (int i : {15, 23}) {
    EXPECT_NE(failed[i].find("is not currently accepting connections"), std::string::npos)
        << failed[i];
  }

  admin.exec("ALTER DATABASE " + store_->database() + " ALLOW_CONNECTIONS true");
  failed.clear();
  run(24, 48);
  EXPECT_TRUE(failed.empty()) << failed.begin()->second;
}

// Statements are prepared once per session; one whose preparation failed is prepared
// again on its next use rather than remembered as failed.
TEST_F(PostgresJournalTest, StatementThatFailedToPrepareIsPreparedAgainLater) {
  auto options = PgConnectOptions::parse(store_->location());
  ASSERT_TRUE(options.ok());
  auto conn = PgConnection::connect(*options);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  constexpr char kCount[] = "SELECT count(*) FROM later WHERE n > $1";
  auto count = [&] {
    PgParams p;
    p.int64(0);
    return conn->exec(kCount, p);
  };
  auto missing = count();
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("relation \"later\" does not exist"), std::string::npos)
      << missing.error().text();

  store_->exec("CREATE TABLE later (n BIGINT); INSERT INTO later VALUES (1), (2)");
  for (int use = 0; use < 3; ++use) {
    auto found = count();
    ASSERT_TRUE(found.ok()) << use << ": " << found.error().text();
    EXPECT_EQ(found->int64(0, 0), 2) << use;
  }
}

TEST_F(PostgresJournalTest, WorkerEndedByAFaultIsGone) {
  auto options = PgConnectOptions::parse(store_->location());
  ASSERT_TRUE(options.ok());
  auto worker = PgWorker::start(*options);
  ASSERT_TRUE(worker.ok()) << worker.error().text();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE((*worker)
                  ->send([released](PgConnection&) {
                    released.wait();
                    throw std::runtime_error("fault");
                  })
                  .ok());
  auto queued = std::make_shared<std::promise<int>>();
  std::future<int> queued_result = queued->get_future();
  ASSERT_TRUE((*worker)->send([queued](PgConnection&) { queued->set_value(1); }).ok());
  queued.reset();
  release.set_value();
  EXPECT_THROW(queued_result.get(), std::future_error);  // dropped unrun
  auto later = (*worker)->send([](PgConnection&) {});
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().text(), "journal connection worker thread is no longer running");
}

// A batch is one transaction: every statement committed, or none. A statement that fails
// is named, so that its write alone gets the error; a commit that fails fails the batch.
// The connection serves on either way.
TEST_F(PostgresJournalTest, BatchCommitsAllOrNothingAndNamesTheStatementThatFailed) {
  store_->exec(
      "CREATE TABLE parent (n BIGINT PRIMARY KEY);"
      "CREATE TABLE t (n BIGINT PRIMARY KEY CHECK (n >= 0), p BIGINT REFERENCES parent "
      "DEFERRABLE INITIALLY DEFERRED)");
  auto options = PgConnectOptions::parse(store_->location());
  ASSERT_TRUE(options.ok());
  auto conn = PgConnection::connect(*options);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  constexpr char kInsert[] = "INSERT INTO t (n, p) VALUES ($1, $2)";
  struct Case {
    std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> rows;  // n, p
    std::optional<std::size_t> failed;  // absent: all committed, or the commit failed
    const char* error;                  // part of the error; null when all committed
  };
  const Case cases[] = {
      {{{1, std::nullopt}, {2, std::nullopt}, {3, std::nullopt}}, std::nullopt, nullptr},
      {{{4, std::nullopt}, {-1, std::nullopt}, {5, std::nullopt}}, 1, "t_n_check"},
      {{{-2, std::nullopt}, {6, std::nullopt}}, 0, "t_n_check"},
      {{{7, std::nullopt}, {1, std::nullopt}}, 1, "duplicate key value"},
      // A deferred constraint is checked by the commit itself.
      {{{8, std::nullopt}, {9, 42}}, std::nullopt, "t_p_fkey"},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<PgParams>> params;
    std::vector<PgStatement> statements;
    for (const auto& [n, p] : c.rows) {
      params.push_back(std::make_unique<PgParams>());
      params.back()->int64(n).int64(p);
      statements.push_back(PgStatement{kInsert, params.back().get()});
    }
    const std::string before = value("SELECT count(*) FROM t");
    auto ran = conn->exec_batch(statements);
    if (c.error == nullptr) {
      ASSERT_TRUE(ran.ok()) << ran.error().error.text();
      EXPECT_EQ(*ran, std::vector<std::uint64_t>(c.rows.size(), 1));
      EXPECT_EQ(value("SELECT count(DISTINCT xmin::text) FROM t"), "1");
    } else {
      ASSERT_FALSE(ran.ok()) << c.error;
      EXPECT_EQ(ran.error().statement, c.failed) << c.error;
      EXPECT_NE(ran.error().error.text().find(c.error), std::string::npos)
          << ran.error().error.text();
      EXPECT_EQ(value("SELECT count(*) FROM t"), before) << c.error;
    }
    EXPECT_FALSE(conn->broken()) << c.error;
  }
  EXPECT_EQ(store_->rows("SELECT n FROM t ORDER BY n"), (Strings{"1", "2", "3"}));
}

// The result of a journal write, as the tests compare it: "true", "false" or the error.
std::string shown(const Result<bool, Error>& r) {
  if (!r.ok()) return r.error().text();
  return *r ? "true" : "false";
}

// Writes handed in while every worker is busy go out together, in one transaction. A
// statement of that batch that fails fails its own write only, with its own error; the
// others are committed, each with the result of its own statement.
TEST_F(PostgresJournalTest, FailedStatementInABatchFailsOnlyItsOwnWrite) {
  auto j = open();
  ASSERT_TRUE(j);
  for (const char* f : {"f0", "f1", "f2", "f3", "f4", "f5", "zz-blocker"}) {
    ASSERT_TRUE(j->begin_flow(NewFlow{f, "py:m:main", "h", std::nullopt}).ok());
    ASSERT_TRUE(*j->acquire_lease(f, std::string(f) == "f3" ? "pid-2" : "pid-1", 60'000));
  }
  const StepOutcome step{StepKind::kEffect, 1, StepStatus::kOk, Bytes{7}, std::nullopt, 5, 6};
  struct Case {
    const char* what;
    std::function<Result<bool, Error>()> write;
    std::string expected;  // "true", "false", or part of the error
  };
  const Case cases[] = {
      {"a fenced step of a flow this holder leases",
       [&] { return j->record_step_as("pid-1", "f0", 1, "k", step); }, "true"},
      {"another one", [&] { return j->record_step_as("pid-1", "f1", 1, "k", step); }, "true"},
      {"a lease on a flow id that is not UTF-8",
       [&] { return j->acquire_lease("f\xff", "pid-1", 60'000); },
       "invalid byte sequence for encoding \"UTF8\""},
      {"a step key that is not UTF-8",
       [&] { return j->record_step_as("pid-1", "f2", 1, "k\xff", step); },
       "invalid byte sequence for encoding \"UTF8\""},
      {"a fenced step of a flow another holder leases",
       [&] { return j->record_step_as("pid-1", "f3", 1, "k", step); }, "false"},
      {"a fenced completion",
       [&] { return j->complete_flow_as("pid-1", "f4", FlowStatus::kCompleted); }, "true"},
      {"a lease renewed by its holder", [&] { return j->acquire_lease("f5", "pid-1", 60'000); },
       "true"},
  };
  BlockedWorkers blocked(store_->location(), j, "zz-blocker");
  std::vector<std::future<Result<bool, Error>>> writes;
  for (const Case& c : cases) writes.push_back(std::async(std::launch::async, c.write));
  ASSERT_TRUE(vorn::testing::eventually([&] { return j->writes_waiting() == std::size(cases); }));
  ASSERT_TRUE(blocked.release());

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string got = shown(writes[i].get());
    if (cases[i].expected == "true" || cases[i].expected == "false") {
      EXPECT_EQ(got, cases[i].expected) << cases[i].what;
    } else {
      EXPECT_TRUE(got.starts_with("journal storage error: ")) << cases[i].what << ": " << got;
      EXPECT_NE(got.find(cases[i].expected), std::string::npos) << cases[i].what << ": " << got;
    }
  }
  EXPECT_EQ(store_->rows("SELECT flow_id FROM steps ORDER BY flow_id"), (Strings{"f0", "f1"}));
  EXPECT_EQ(store_->rows("SELECT flow_id, status FROM flows WHERE flow_id IN ('f3', 'f4') "
                         "ORDER BY flow_id"),
            (Strings{"f3|running", "f4|completed"}));
  // Those that went through went through together.
  EXPECT_EQ(value("SELECT count(DISTINCT x) FROM (SELECT xmin::text AS x FROM steps "
                  "UNION ALL SELECT xmin::text FROM flows WHERE flow_id IN ('f4', "
                  "'f5')) w"),
            "1");
}

// Many flows writing at once, from a thread each, as flows do: each write gets its own
// result (a fenced write on a flow another holder leases is refused, and only that one),
// and lands in its own row.
TEST_F(PostgresJournalTest, ManyFlowsWritingAtOnceEachGetTheirOwnResults) {
  constexpr int kFlows = 24;
  constexpr std::uint64_t kSteps = 12;
  auto j = open();
  ASSERT_TRUE(j);
  auto flow_id = [](int t) { return "m" + std::to_string(100 + t); };
  auto ours = [](int t) { return t % 3 != 0; };
  for (int t = 0; t < kFlows; ++t) {
    ASSERT_TRUE(j->begin_flow(NewFlow{flow_id(t), "py:m:main", "h", std::nullopt}).ok());
    ASSERT_TRUE(*j->acquire_lease(flow_id(t), ours(t) ? "pid-1" : "pid-2", 60'000));
  }
  std::vector<std::future<std::string>> flows;  // what went wrong in each, if anything
  for (int t = 0; t < kFlows; ++t) {
    flows.push_back(std::async(std::launch::async, [&, t] {
      const std::string id = flow_id(t);
      const std::string expected = ours(t) ? "true" : "false";
      std::string wrong;
      auto check = [&](const std::string& what, const Result<bool, Error>& got) {
        if (shown(got) != expected) wrong += id + " " + what + ": " + shown(got) + "; ";
      };
      for (std::uint64_t seq = 1; seq <= kSteps; ++seq) {
        const std::string key = "k" + std::to_string(seq);
        const auto at = static_cast<std::int64_t>(seq);
        check("running " + key,
              j->record_step_as("pid-1", id, seq, key,
                                StepOutcome{StepKind::kEffect, 0, StepStatus::kRunning,
                                            std::nullopt, std::nullopt, at, std::nullopt}));
        check("terminal " + key,
              j->record_step_as(
                  "pid-1", id, seq, key,
                  StepOutcome{StepKind::kEffect, static_cast<std::uint32_t>(seq), StepStatus::kOk,
                              Bytes(id.begin(), id.end()), std::nullopt, at, at + 1}));
      }
      check("completion", j->complete_flow_as("pid-1", id, FlowStatus::kCompleted));
      return wrong;
    }));
  }
  for (auto& flow : flows) EXPECT_EQ(flow.get(), "");

  Strings steps, statuses;
  for (int t = 0; t < kFlows; ++t) {
    if (ours(t)) steps.push_back(flow_id(t) + "|12|1|12|t|1|12");
    statuses.push_back(flow_id(t) + (ours(t) ? "|completed" : "|running"));
  }
  EXPECT_EQ(store_->rows("SELECT flow_id, count(*), min(attempt), max(attempt), "
                         "bool_and(payload = convert_to(flow_id, 'UTF8') AND outcome = 'ok' AND "
                         "step_key = 'k' || seq AND ended_at = seq + 1), min(started_at), "
                         "max(started_at) FROM steps GROUP BY flow_id ORDER BY flow_id"),
            steps);
  EXPECT_EQ(store_->rows("SELECT flow_id, status FROM flows ORDER BY flow_id"), statuses);
}

}  // namespace
}  // namespace vorn::journal

namespace vorn::journal {
namespace {

// Stops the given server processes (SIGSTOP) and lets them go on again when it goes out
// of scope, whatever the test did meanwhile.
class StoppedProcesses {
 public:
  explicit StoppedProcesses(std::vector<pid_t> pids) : pids_(std::move(pids)) {
    for (pid_t pid : pids_) EXPECT_EQ(kill(pid, SIGSTOP), 0) << pid;
  }
  ~StoppedProcesses() { resume(); }
  void resume() {
    for (pid_t pid : pids_) kill(pid, SIGCONT);
    pids_.clear();
  }

 private:
  std::vector<pid_t> pids_;
};

// A server whose backends stopped answering (frozen, but its host still acknowledging)
// fails an operation after the reply timeout instead of blocking it for as long as it
// stays frozen; the worker reconnects once the server answers again.
TEST_F(PostgresJournalTest, FrozenServerFailsAnOperationAfterTheReplyTimeout) {
  constexpr auto kReplyTimeout = std::chrono::milliseconds(1500);
  auto opened = PostgresJournal::open(store_->location(), kReplyTimeout);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  std::shared_ptr<PostgresJournal> j = *opened;
  ASSERT_TRUE(j->begin_flow(NewFlow{"f", "py:m:main", "h", std::nullopt}).ok());
  std::vector<pid_t> backends;
  for (const auto& [pid, query] : last_statements()) backends.push_back(std::stoi(pid));
  ASSERT_EQ(backends.size(), PostgresJournal::kWorkers);

  StoppedProcesses frozen(backends);
  const auto start = std::chrono::steady_clock::now();
  auto answer = std::async(std::launch::async, [&] { return failure(j->get_flow("f")); });
  // Should the operation hang, the server is let go on before the test fails, so that the
  // operation (and the future's destructor, which waits for it) ends.
  const std::future_status status = answer.wait_for(std::chrono::seconds(15));
  if (status != std::future_status::ready) frozen.resume();
  ASSERT_EQ(status, std::future_status::ready);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answer.get(),
            "journal storage error: the server did not reply within 1500 ms; the connection "
            "was dropped");
  EXPECT_GE(waited, kReplyTimeout);
  EXPECT_LT(waited, std::chrono::seconds(10));

  frozen.resume();
  for (std::size_t i = 0; i < 2 * PostgresJournal::kWorkers; ++i) {
    auto got = j->get_flow("f");
    ASSERT_TRUE(got.ok()) << i << ": " << got.error().text();
    EXPECT_TRUE(got->has_value());
  }
}

}  // namespace
}  // namespace vorn::journal
