// Tests that restart the shared test server; ctest runs them alone (RUN_SERIAL).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../../support/test_postgres.h"
#include "journal/postgres_journal.h"

namespace vorn::journal {
namespace {

// A restart closes every connection: each worker fails the one operation that meets its
// closed connection and reconnects before its next one; the journal stays usable.
TEST(PostgresRestartTest, ServerRestartCostsAtMostOneOperationPerWorker) {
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

  constexpr int kOperations = 3 * PostgresJournal::kWorkers;
  std::vector<int> failed;
  for (int i = 0; i < kOperations; ++i) {
    auto got = (*j)->get_flow("f");
    if (got.ok()) {
      EXPECT_TRUE(got->has_value()) << i;
      continue;
    }
    failed.push_back(i);
    EXPECT_EQ(got.error().kind(), Error::Kind::kPostgres) << got.error().text();
  }
  // Operations are dealt in rotation, so the first kWorkers reach every worker once and
  // none after them may fail.
  EXPECT_LE(failed.size(), PostgresJournal::kWorkers);
  EXPECT_TRUE(failed.empty() || failed.back() < static_cast<int>(PostgresJournal::kWorkers))
      << "last failed operation: " << failed.back();
  StepOutcome s{StepKind::kEffect, 1, StepStatus::kOk, std::nullopt, std::nullopt, 5, 6};
  EXPECT_TRUE((*j)->record_step("f", 0, "k", s).ok());
}

}  // namespace
}  // namespace vorn::journal
