// Several processes on one store at once, for every backend.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../support/process_race.h"
#include "journal_backends.h"

namespace vorn::journal {
namespace {

using testing::Backend;
using testing::Strings;
using vorn::testing::race;

// Every race starts this many workers, and the expected exit-code vector and the flow row count
// below are sized from it.
constexpr int kProcesses = 6;

class JournalProcessTest : public ::testing::TestWithParam<Backend> {
 protected:
  // The backend requirement is checked before the store is made, so store_ is only built for a
  // backend that gets past VORN_REQUIRE_BACKEND.
  void SetUp() override {
    VORN_REQUIRE_BACKEND(GetParam());
    store_ = testing::make_store(GetParam());
  }

  std::unique_ptr<testing::Store> store_;
};

INSTANTIATE_TEST_SUITE_P(Backends, JournalProcessTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         testing::backend_name);

TEST_P(JournalProcessTest, ConcurrentFirstOpensCreateTheSchemaOnce) {
  // Each worker opens its own journal with no schema yet in place, so the first opens compete to
  // create it. Exit codes: 0 on success, 1 if open failed, 2 if begin_flow failed.
  auto codes = race(kProcesses, [&](int i) {
    auto j = store_->open();
    if (!j.ok()) {
      std::fprintf(stderr, "open failed: %s\n", j.error().text().c_str());
      return 1;
    }
    // Keys f0 to f5 are distinct, so every successful worker adds its own flow row.
    auto id = (*j)->begin_flow(NewFlow{"f" + std::to_string(i), "py:m:main", "h", std::nullopt});
    return id.ok() ? 0 : 2;
  });
  EXPECT_EQ(codes, std::vector<int>(kProcesses, 0));
  // A single schema_version|1 row means the concurrent creators did not double-insert metadata.
  // rows joins the columns of each row with "|".
  EXPECT_EQ(store_->rows("SELECT key, value FROM vorn_meta"), (Strings{"schema_version|1"}));
  EXPECT_EQ(store_->tables(), (Strings{"cache", "flows", "outbox", "queue", "steps", "vorn_meta"}));
  EXPECT_EQ(store_->rows("SELECT count(*) FROM flows"), (Strings{std::to_string(kProcesses)}));
}

TEST_P(JournalProcessTest, ExactlyOneProcessWinsALeaseRace) {
  {
    // The flow is created in an inner scope, so this handle is released before the racing workers
    // open their own.
    auto j = store_->open();
    ASSERT_TRUE(j.ok()) << j.error().text();
    ASSERT_TRUE((*j)->begin_flow(NewFlow{"f", "py:m:main", "h", std::nullopt}).ok());
  }
  // The before and after times bracket the race. A lease of 30000 ms taken during it must expire
  // between before+30000 and after+30000.
  const std::int64_t before = store_->now_ms();
  auto codes = race(kProcesses, [&](int i) {
    auto j = store_->open();
    if (!j.ok()) return 2;
    auto won = (*j)->acquire_lease("f", "pid-" + std::to_string(i), 30000);
    if (!won.ok()) {
      std::fprintf(stderr, "acquire_lease failed: %s\n", won.error().text().c_str());
      return 2;
    }
    // 0 means this worker got the lease and 1 means another did. Errors return 2, which the loop
    // below rejects.
    return *won ? 0 : 1;
  });
  const std::int64_t after = store_->now_ms();
  ASSERT_EQ(codes.size(), std::size_t{kProcesses});
  int winners = 0;
  for (int code : codes) {
    EXPECT_TRUE(code == 0 || code == 1) << code;
    winners += code == 0;
  }
  EXPECT_EQ(winners, 1);
  auto holder = store_->rows("SELECT lease_holder, lease_expires FROM flows");
  ASSERT_EQ(holder.size(), 1u);
  // Only the winner's index is checked. For example, if worker 3 won, the single row must read
  // "pid-3|<expires>", and the text after that prefix is parsed as the expiry.
  for (int i = 0; i < kProcesses; ++i) {
    if (codes[i] != 0) continue;
    const std::string prefix = "pid-" + std::to_string(i) + "|";
    ASSERT_TRUE(holder[0].starts_with(prefix)) << holder[0];
    const std::int64_t expires = std::stoll(holder[0].substr(prefix.size()));
    EXPECT_GE(expires, before + 30000);
    EXPECT_LE(expires, after + 30000);
  }
}

}  // namespace
}  // namespace vorn::journal
