// Tests that restart the shared test server; ctest runs them alone (RUN_SERIAL).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "../../support/test_postgres.h"
#include "journal/postgres_journal.h"

namespace vorn::journal {
namespace {

// A restart closes every connection. A journal that sat idle meanwhile notices that
// before it sends anything and reconnects each worker: no operation fails.
TEST(PostgresRestartTest, ServerRestartCostsAnIdleJournalNoOperation) {
  VORN_REQUIRE_POSTGRES();
  const char* restart = std::getenv("VORN_TEST_POSTGRES_RESTART");
  if (restart == nullptr || *restart == '\0') {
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

}  // namespace
}  // namespace vorn::journal
