// Tests that restart the shared test server; ctest runs them alone (RUN_SERIAL).

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../../support/eventually.h"
#include "../../support/test_postgres.h"
#include "../blocked_workers.h"
#include "journal/postgres_journal.h"

namespace vorn::journal {
namespace {

// The restart command of the test server, or null (the test is then skipped).
const char* restart_command() {
  const char* restart = std::getenv("VORN_TEST_POSTGRES_RESTART");
  return restart != nullptr && *restart != '\0' ? restart : nullptr;
}

// A restart closes every connection. A journal that sat idle meanwhile notices that
// before it sends anything and reconnects each worker: no operation fails.
TEST(PostgresRestartTest, ServerRestartCostsAnIdleJournalNoOperation) {
  VORN_REQUIRE_POSTGRES();
  const char* restart = restart_command();
  if (restart == nullptr) {
    GTEST_SKIP() << "VORN_TEST_POSTGRES_RESTART is not set; " << vorn::testing::kNoTestPostgres;
  }
  vorn::testing::ScratchDatabase db;
  auto j = PostgresJournal::open(db.location());
  ASSERT_TRUE(j.ok()) << j.error().text();
  ASSERT_TRUE((*j)->begin_flow(NewFlow{"f", "py:m:main", "h", std::nullopt}).ok());

  ASSERT_EQ(std::system(restart), 0);

  // Operations are dealt in rotation, so the first kWorkers reach every worker once.
  constexpr int kOperations = 3 * PostgresJournal::kWorkers;
  for (int i = 0; i < kOperations; ++i) {
    auto got = (*j)->get_flow("f");
    ASSERT_TRUE(got.ok()) << i << ": " << got.error().text();
    EXPECT_TRUE(got->has_value()) << i;
  }
  StepOutcome s{StepKind::kEffect, 1, StepStatus::kOk, std::nullopt, std::nullopt, 5, 6};
  ASSERT_TRUE((*j)->acquire_lease("f", "pid-1", 60'000).ok());
  auto written = (*j)->record_step_as("pid-1", "f", 0, "k", s);
  EXPECT_TRUE(written.ok() && *written);
}

// A restart while a batch of writes is in the server's hands, its transaction open (held
// up by a trigger): every write of that batch fails with the storage error, none of them is
// left in the journal, and the journal's workers, the one that ran the batch among them,
// serve again once the server is back.
TEST(PostgresRestartTest, ServerRestartInTheMiddleOfABatchFailsItsWritesAndNothingAfter) {
  VORN_REQUIRE_POSTGRES();
  const char* restart = restart_command();
  if (restart == nullptr) {
    GTEST_SKIP() << "VORN_TEST_POSTGRES_RESTART is not set; " << vorn::testing::kNoTestPostgres;
  }
  vorn::testing::ScratchDatabase db;
  auto opened = PostgresJournal::open(db.location());
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  std::shared_ptr<PostgresJournal> j = *opened;
  const std::vector<std::string> flows = {"a0", "a1", "a2", "a3"};
  for (const std::string& f : flows) {
    ASSERT_TRUE(j->begin_flow(NewFlow{f, "py:m:main", "h", std::nullopt}).ok());
  }
  for (const char* f : {"zz-batch", "zz-workers"}) {
    ASSERT_TRUE(j->begin_flow(NewFlow{f, "py:m:main", "h", std::nullopt}).ok());
  }
  for (const std::string& f : flows) ASSERT_TRUE(*j->acquire_lease(f, "pid-1", 60'000));
  vorn::testing::RawPg raw(db.location());
  const StepOutcome step{StepKind::kEffect, 1, StepStatus::kOk, Bytes{7}, std::nullopt, 5, 6};
  // A step of flow `f`, fenced by the lease held above: its error, or a refusal as one.
  auto record = [&j, &step](const std::string& f, std::uint64_t seq) -> Status<Error> {
    auto written = j->record_step_as("pid-1", f, seq, "k", step);
    if (!written.ok()) return std::move(written).error();
    if (!*written) return Error::postgres("the step of " + f + " was refused");
    return {};
  };

  // The batch: the four steps, then (a batch runs in flow id order) a write that a trigger
  // holds up, so that the steps are in the open transaction when the server goes. The
  // trigger sleeps rather than waits for a lock: a lock's holder dies in the restart too,
  // and the batch could take the lock and commit before its own session is ended.
  raw.exec(
      "CREATE FUNCTION hold_up() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN PERFORM pg_sleep(3600); RETURN NEW; END $$");
  raw.exec(
      "CREATE TRIGGER hold_up BEFORE UPDATE ON flows FOR EACH ROW "
      "WHEN (OLD.flow_id = 'zz-batch') EXECUTE FUNCTION hold_up()");
  std::vector<std::future<Status<Error>>> writes;
  {
    testing::BlockedWorkers blocked(db.location(), j, "zz-workers");
    for (const std::string& f : flows) {
      writes.push_back(std::async(std::launch::async, [&record, f] { return record(f, 1); }));
    }
    writes.push_back(std::async(
        std::launch::async, [&j] { return j->complete_flow("zz-batch", FlowStatus::kFailed); }));
    ASSERT_TRUE(vorn::testing::eventually([&] { return j->writes_waiting() == writes.size(); }));
    ASSERT_TRUE(blocked.release());
  }
  const std::string sleeping =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
      "wait_event = 'PgSleep'";
  ASSERT_TRUE(vorn::testing::eventually(
      [&] { return j->writes_waiting() == 0 && raw.value(sleeping) == "1"; }));
  EXPECT_EQ(raw.value("SELECT count(*) FROM steps"), "0");  // not committed yet

  ASSERT_EQ(std::system(restart), 0);
  for (auto& write : writes) {
    ASSERT_EQ(write.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const Status<Error> got = write.get();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().text().starts_with("journal storage error: ")) << got.error().text();
  }
  EXPECT_EQ(raw.value("SELECT count(*) FROM steps"), "0");
  EXPECT_EQ(raw.value("SELECT status FROM flows WHERE flow_id = 'zz-batch'"), "running");
  raw.exec("DROP TRIGGER hold_up ON flows");

  // Every worker serves again: writes, one at a time and then together, and reads.
  for (std::uint64_t seq = 2; seq < 2 + PostgresJournal::kWorkers; ++seq) {
    const Status<Error> written = record("a0", seq);
    ASSERT_TRUE(written.ok()) << seq << ": " << written.error().text();
  }
  std::vector<std::future<Status<Error>>> together;
  for (const std::string& f : flows) {
    together.push_back(std::async(std::launch::async, [&record, f] { return record(f, 1); }));
  }
  for (auto& write : together) {
    const Status<Error> got = write.get();
    EXPECT_TRUE(got.ok()) << got.error().text();
  }
  for (std::size_t i = 0; i < 2 * PostgresJournal::kWorkers; ++i) {
    auto got = j->get_flow("a1");
    ASSERT_TRUE(got.ok()) << i << ": " << got.error().text();
  }
  EXPECT_EQ(raw.value("SELECT count(*) FROM steps"),
            std::to_string(PostgresJournal::kWorkers + flows.size()));
}

}  // namespace
}  // namespace vorn::journal
