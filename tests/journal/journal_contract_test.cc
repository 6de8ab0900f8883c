// The Journal contract, run against every backend: what a caller may rely on whichever
// store holds the journal. Behaviour that depends on controlling "now" exactly (SQLite's
// injected clock) is tested per backend elsewhere.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal.h"
#include "journal/journal_reader.h"
#include "journal_backends.h"

namespace vorn::journal {
namespace {

using testing::Backend;
using testing::Store;
using testing::Strings;

// Builds the exact error text the journal gives for a stored value it cannot convert; `quoted`
// carries its own quotes, so `corrupt_text("seq", "\"9223372036854775808\"")` ends in `contract:
// "9223372036854775808"`. Tests compare whole error texts against this, so the journal's wording
// and this template must change together.
std::string corrupt_text(const std::string& column, const std::string& quoted) {
  return "journal column `" + column + "` holds a value outside the schema contract: " + quoted;
}

// Keeps the journal's row order, so a comparison with a `Strings` literal checks both which flows
// came back and in what order.
Strings ids(const std::vector<FlowDescriptor>& flows) {
  Strings out;
  for (const auto& f : flows) out.push_back(f.flow_id);
  return out;
}

// Each test, and each backend, gets a fresh store from `make_store` and a journal opened on it.
// The shared journal in `j_` lives only as long as the test, and `store_` gives direct SQL access
// and clock control over the same data.
class JournalContractTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // The backend check runs before any store is made, so nothing below runs for a backend that
    // check turns away.
    VORN_REQUIRE_BACKEND(GetParam());
    store_ = testing::make_store(GetParam());
    auto j = store_->open();
    // An ASSERT in SetUp stops SetUp only; gtest then skips the test body, so `j_` is never used
    // unset.
    ASSERT_TRUE(j.ok()) << j.error().text();
    j_ = *j;
  }

  void begin(const std::string& flow_id, const std::string& entrypoint = "py:m:main") {
    // Every flow begun here has args hash "h" and no code hash, so tests that care about those
    // fields call `begin_flow` themselves.
    auto id = j_->begin_flow(NewFlow{flow_id, entrypoint, "h", std::nullopt});
    ASSERT_TRUE(id.ok()) << id.error().text();
  }

  // Records a step as its flow's lease holder does: `holder` takes the lease, then writes
  // through the fenced upsert. Fails the test unless the step is written.
  void record(const std::string& flow_id, std::uint64_t seq, const std::string& step_key,
              const StepOutcome& outcome, const std::string& holder = "pid-1") {
    // The lease is taken with a 60 s TTL before each write, and a repeat by the same holder renews
    // it. Recording several steps as one holder therefore works, but recording as a second holder
    // while the first lease is live fails the test here, which is why later tests move leases with
    // SQL.
    auto leased = j_->acquire_lease(flow_id, holder, 60'000);
    ASSERT_TRUE(leased.ok() && *leased) << flow_id;
    auto written = j_->record_step_as(holder, flow_id, seq, step_key, outcome);
    ASSERT_TRUE(written.ok()) << written.error().text();
    // EXPECT, not ASSERT: a refused write is reported with flow and seq, but the test goes on to
    // show what else differs.
    EXPECT_TRUE(*written) << flow_id << " " << seq;
  }

  // On a failed read or a missing flow the failure is recorded and a default descriptor comes
  // back, so callers can go on comparing fields without dereferencing an empty optional.
  FlowDescriptor flow(const std::string& flow_id) {
    auto f = j_->get_flow(flow_id);
    EXPECT_TRUE(f.ok() && f->has_value()) << flow_id;
    return f.ok() && f->has_value() ? **f : FlowDescriptor{};
  }

  std::unique_ptr<Store> store_;
  std::shared_ptr<Journal> j_;
};

// Every TEST_P of this suite runs twice, once per backend, and each instance is named by
// `backend_name`.
INSTANTIATE_TEST_SUITE_P(Backends, JournalContractTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         testing::backend_name);

TEST_P(JournalContractTest, BeginFlowTwiceKeepsTheFirstRow) {
  // `before` and `after` bracket the first begin and completion, so the row's timestamps must come
  // from the store's own clock during those calls.
  const std::int64_t before = store_->now_ms();
  auto first = j_->begin_flow(NewFlow{"f", "py:a:main", "h1", std::string("code1")});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "f");
  ASSERT_TRUE(j_->complete_flow("f", FlowStatus::kFailed).ok());
  const std::int64_t after = store_->now_ms();
  const FlowDescriptor original = flow("f");
  // Both timestamps are copied from the row itself because their exact values are not known; the
  // lines below only bound them.
  EXPECT_EQ(original,
            (FlowDescriptor{"f", "py:a:main", "h1", std::string("code1"), FlowStatus::kFailed,
                            std::nullopt, std::nullopt, original.created_at, original.updated_at}));
  EXPECT_GE(original.created_at, before);
  EXPECT_LE(original.updated_at, after);
  EXPECT_LE(original.created_at, original.updated_at);

  // The clock moves on so that any rewrite of the row by the second `begin_flow` would change
  // `updated_at` and fail the equality below.
  store_->advance(1000);
  // A second begin with a different entrypoint, args hash and no code hash still returns the same
  // id. The stored row, including its failed status, must stay exactly as the first call left it.
  auto second = j_->begin_flow(NewFlow{"f", "py:b:main", "h2", std::nullopt});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, "f");
  EXPECT_EQ(flow("f"), original);
  // An unknown id is an ok result holding no descriptor, not an error.
  auto missing = j_->get_flow("nope");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST_P(JournalContractTest, TerminalRecordKeepsTheRunningRecordsStart) {
  begin("f");
  // A running record at seq 1, started at 100 with no finish time, which the terminal record at
  // the same seq and key replaces.
  StepOutcome running{StepKind::kEffect, 0,   StepStatus::kRunning, Bytes{9},
                      std::nullopt,      100, std::nullopt};
  record("f", 1, "http:x#a", running);
  StepOutcome done{
      StepKind::kEffect, 3, StepStatus::kError, Bytes{7, 8}, ErrorClass::kTimeout, 200, 250};
  record("f", 1, "http:x#a", done);
  auto steps = j_->steps_for_flow("f");
  ASSERT_TRUE(steps.ok());
  // The terminal record is stored whole except for its start: `started_at` stays 100 from the
  // running record instead of 200, while attempt 3, error status, payload {7,8}, timeout class and
  // finish 250 come from the second write.
  StepOutcome expected = done;
  expected.started_at = 100;
  EXPECT_EQ(*steps, (std::vector<KeyedStep>{{"http:x#a", expected}}));
}

TEST_P(JournalContractTest, PayloadsRoundTripVerbatimIncludingEmpty) {
  begin("f");
  // Three payloads that must stay distinct on the way back: absent, present but empty, and bytes
  // that include zero and 255. Reading an empty payload back as absent, or cutting at a zero byte,
  // fails the loop.
  const std::optional<Bytes> payloads[] = {std::nullopt, Bytes{}, Bytes{0, 255, 0}};
  for (std::uint64_t seq = 0; seq < 3; ++seq) {
    StepOutcome s{StepKind::kRandom, 0, StepStatus::kOk, payloads[seq], std::nullopt, 5, 6};
    // Each payload gets its own seq (0, 1, 2) under one key, so each read-back below sees only its
    // own row.
    record("f", seq, "py:random#-", s);
    auto back = j_->step_at("f", seq);
    ASSERT_TRUE(back.ok() && back->has_value());
    EXPECT_EQ((*back)->outcome.payload, payloads[seq]) << seq;
  }
  // The cache applies the same rule: an empty value reads back as a present empty `Bytes`, not as
  // a miss.
  ASSERT_TRUE(j_->put_cache("k", Bytes{}, 60'000).ok());
  auto cached = j_->get_cache("k");
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(*cached, std::optional<Bytes>(Bytes{}));
}

// Texts are bound as they are: quotes, backslashes, SQL and non-ASCII text survive, and
// extreme integers keep their sign and width.
TEST_P(JournalContractTest, TextsAndIntegersRoundTripExactly) {
  const std::string id = "py:m:main#h#k'ey \"q\" \\ ünï 😀";
  // The code hash is SQL text and the args hash contains a backslash; both must come back byte for
  // byte.
  const NewFlow f{id, "py:m:mäin", "h\\1", std::string("'); DROP TABLE flows; --")};
  ASSERT_TRUE(j_->begin_flow(f).ok());
  FlowDescriptor got = flow(id);
  EXPECT_EQ(got.flow_id, id);
  EXPECT_EQ(got.entrypoint, f.entrypoint);
  EXPECT_EQ(got.args_hash, f.args_hash);
  EXPECT_EQ(got.code_hash, f.code_hash);

  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Attempt is the largest 32-bit value, and the start and finish times are the smallest and
  // largest 64-bit values. A backend that narrowed a column or swapped signed and unsigned storage
  // would change at least one of them.
  const StepOutcome s{StepKind::kTime,
                      std::numeric_limits<std::uint32_t>::max(),
                      StepStatus::kOk,
                      Bytes{1},
                      std::nullopt,
                      kMin,
                      kMax};
  // 2^63 − 1 is the largest seq that fits a signed 64-bit column; one more is refused, as
  // `SeqBeyondSignedRangeFailsAndTouchesNothing` shows.
  const std::uint64_t seq = static_cast<std::uint64_t>(kMax);
  record(id, seq, "py:time.time#ü", s);
  auto at = j_->step_at(id, seq);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(*at, std::optional<KeyedStep>(KeyedStep{"py:time.time#ü", s}));

  ASSERT_TRUE(j_->put_cache("ключ#'", Bytes{42}, 60'000).ok());
  auto cached = j_->get_cache("ключ#'");
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(*cached, std::optional<Bytes>(Bytes{42}));
}

TEST_P(JournalContractTest, StepAtReadsTheStepWithItsKey) {
  begin("f");
  StepOutcome s{StepKind::kTime, 0, StepStatus::kOk, Bytes{1}, std::nullopt, 5, 6};
  // Seq 2 is written before seq 1, so the order checked below can only come from sorting by seq.
  record("f", 2, "py:time.time#-", s);
  record("f", 1, "flow:attempt", s);

  auto at = j_->step_at("f", 2);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(*at, std::optional<KeyedStep>(KeyedStep{"py:time.time#-", s}));
  // A seq with no row is an ok result holding nothing.
  auto none = j_->step_at("f", 3);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  auto all = j_->steps_for_flow("f");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].step_key, "flow:attempt");  // by seq, not by insertion
  EXPECT_EQ((*all)[1].step_key, "py:time.time#-");
}

TEST_P(JournalContractTest, CompleteFlowTransitions) {
  // Each case completes a fresh flow with `first`, then with `second`, and names the status that
  // must remain. A completed flow stays completed; a failed flow can go back to running; a dead
  // flow can be completed.
  struct Case {
    FlowStatus first, second, expected;
  };
  const Case cases[] = {
      {FlowStatus::kCompleted, FlowStatus::kFailed, FlowStatus::kCompleted},
      {FlowStatus::kFailed, FlowStatus::kRunning, FlowStatus::kRunning},
      {FlowStatus::kDead, FlowStatus::kCompleted, FlowStatus::kCompleted},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "f" + std::to_string(n++);
    begin(id);
    ASSERT_TRUE(j_->complete_flow(id, c.first).ok());
    // Kept to show that when the flow was already completed, the second `complete_flow` leaves
    // `updated_at` alone.
    const std::int64_t first_updated = flow(id).updated_at;
    store_->advance(1000);
    // Only the call's success is asserted, not whether the lease was granted. In every case the
    // second completion must leave no lease holder or expiry.
    ASSERT_TRUE(j_->acquire_lease(id, "pid-1", 100'000).ok());  // only sticks while running
    store_->advance(1000);
    const std::int64_t before = store_->now_ms();
    ASSERT_TRUE(j_->complete_flow(id, c.second).ok());
    const std::int64_t after = store_->now_ms();
    FlowDescriptor f = flow(id);
    EXPECT_EQ(f.status, c.expected) << id;
    EXPECT_FALSE(f.lease_holder.has_value()) << id;
    EXPECT_FALSE(f.lease_expires.has_value()) << id;
    // When `first` is completed the row must be untouched, so `updated_at` keeps its first value.
    // In every other case the second completion stamps it with a time between `before` and
    // `after`.
    if (c.first == FlowStatus::kCompleted) {
      EXPECT_EQ(f.updated_at, first_updated) << id;
    } else {
      EXPECT_GE(f.updated_at, before) << id;
      EXPECT_LE(f.updated_at, after) << id;
    }
  }
  // Completing an unknown flow is not an error.
  EXPECT_TRUE(j_->complete_flow("missing", FlowStatus::kFailed).ok());
}

TEST_P(JournalContractTest, IncompleteFlowsSplitByLease) {
  // Created out of id order to show the ordering.
  for (const char* id : {"e-done", "d-live", "c-lapsed", "b-free"}) begin(id);
  // Both leases run for an hour; setting c-lapsed's expiry to 0 by SQL makes it lapsed without
  // waiting.
  for (const char* id : {"c-lapsed", "d-live"}) {
    auto got = j_->acquire_lease(id, "p", 3'600'000);
    ASSERT_TRUE(got.ok() && *got) << id;
  }
  store_->exec("UPDATE flows SET lease_expires = 0 WHERE flow_id = 'c-lapsed'");
  ASSERT_TRUE(j_->complete_flow("e-done", FlowStatus::kFailed).ok());

  // `true` lists running flows whose lease is absent or lapsed, and `false` lists those with a
  // live one; e-done is no longer running and appears in neither. Each list comes back in id
  // order, although the flows were created in reverse.
  auto expired = j_->incomplete_flows(true);
  ASSERT_TRUE(expired.ok());
  EXPECT_EQ(ids(*expired), (Strings{"b-free", "c-lapsed"}));
  auto live = j_->incomplete_flows(false);
  ASSERT_TRUE(live.ok());
  EXPECT_EQ(ids(*live), (Strings{"d-live"}));
}

TEST_P(JournalContractTest, AcquireLeaseTakesOnlyFreeOwnOrLapsedLeases) {
  // Each case begins a fresh flow leased by pid-1 for an hour, optionally ends it or lapses the
  // lease, and then has `holder` try for it.
  struct Case {
    const char* name;
    FlowStatus status;  // of the flow when the second holder tries
    bool lapsed;        // the first holder's lease has expired by then
    const char* holder;
    bool acquired;
  };
  const Case cases[] = {
      {"other holder, live lease", FlowStatus::kRunning, false, "pid-2", false},
      {"other holder, lapsed lease", FlowStatus::kRunning, true, "pid-2", true},
      {"same holder renews", FlowStatus::kRunning, false, "pid-1", true},
      {"completed flow", FlowStatus::kCompleted, true, "pid-2", false},
      {"dead flow", FlowStatus::kDead, true, "pid-2", false},
  };
  constexpr std::int64_t kTtl = 250'000;
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "f" + std::to_string(n++);
    begin(id);
    auto first = j_->acquire_lease(id, "pid-1", 3'600'000);
    ASSERT_TRUE(first.ok() && *first) << c.name;
    // `complete_flow` also clears the lease, so in the completed and dead cases it is the ended
    // status, not a live lease, that makes pid-2 fail.
    if (c.status != FlowStatus::kRunning) {
      ASSERT_TRUE(j_->complete_flow(id, c.status).ok());
    }
    if (c.lapsed) store_->exec("UPDATE flows SET lease_expires = 0 WHERE flow_id = '" + id + "'");
    const FlowDescriptor before = flow(id);
    const std::int64_t t0 = store_->now_ms();
    auto got = j_->acquire_lease(id, c.holder, kTtl);
    const std::int64_t t1 = store_->now_ms();
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.acquired) << c.name;
    const FlowDescriptor after = flow(id);
    if (c.acquired) {
      EXPECT_EQ(after.lease_holder, std::optional<std::string>(c.holder)) << c.name;
      ASSERT_TRUE(after.lease_expires.has_value()) << c.name;
      // A granted lease expires exactly `kTtl` after the `updated_at` written with it. For
      // example, `updated_at` 1000 gives an expiry of 251000. The `t0`..`t1` bounds show the time
      // is the store's clock during the call.
      EXPECT_EQ(*after.lease_expires, after.updated_at + kTtl) << c.name;
      EXPECT_GE(after.updated_at, t0) << c.name;
      EXPECT_LE(after.updated_at, t1) << c.name;
    } else {
      // A refused acquire changes no column, `updated_at` included.
      EXPECT_EQ(after, before) << c.name;
    }
  }
  // A lease on an unknown flow is refused with an ok `false`, not an error.
  auto missing = j_->acquire_lease("missing", "pid-1", 100);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
}

TEST_P(JournalContractTest, FencedWritesTakeEffectOnlyForTheHolderTheRowNames) {
  // Each case leaves the lease with `holder`, or with no one, and then has pid-1 write. Expiry
  // does not matter here, only the holder the row names.
  struct Case {
    const char* name;
    const char* holder;  // of the lease when pid-1 writes
    bool lapsed;         // the lease has expired, untaken
    bool written;
  };
  const Case cases[] = {
      {"own live lease", "pid-1", false, true},
      {"own lapsed lease, not taken over", "pid-1", true, true},
      {"taken over by another holder", "pid-2", false, false},
      {"no holder", nullptr, false, false},
  };
  // The running record that seq 1 holds before pid-1 writes, and the terminal record pid-1 then
  // tries to put at seq 1 and seq 2.
  const StepOutcome running{StepKind::kEffect, 0,   StepStatus::kRunning, Bytes{1},
                            std::nullopt,      100, std::nullopt};
  const StepOutcome terminal{StepKind::kEffect, 1,   StepStatus::kOk,  Bytes{2},
                             std::nullopt,      200, std::int64_t{300}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "f" + std::to_string(n++);
    begin(id);
    // The new holder's record of step 1, which a refused write must leave untouched.
    record(id, 1, "k", running, c.holder ? c.holder : "pid-0");
    // The lease is set by SQL because `acquire_lease` would not let pid-2 take pid-1's live lease.
    // Here an expiry of 0 makes the lease lapsed without it changing hands.
    if (c.holder) {
      store_->exec("UPDATE flows SET lease_holder = '" + std::string(c.holder) +
                   "', lease_expires = " + (c.lapsed ? "0" : "9000000000000") +
                   " WHERE flow_id = '" + id + "'");
    } else {
      store_->exec("UPDATE flows SET lease_holder = NULL, lease_expires = NULL WHERE flow_id = '" +
                   id + "'");
    }
    // Pid-1 overwrites an existing step at seq 1 and then writes a new one at seq 2. Both writes
    // are accepted or refused together, by the same holder check.
    auto step = j_->record_step_as("pid-1", id, 1, "k", terminal);
    ASSERT_TRUE(step.ok()) << c.name << ": " << step.error().text();
    EXPECT_EQ(*step, c.written) << c.name;
    auto fresh = j_->record_step_as("pid-1", id, 2, "k2", terminal);
    ASSERT_TRUE(fresh.ok()) << c.name;
    EXPECT_EQ(*fresh, c.written) << c.name;
    auto steps = j_->steps_for_flow(id);
    ASSERT_TRUE(steps.ok()) << c.name;
    // A refused write leaves only the seq-1 row, and it still holds the running record.
    ASSERT_EQ(steps->size(), c.written ? 2u : 1u) << c.name;
    EXPECT_EQ((*steps)[0].outcome.status, c.written ? StepStatus::kOk : StepStatus::kRunning)
        << c.name;

    const FlowDescriptor before = flow(id);
    // `complete_flow_as` is fenced the same way: it closes the flow and clears the holder only
    // when pid-1 is named, and otherwise leaves the row as it was.
    auto closed = j_->complete_flow_as("pid-1", id, FlowStatus::kFailed);
    ASSERT_TRUE(closed.ok()) << c.name;
    EXPECT_EQ(*closed, c.written) << c.name;
    const FlowDescriptor after = flow(id);
    if (c.written) {
      EXPECT_EQ(after.status, FlowStatus::kFailed) << c.name;
      EXPECT_EQ(after.lease_holder, std::nullopt) << c.name;
    } else {
      EXPECT_EQ(after, before) << c.name;
    }
  }
  // A completed flow stays completed, whoever asks.
  begin("done");
  // `complete_flow` is not fenced; it completes the flow and clears pid-1's lease. Pid-1's later
  // fenced attempt to mark it failed is refused.
  ASSERT_TRUE(j_->acquire_lease("done", "pid-1", 60'000).ok());
  ASSERT_TRUE(j_->complete_flow("done", FlowStatus::kCompleted).ok());
  auto again = j_->complete_flow_as("pid-1", "done", FlowStatus::kFailed);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(flow("done").status, FlowStatus::kCompleted);
}

// A takeover moves the lease from exactly the holder named, live or lapsed, and from then
// on that holder's writes and renewals are refused while the new holder's are taken.
TEST_P(JournalContractTest, TakeOverLeaseMovesItOnlyFromTheExpectedHolder) {
  // Each case sets the lease, status and expiry by hand and then asks to move the lease from pid-1
  // to pid-9. Only a running flow whose lease names pid-1 is moved, and it moves whether that
  // lease is live or lapsed.
  struct Case {
    const char* name;
    const char* holder;  // of the lease when pid-9 takes it over from pid-1; none: free
    bool lapsed;
    FlowStatus status;
    bool taken;
  };
  const Case cases[] = {
      {"expected holder, live lease", "pid-1", false, FlowStatus::kRunning, true},
      {"expected holder, lapsed lease", "pid-1", true, FlowStatus::kRunning, true},
      {"another holder", "pid-2", false, FlowStatus::kRunning, false},
      {"already ours", "pid-9", false, FlowStatus::kRunning, false},
      {"free", nullptr, false, FlowStatus::kRunning, false},
      {"failed, lease kept by hand", "pid-1", false, FlowStatus::kFailed, false},
  };
  constexpr std::int64_t kTtl = 250'000;
  const StepOutcome ok{StepKind::kEffect, 1,   StepStatus::kOk,  Bytes{1},
                       std::nullopt,      100, std::int64_t{200}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "f" + std::to_string(n++);
    begin(id);
    if (c.holder) {
      ASSERT_TRUE(*j_->acquire_lease(id, c.holder, 3'600'000));
    }
    if (c.status != FlowStatus::kRunning) {
      // The status is set by SQL because `complete_flow` would also clear the lease, and this case
      // needs a failed flow that still names pid-1.
      store_->exec("UPDATE flows SET status = 'failed' WHERE flow_id = '" + id + "'");
    }
    if (c.lapsed) store_->exec("UPDATE flows SET lease_expires = 0 WHERE flow_id = '" + id + "'");
    const FlowDescriptor before = flow(id);
    const std::int64_t t0 = store_->now_ms();
    // The "already ours" case is refused because the lease names pid-9, not the expected pid-1.
    // The "free" case is refused because it names no one.
    auto taken = j_->take_over_lease(id, "pid-1", "pid-9", kTtl);
    const std::int64_t t1 = store_->now_ms();
    ASSERT_TRUE(taken.ok()) << taken.error().text();
    EXPECT_EQ(*taken, c.taken);
    const FlowDescriptor after = flow(id);
    if (!c.taken) {
      EXPECT_EQ(after, before);
      continue;
    }
    EXPECT_EQ(after.lease_holder, std::optional<std::string>("pid-9"));
    ASSERT_TRUE(after.lease_expires.has_value());
    // The new lease runs `kTtl` from the `updated_at` the takeover writes, the same rule as
    // `acquire_lease`.
    EXPECT_EQ(*after.lease_expires, after.updated_at + kTtl);
    EXPECT_GE(after.updated_at, t0);
    EXPECT_LE(after.updated_at, t1);
    // Fenced: the old holder writes, renews and closes nothing any more.
    EXPECT_FALSE(*j_->record_step_as("pid-1", id, 1, "k", ok));
    // `renew_leases` returns the ids it renewed, so an empty list means pid-1's renewal was
    // refused.
    EXPECT_TRUE(j_->renew_leases("pid-1", kTtl, {id})->empty());
    EXPECT_FALSE(*j_->acquire_lease(id, "pid-1", kTtl));
    EXPECT_FALSE(*j_->complete_flow_as("pid-1", id, FlowStatus::kFailed));
    EXPECT_FALSE(*j_->take_over_lease(id, "pid-1", "pid-9", kTtl));
    // Pid-9 writes the step pid-1 was just refused, so exactly one row results.
    EXPECT_TRUE(*j_->record_step_as("pid-9", id, 1, "k", ok));
    EXPECT_EQ(j_->steps_for_flow(id)->size(), 1u);
  }
  auto missing = j_->take_over_lease("missing", "pid-1", "pid-9", kTtl);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
}

// Several processes finding the same ended holder race to take its flow: one wins.
TEST_P(JournalContractTest, OfThreadsTakingOverOneHolderExactlyOneWins) {
  // Ten rounds of eight threads, each round on a new flow leased to pid-1 for an hour.
  constexpr int kThreads = 8, kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    const std::string id = "race-" + std::to_string(round);
    begin(id);
    ASSERT_TRUE(*j_->acquire_lease(id, "pid-1", 3'600'000));
    std::vector<int> won(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread writes only its own slot of `won`, so no lock is needed and the counts are
      // read after `join`.
      threads.emplace_back([&, t] {
        auto taken = j_->take_over_lease(id, "pid-1", "taker-" + std::to_string(t), 60'000);
        EXPECT_TRUE(taken.ok()) << taken.error().text();
        // A failed call counts as a loss, so an error cannot inflate the number of winners.
        won[t] = taken.ok() && *taken ? 1 : 0;
      });
    }
    for (auto& t : threads) t.join();
    int winners = 0, winner = -1;
    for (int t = 0; t < kThreads; ++t) {
      winners += won[t];
      if (won[t]) winner = t;
    }
    ASSERT_EQ(winners, 1) << id;
    // The row must name the one thread whose call returned true, not just any taker.
    EXPECT_EQ(flow(id).lease_holder, std::optional<std::string>("taker-" + std::to_string(winner)));
  }
}

// Renewing never takes a flow over: only leases still naming the holder are renewed,
// lapsed ones too, many in one call.
TEST_P(JournalContractTest, RenewLeasesRenewsOnlyLeasesStillNamingTheHolder) {
  struct Case {
    const char* name;
    std::string flow_id;
    const char* holder;  // of the lease when pid-1 renews; none: free
    bool lapsed;
    FlowStatus status;
    bool renewed;
  };
  // Every flow is renewed in a single call. Leases naming pid-1 are renewed even when lapsed;
  // leases naming pid-2, free flows and a failed flow are not.
  const std::vector<Case> cases = {
      {"own live lease", "f-own", "pid-1", false, FlowStatus::kRunning, true},
      {"own lapsed lease, not taken over", "f-lapsed", "pid-1", true, FlowStatus::kRunning, true},
      {"an id JSON must escape", "f \"q\" \\ \u00e9 \t", "pid-1", false, FlowStatus::kRunning,
       true},
      {"another holder's live lease", "f-other", "pid-2", false, FlowStatus::kRunning, false},
      {"another holder's lapsed lease", "f-other-lapsed", "pid-2", true, FlowStatus::kRunning,
       false},
      {"free", "f-free", nullptr, false, FlowStatus::kRunning, false},
      {"failed", "f-failed", "pid-1", false, FlowStatus::kFailed, false},
  };
  std::vector<FlowId> ids;
  std::map<FlowId, FlowDescriptor> before;
  for (const Case& c : cases) {
    begin(c.flow_id);
    if (c.holder) {
      ASSERT_TRUE(*j_->acquire_lease(c.flow_id, c.holder, 3'600'000)) << c.name;
    }
    // By hand (the ids of these cases need no quoting): complete_flow would clear the lease.
    if (c.status != FlowStatus::kRunning) {
      store_->exec("UPDATE flows SET status = 'failed' WHERE flow_id = '" + c.flow_id + "'");
    }
    if (c.lapsed) {
      store_->exec("UPDATE flows SET lease_expires = 0 WHERE flow_id = '" + c.flow_id + "'");
    }
    ids.push_back(c.flow_id);
    // Snapshots every row before the single renewal call, so a refused flow can be checked for
    // being left exactly as it was.
    before[c.flow_id] = flow(c.flow_id);
  }
  // An unknown id in the batch is skipped rather than failing the call.
  ids.push_back("missing");
  constexpr std::int64_t kTtl = 250'000;
  const std::int64_t t0 = store_->now_ms();
  auto renewed = j_->renew_leases("pid-1", kTtl, ids);
  const std::int64_t t1 = store_->now_ms();
  ASSERT_TRUE(renewed.ok()) << renewed.error().text();
  const std::set<FlowId> got(renewed->begin(), renewed->end());
  // Equal sizes mean no id is returned twice.
  EXPECT_EQ(got.size(), renewed->size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(got.contains(c.flow_id), c.renewed);
    const FlowDescriptor after = flow(c.flow_id);
    if (!c.renewed) {
      EXPECT_EQ(after, before[c.flow_id]);
      continue;
    }
    EXPECT_EQ(after.lease_holder, std::optional<std::string>("pid-1"));
    ASSERT_TRUE(after.lease_expires.has_value());
    // A renewed lease expires `kTtl` after the `updated_at` written by the renewal, and that time
    // falls within the call.
    EXPECT_EQ(*after.lease_expires, after.updated_at + kTtl);
    EXPECT_GE(after.updated_at, t0);
    EXPECT_LE(after.updated_at, t1);
  }
  // An empty id list is an ok empty result.
  auto none = j_->renew_leases("pid-1", kTtl, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_P(JournalContractTest, LastSeqAndStepsAfterReadAheadInSeqOrder) {
  begin("f");
  begin("other");
  // A flow with no steps has no last seq: an ok `nullopt`, not 0, which is itself a valid seq.
  auto none = j_->last_seq("f");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, std::nullopt);
  const StepOutcome ok{StepKind::kEffect, 1, StepStatus::kOk, std::nullopt, std::nullopt, 1, 2};
  // Seqs are written out of order and with gaps (4 and 6 missing), so the reads below must sort by
  // seq and skip gaps.
  for (std::uint64_t seq : {5, 1, 3, 7, 2}) {
    record("f", seq, "k" + std::to_string(seq), ok);
  }
  // A step of another flow, so `last_seq` and `steps_after` must filter by flow.
  record("other", 4, "x", ok);
  auto last = j_->last_seq("f");
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, std::optional<std::uint64_t>(7));

  // Turns each row into "seq:key" and also checks that every outcome comes back unchanged.
  auto seqs = [&](std::uint64_t after, std::uint32_t limit) {
    auto rows = j_->steps_after("f", after, limit);
    EXPECT_TRUE(rows.ok());
    std::vector<std::string> out;
    for (const SeqStep& s : rows.ok() ? *rows : std::vector<SeqStep>{}) {
      out.push_back(std::to_string(s.seq) + ":" + s.step.step_key);
      EXPECT_EQ(s.step.outcome, ok);
    }
    return out;
  };
  // Rows strictly after `after`, ascending, at most `limit`. After 0 with limit 64 gives all five.
  EXPECT_EQ(seqs(0, 64), (Strings{"1:k1", "2:k2", "3:k3", "5:k5", "7:k7"}));
  // After 2 with limit 2 gives 3 and 5, skipping the gap at 4. After 7 gives nothing.
  EXPECT_EQ(seqs(2, 2), (Strings{"3:k3", "5:k5"}));
  EXPECT_EQ(seqs(7, 64), Strings{});
  // 2^63 cannot be bound as a signed 64-bit seq, so the read fails with the same conversion error
  // that writing it gives, instead of returning nothing.
  auto beyond = j_->steps_after("f", std::uint64_t{1} << 63, 1);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().text(), corrupt_text("seq", "\"9223372036854775808\""));
}

TEST_P(JournalContractTest, FlowsByEntrypointInCreationOrder) {
  // Three flows share "py:m:main"; "c" uses another entrypoint and must not be listed.
  for (const char* id : {"a", "b", "d"}) begin(id, "py:m:main");
  begin("c", "py:other:main");
  // Creation times as the journal would have written them in another order.
  store_->exec(
      "UPDATE flows SET created_at = 30 WHERE flow_id = 'a';"
      "UPDATE flows SET created_at = 10 WHERE flow_id = 'b';"
      "UPDATE flows SET created_at = 20 WHERE flow_id IN ('c', 'd')");
  // The completed flow is still listed, so this query does not filter by status.
  ASSERT_TRUE(j_->complete_flow("a", FlowStatus::kCompleted).ok());
  auto flows = j_->flows_by_entrypoint("py:m:main");
  ASSERT_TRUE(flows.ok());
  // Ordered by `created_at` ascending: b (10), d (20), a (30). Id order and insertion order are
  // both different.
  EXPECT_EQ(ids(*flows), (Strings{"b", "d", "a"}));
  auto none = j_->flows_by_entrypoint("py:nothing:main");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_P(JournalContractTest, ReopenFlowTurnsOnlyAFailedFlowBackIntoARunningOne) {
  struct Case {
    const char* id;
    std::optional<FlowStatus> status;  // absent: cancelled while leased
    bool reopened;
  };
  // Only a failed flow is reopened. A running, dead, completed or cancelled flow is left exactly
  // as it was.
  const Case cases[] = {{"failed", FlowStatus::kFailed, true},
                        {"running", FlowStatus::kRunning, false},
                        {"dead", FlowStatus::kDead, false},
                        {"completed", FlowStatus::kCompleted, false},
                        {"cancelled", std::nullopt, false}};
  for (const Case& c : cases) {
    begin(c.id);
    // Every flow is leased first, so the reopened flow's cleared holder and expiry show that
    // reopening drops the lease.
    ASSERT_TRUE(j_->acquire_lease(c.id, "holder-a", 60'000).value());
    if (!c.status) {
      // `cancel_flow` is used instead of `complete_flow` so this case covers the cancelled state.
      ASSERT_TRUE(j_->cancel_flow(c.id).ok());
    } else if (*c.status != FlowStatus::kRunning) {
      ASSERT_TRUE(j_->complete_flow(c.id, *c.status).ok());
    }
    const FlowDescriptor before = flow(c.id);
    store_->advance(1000);
    const std::int64_t reopened_from = store_->now_ms();
    auto reopened = j_->reopen_flow(c.id);
    ASSERT_TRUE(reopened.ok()) << reopened.error().text();
    EXPECT_EQ(*reopened, c.reopened) << c.id;
    const FlowDescriptor after = flow(c.id);
    if (!c.reopened) {
      EXPECT_EQ(after, before) << c.id;
      continue;
    }
    EXPECT_EQ(after.status, FlowStatus::kRunning);
    EXPECT_EQ(after.lease_holder, std::nullopt);
    EXPECT_EQ(after.lease_expires, std::nullopt);
    // `updated_at` is at least the time after the 1 s advance, so reopening stamps the row anew.
    EXPECT_GE(after.updated_at, reopened_from);
  }
  auto missing = j_->reopen_flow("missing");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
}

TEST_P(JournalContractTest, ReviveFlowTurnsOnlyADeadFlowBackIntoAFailedOneCountingFromZero) {
  // The flow's "flow:attempt" marker at seq 0 with attempt 4, then a finished effect and one still
  // running. Reviving resets only the marker's attempt.
  const StepOutcome marker{
      StepKind::kMarker, 4, StepStatus::kOk, Bytes{1, 2}, std::nullopt, 10, 10};
  const StepOutcome charged{StepKind::kEffect, 1, StepStatus::kOk, Bytes{7}, std::nullopt, 11, 12};
  const StepOutcome in_flight{StepKind::kEffect, 0,  StepStatus::kRunning, Bytes{8},
                              std::nullopt,      13, std::nullopt};
  struct Case {
    FlowStatus status;
    bool revived;
  };
  const Case cases[] = {{FlowStatus::kDead, true},
                        {FlowStatus::kRunning, false},
                        {FlowStatus::kFailed, false},
                        {FlowStatus::kCompleted, false}};
  for (const Case& c : cases) {
    // Each case's id includes the status text, so the four flows do not collide and failures name
    // their case.
    const std::string id = std::string("f-") + std::string(flow_status_text(c.status));
    begin(id);
    record(id, 0, "flow:attempt", marker);
    record(id, 1, "http:pay#a", charged);
    record(id, 2, "http:ship#b", in_flight);
    if (c.status != FlowStatus::kRunning) {
      ASSERT_TRUE(j_->complete_flow(id, c.status).ok());
    }
    const FlowDescriptor before = flow(id);
    store_->advance(1000);
    const std::int64_t revived_from = store_->now_ms();

    auto revived = j_->revive_flow(id);
    ASSERT_TRUE(revived.ok()) << revived.error().text();
    EXPECT_EQ(*revived, c.revived) << id;
    auto steps = j_->steps_for_flow(id);
    ASSERT_TRUE(steps.ok());
    StepOutcome counted = marker;
    // After a revive the marker's attempt goes from 4 to 0. The two effect steps, including the
    // one still running, stay as recorded. Without a revive, all three steps are unchanged.
    if (c.revived) counted.attempt = 0;
    EXPECT_EQ(*steps,
              (std::vector<KeyedStep>{
                  {"flow:attempt", counted}, {"http:pay#a", charged}, {"http:ship#b", in_flight}}))
        << id;
    const FlowDescriptor after = flow(id);
    if (!c.revived) {
      EXPECT_EQ(after, before) << id;
      continue;
    }
    // A revived dead flow comes back failed, not running, and with no lease holder.
    EXPECT_EQ(after.status, FlowStatus::kFailed);
    EXPECT_EQ(after.lease_holder, std::nullopt);
    EXPECT_GE(after.updated_at, revived_from);
  }
  auto missing = j_->revive_flow("missing");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
}

TEST_P(JournalContractTest, CancelFlowEndsAnyFlowButACompletedOneAndMarksItsMarker) {
  const StepOutcome marker{
      StepKind::kMarker, 2, StepStatus::kOk, Bytes{1, 2}, std::nullopt, 10, 10};
  const StepOutcome in_flight{StepKind::kEffect, 0,  StepStatus::kRunning, Bytes{8},
                              std::nullopt,      13, std::nullopt};
  struct Case {
    const char* id;
    std::optional<FlowStatus> status;  // none: the flow was never begun
    bool has_marker;
    CancelResult result;
  };
  // Any flow not completed can be cancelled, dead ones included. A completed flow reports
  // `kCompleted` and an unknown id reports `kMissing`, and neither changes a row.
  const Case cases[] = {
      {"running", FlowStatus::kRunning, true, CancelResult::kCancelled},
      {"unmarked", FlowStatus::kRunning, false, CancelResult::kCancelled},
      {"failed", FlowStatus::kFailed, true, CancelResult::kCancelled},
      {"dead", FlowStatus::kDead, true, CancelResult::kCancelled},
      {"completed", FlowStatus::kCompleted, true, CancelResult::kCompleted},
      {"missing", std::nullopt, false, CancelResult::kMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.status) {
      begin(c.id);
      if (c.has_marker) record(c.id, 0, "flow:attempt", marker);
      if (*c.status != FlowStatus::kRunning) {
        ASSERT_TRUE(j_->complete_flow(c.id, *c.status).ok());
      }
    }
    std::optional<FlowDescriptor> before;
    if (c.status) before = flow(c.id);
    // The clock moves before cancelling so that `cancelled_at` lower-bounds the new `updated_at`
    // and, for an unmarked flow, the times of the marker that cancelling writes.
    store_->advance(1000);
    const std::int64_t cancelled_at = store_->now_ms();
    auto cancelled = j_->cancel_flow(c.id);
    ASSERT_TRUE(cancelled.ok()) << cancelled.error().text();
    EXPECT_EQ(*cancelled, c.result);
    if (c.result != CancelResult::kCancelled) {
      if (before) {
        EXPECT_EQ(flow(c.id), *before);
      }
      continue;
    }
    const FlowDescriptor after = flow(c.id);
    EXPECT_EQ(after.status, FlowStatus::kDead);
    // The holder stays while its expiry is cleared, so that holder can still finish the step it
    // has in flight, as the "held" flow below shows.
    EXPECT_EQ(after.lease_holder, before->lease_holder);  // kept for the step in flight
    EXPECT_EQ(after.lease_expires, std::nullopt);
    EXPECT_GE(after.updated_at, cancelled_at);
    auto at0 = j_->step_at(c.id, 0);
    ASSERT_TRUE(at0.ok() && at0->has_value());
    // With a marker, cancelling only sets its error class, so attempt 2, payload and times stay.
    // Without one, a marker with attempt 0 is written at seq 0; only its class and attempt are
    // checked.
    StepOutcome marked = marker;
    if (!c.has_marker)
      marked = {StepKind::kMarker, 0,           StepStatus::kOk, std::nullopt, std::nullopt,
                cancelled_at,      cancelled_at};
    marked.error_class = ErrorClass::kCancelled;
    if (c.has_marker) {
      EXPECT_EQ(**at0, (KeyedStep{"flow:attempt", marked}));
    } else {
      EXPECT_EQ((*at0)->outcome.error_class, ErrorClass::kCancelled);
      EXPECT_EQ((*at0)->outcome.attempt, 0u);
    }
    auto listed = j_->listed_flow(c.id);
    ASSERT_TRUE(listed.ok() && listed->has_value());
    // The listing shows the flow as cancelled; `revive_flow` clears this mark later in the test.
    EXPECT_TRUE((*listed)->cancelled);

    // Once cancelled, nothing changes it but revive_flow.
    store_->advance(1000);
    const FlowDescriptor once = flow(c.id);
    auto again = j_->cancel_flow(c.id);
    ASSERT_TRUE(again.ok());
    // A second cancel is recognised and changes nothing, not even `updated_at`, although the clock
    // has moved.
    EXPECT_EQ(*again, CancelResult::kAlreadyCancelled);
    EXPECT_EQ(flow(c.id), once);
    // A cancelled flow refuses a new lease, even with its expiry cleared.
    auto leased = j_->acquire_lease(c.id, "pid-2", 60'000);
    ASSERT_TRUE(leased.ok());
    EXPECT_FALSE(*leased);
  }

  // The holder of the cancelled flow may finish recording the step it has in flight
  // (finish_step_as), and nothing else: no renewal, no new step, no other terminal record,
  // no marker rewrite, no close.
  begin("held");
  // Pid-1, the default holder of `record`, leaves two effect steps running at seq 1 and seq 2
  // before the cancel.
  record("held", 0, "flow:attempt", marker);
  record("held", 1, "http:pay#a", in_flight);
  record("held", 2, "http:ship#b", in_flight);
  ASSERT_TRUE(j_->cancel_flow("held").ok());
  const StepOutcome paid{StepKind::kEffect, 1, StepStatus::kOk, Bytes{9}, std::nullopt, 13, 14};
  struct Write {
    const char* what;
    std::string holder;
    std::uint64_t seq;
    std::string key;
    StepOutcome outcome;
    bool written;
  };
  // Only the first write can succeed: pid-1 finishing its running step at seq 1 under the same
  // key. The rest differ from it in one respect each: another holder, another key, a step already
  // finished, a new seq, or the marker.
  const Write writes[] = {
      {"its running step's result", "pid-1", 1, "http:pay#a", paid, true},
      {"by another process", "pid-2", 2, "http:ship#b", paid, false},
      {"under another key", "pid-1", 2, "http:other#c", paid, false},
      {"a step not left running", "pid-1", 1, "http:pay#a", paid, false},  // finished above
      {"a new step", "pid-1", 3, "py:vorn.time#-", paid, false},
      {"the marker", "pid-1", 0, "flow:attempt", marker, false},
  };
  for (const Write& w : writes) {
    // record_step_as takes nothing on a flow that is not running; finish_step_as only the
    // result of a step its holder left running.
    auto recorded = j_->record_step_as(w.holder, "held", w.seq, w.key, w.outcome);
    ASSERT_TRUE(recorded.ok()) << recorded.error().text();
    EXPECT_FALSE(*recorded) << w.what;
    auto finished = j_->finish_step_as(w.holder, "held", w.seq, w.key, w.outcome);
    ASSERT_TRUE(finished.ok()) << finished.error().text();
    EXPECT_EQ(*finished, w.written) << w.what;
  }
  // A cancelled flow takes no new running step either.
  auto running = j_->record_step_as("pid-1", "held", 3, "http:next#d", in_flight);
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(*running);
  auto renewed = j_->renew_leases("pid-1", 60'000, {"held"});
  ASSERT_TRUE(renewed.ok());
  EXPECT_TRUE(renewed->empty());
  for (FlowStatus status : {FlowStatus::kFailed, FlowStatus::kCompleted}) {
    auto closed = j_->complete_flow_as("pid-1", "held", status);
    ASSERT_TRUE(closed.ok());
    EXPECT_FALSE(*closed);
  }
  auto steps = j_->steps_for_flow("held");
  ASSERT_TRUE(steps.ok());
  StepOutcome marked = marker;
  marked.error_class = ErrorClass::kCancelled;
  StepOutcome paid_kept = paid;
  // The finished step keeps the start of its running record, the same rule as
  // `TerminalRecordKeepsTheRunningRecordsStart`.
  paid_kept.started_at = in_flight.started_at;
  EXPECT_EQ(*steps,
            (std::vector<KeyedStep>{
                {"flow:attempt", marked}, {"http:pay#a", paid_kept}, {"http:ship#b", in_flight}}));

  // revive_flow brings it back as failed, the mark cleared with the entry count.
  auto revived = j_->revive_flow("held");
  ASSERT_TRUE(revived.ok() && *revived);
  // Reviving a cancelled flow works because cancelling left it dead; it comes back failed, with
  // the lease holder kept through the cancel now cleared.
  EXPECT_EQ(flow("held").status, FlowStatus::kFailed);
  EXPECT_EQ(flow("held").lease_holder, std::nullopt);
  auto at0 = j_->step_at("held", 0);
  ASSERT_TRUE(at0.ok() && at0->has_value());
  // Reviving clears the marker's cancelled class and resets its attempt to 0 in one step, and the
  // listing drops the cancelled mark.
  EXPECT_EQ((*at0)->outcome.error_class, std::nullopt);
  EXPECT_EQ((*at0)->outcome.attempt, 0u);
  auto listed = j_->listed_flow("held");
  ASSERT_TRUE(listed.ok() && listed->has_value());
  EXPECT_FALSE((*listed)->cancelled);
}

TEST_P(JournalContractTest, ListFlowsPagesNewestFirstWithMarkersLeasesAndStepsDone) {
  // Created in an order their ids do not follow; b and c at the same time.
  for (const char* id : {"b", "c", "a", "d", "e"})
    begin(id, id == std::string("e") ? "py:x" : "py:m");
  // Creation times are set by hand: a oldest, b and c tied at 20, d, then e newest. The tie tests
  // how `list_flows` orders equal times.
  store_->exec(
      "UPDATE flows SET created_at = 10 WHERE flow_id = 'a';"
      "UPDATE flows SET created_at = 20 WHERE flow_id IN ('b', 'c');"
      "UPDATE flows SET created_at = 30 WHERE flow_id = 'd';"
      "UPDATE flows SET created_at = 40 WHERE flow_id = 'e'");
  const StepOutcome marker{StepKind::kMarker, 2, StepStatus::kOk, Bytes{0x80}, std::nullopt, 1, 1};
  const StepOutcome ok{StepKind::kEffect, 1, StepStatus::kOk, std::nullopt, std::nullopt, 1, 2};
  const StepOutcome failed{
      StepKind::kTime, 1, StepStatus::kError, std::nullopt, ErrorClass::kOther, 1, 2};
  const StepOutcome running{StepKind::kEffect, 0, StepStatus::kRunning, std::nullopt,
                            std::nullopt,      1, std::nullopt};
  const StepOutcome branch{StepKind::kMarker, 0, StepStatus::kOk, std::nullopt, std::nullopt, 1, 1};
  // Only c gets steps: its marker, a finished effect, a failed time step, a running effect and a
  // branch marker at a far seq. Its lease stays live through pid-1's 60 s lease.
  record("c", 0, "flow:attempt", marker);  // c keeps a live lease
  record("c", 1, "http:a", ok);
  record("c", 2, "py:vorn.time#-", failed);
  record("c", 3, "http:b", running);
  record("c", 1'000'004, "flow:branch:branch", branch);
  ASSERT_TRUE(j_->complete_flow("d", FlowStatus::kDead).ok());
  // b's lease is taken and then lapsed by hand, so b is running with a lapsed lease, while a and e
  // hold none.
  ASSERT_TRUE(j_->acquire_lease("b", "pid-9", 60'000).ok());
  store_->exec("UPDATE flows SET lease_expires = 0 WHERE flow_id = 'b'");  // lapsed

  auto list = [&](FlowListQuery query) {
    auto rows = j_->list_flows(query);
    EXPECT_TRUE(rows.ok()) << rows.error().text();
    Strings out;
    for (const ListedFlow& f : rows.ok() ? *rows : std::vector<ListedFlow>{}) {
      out.push_back(f.flow.flow_id);
    }
    return out;
  };
  struct Case {
    const char* what;
    FlowListQuery query;
    Strings ids;
  };
  const std::vector<Case> cases = {
      {"all", {}, {"e", "d", "c", "b", "a"}},
      {"a page", {.limit = 2}, {"e", "d"}},
      {"the next page, through a tie",
       {.limit = 2, .before = std::pair{std::int64_t{30}, "d"}},
       {"c", "b"}},
      {"after the tie's first", {.before = std::pair{std::int64_t{20}, "c"}}, {"b", "a"}},
      {"dead", {.status = FlowStatus::kDead}, {"d"}},
      {"running, lease live", {.status = FlowStatus::kRunning, .lease_live = true}, {"c"}},
      {"running, lease lapsed or absent",
       {.status = FlowStatus::kRunning, .lease_live = false},
       {"e", "b", "a"}},
      {"one entry point", {.entrypoint = "py:m", .limit = 1}, {"d"}},
      {"none", {.entrypoint = "py:none"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(list(c.query), c.ids) << c.what;

  auto listed = j_->listed_flow("c");
  ASSERT_TRUE(listed.ok() && listed->has_value());
  // c's listing carries its "flow:attempt" marker's attempt and payload (2 and {0x80}). a, which
  // has no lease, marker or steps, carries false, zeros and no payload.
  EXPECT_EQ(**listed, (ListedFlow{flow("c"), true, 2, Bytes{0x80}, 2}));
  auto bare = j_->listed_flow("a");
  ASSERT_TRUE(bare.ok() && bare->has_value());
  EXPECT_EQ(**bare, (ListedFlow{flow("a"), false, 0, std::nullopt, 0}));
  auto missing = j_->listed_flow("zz");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST_P(JournalContractTest, SeqBeyondSignedRangeFailsAndTouchesNothing) {
  begin("f");
  // 2^63 is one above the largest signed 64-bit value, so it cannot be stored in the seq column.
  const std::uint64_t seq = std::uint64_t{1} << 63;
  const std::string expected = corrupt_text("seq", "\"9223372036854775808\"");
  StepOutcome s{StepKind::kEffect, 0, StepStatus::kRunning, std::nullopt,
                std::nullopt,      1, std::nullopt};
  ASSERT_TRUE(j_->acquire_lease("f", "pid-1", 60'000).ok());
  // The write fails with the conversion error instead of being refused with `false`, and the count
  // below shows no row was stored.
  auto recorded = j_->record_step_as("pid-1", "f", seq, "k", s);
  ASSERT_FALSE(recorded.ok());
  EXPECT_EQ(recorded.error().text(), expected);
  // A read at the same seq fails with the same error, not with "no such step".
  auto at = j_->step_at("f", seq);
  ASSERT_FALSE(at.ok());
  EXPECT_EQ(at.error().text(), expected);
  EXPECT_EQ(store_->rows("SELECT count(*) FROM steps"), (Strings{"0"}));
}

TEST_P(JournalContractTest, StepForMissingFlowIsNeverWritten) {
  StepOutcome s{StepKind::kEffect, 0, StepStatus::kRunning, std::nullopt,
                std::nullopt,      1, std::nullopt};
  // With no flow row there is no lease to name pid-1, so the write is an ok `false` and no step
  // row exists.
  auto recorded = j_->record_step_as("pid-1", "no-such-flow", 0, "k", s);
  ASSERT_TRUE(recorded.ok()) << recorded.error().text();
  EXPECT_FALSE(*recorded);
  EXPECT_EQ(store_->rows("SELECT count(*) FROM steps"), (Strings{"0"}));
}

TEST_P(JournalContractTest, StorageFailureIsReportedAndTheConnectionServesOn) {
  begin("f");
  ASSERT_TRUE(j_->acquire_lease("f", "pid-1", 60'000).ok());
  // The store is set to refuse any step keyed "refused", so the journal's error path can be driven
  // without breaking the connection.
  store_->refuse_steps_keyed("refused");
  StepOutcome s{StepKind::kEffect, 0, StepStatus::kRunning, std::nullopt,
                std::nullopt,      1, std::nullopt};
  auto recorded = j_->record_step_as("pid-1", "f", 0, "refused", s);
  ASSERT_FALSE(recorded.ok());
  // The error kind is the one this backend uses for storage failures, and its text carries the
  // store's message ("step refused") after a fixed prefix, with no trailing newline.
  EXPECT_EQ(recorded.error().kind(), store_->storage_kind());
  EXPECT_TRUE(recorded.error().text().starts_with("journal storage error: "));
  EXPECT_NE(recorded.error().text().find("step refused"), std::string::npos)
      << recorded.error().text();
  EXPECT_FALSE(recorded.error().text().ends_with("\n"));

  // The connection is used again after its failure: bindings and state start afresh.
  s.payload = Bytes{1, 2};
  record("f", 1, "k", s);
  s.payload.reset();
  record("f", 2, "k2", s);
  auto steps = j_->steps_for_flow("f");
  ASSERT_TRUE(steps.ok());
  ASSERT_EQ(steps->size(), 2u);
  EXPECT_EQ((*steps)[0].outcome.payload, (Bytes{1, 2}));
  EXPECT_EQ((*steps)[1].outcome.payload, std::nullopt);
}

// Rows only other tools could write: the check sets are lifted on the plain connection.
TEST_P(JournalContractTest, OutOfContractRowsFailTheWholeRead) {
  begin("good");
  // Lifts the store's own checks, so rows outside the journal's contract can be inserted by SQL
  // below.
  store_->allow_out_of_contract_rows();
  // One flow row has an unknown status. Seq 0 of "good" is valid; seqs 1–5 each break one column:
  // unknown kind, negative attempt, unknown error class, an attempt one above the 32-bit maximum,
  // and an empty outcome.
  store_->exec(
      "INSERT INTO flows VALUES ('bad', 'py:m:main', 'h', NULL, 'paused', NULL, NULL, 5, 5);"
      "INSERT INTO steps VALUES ('good', 0, 'k0', 'effect', 1, 'ok', NULL, NULL, 1, 2);"
      "INSERT INTO steps VALUES ('good', 1, 'k1', 'bogus', 1, 'ok', NULL, NULL, 1, 2);"
      "INSERT INTO steps VALUES ('good', 2, 'k2', 'effect', -1, 'ok', NULL, NULL, 1, 2);"
      "INSERT INTO steps VALUES ('good', 3, 'k3', 'effect', 1, 'ok', NULL, 'http ', 1, 2);"
      "INSERT INTO steps VALUES ('good', 4, 'k4', 'effect', 4294967296, 'ok', NULL, NULL, 1, 2);"
      "INSERT INTO steps VALUES ('good', 5, 'k5', 'effect', 1, '', NULL, NULL, 1, 2);");

  auto bad_flow = j_->get_flow("bad");
  ASSERT_FALSE(bad_flow.ok());
  EXPECT_EQ(bad_flow.error().text(), corrupt_text("flows.status", "\"paused\""));
  // One bad row fails the whole read: the error is returned even though "good" alone would
  // convert.
  auto by_entry = j_->flows_by_entrypoint("py:m:main");  // one good, one bad row
  ASSERT_FALSE(by_entry.ok());
  EXPECT_EQ(by_entry.error().text(), corrupt_text("flows.status", "\"paused\""));
  auto expired = j_->incomplete_flows(true);  // "bad" is not running: not even read
  ASSERT_TRUE(expired.ok());
  EXPECT_EQ(ids(*expired), (Strings{"good"}));

  struct Case {
    std::uint64_t seq;
    std::string expected;
  };
  // Each bad seq read alone reports its own column and the stored value, quoted as text.
  const Case cases[] = {
      {1, corrupt_text("steps.kind", "\"bogus\"")},
      {2, corrupt_text("steps.attempt", "\"-1\"")},
      {3, corrupt_text("steps.error_class", "\"http \"")},
      {4, corrupt_text("steps.attempt", "\"4294967296\"")},
      {5, corrupt_text("steps.outcome", "\"\"")},
  };
  for (const auto& c : cases) {
    auto at = j_->step_at("good", c.seq);
    ASSERT_FALSE(at.ok()) << c.seq;
    EXPECT_EQ(at.error().text(), c.expected);
  }
  auto all = j_->steps_for_flow("good");
  ASSERT_FALSE(all.ok());
  // A read of all steps stops at the first bad row in seq order, seq 1, although four more follow.
  EXPECT_EQ(all.error().text(), cases[0].expected);  // the first bad row in seq order
  auto fine = j_->step_at("good", 0);
  ASSERT_TRUE(fine.ok());
  EXPECT_TRUE(fine->has_value());

  // The tool's reads go through the same conversion.
  auto reader = store_->open_reader();
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  // The reader shares the journal's conversion, so an empty filter fails on "bad" with the same
  // text, and so do its single-flow and step reads.
  auto listed = (*reader)->flows({});
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().text(), corrupt_text("flows.status", "\"paused\""));
  auto bad_read = (*reader)->flow("bad");
  ASSERT_FALSE(bad_read.ok());
  EXPECT_EQ(bad_read.error().text(), corrupt_text("flows.status", "\"paused\""));
  auto steps_read = (*reader)->steps("good");
  ASSERT_FALSE(steps_read.ok());
  EXPECT_EQ(steps_read.error().text(), cases[0].expected);
}

// What the `vorn` tool reads, through a read-only session on the store: the flows with
// the attempt of their "flow:attempt" marker, filtered and in order, a flow, its steps.
TEST_P(JournalContractTest, HistoryReadsSeeWhatTheJournalWrote) {
  begin("b", "py:m:main");
  begin("a", "py:other:main");
  begin("c", "py:m:main");
  // c is oldest, and a and b tie at 10, which the expected lists show broken by ascending id (a
  // before b).
  store_->exec(
      "UPDATE flows SET created_at = 10 WHERE flow_id IN ('a', 'b');"
      "UPDATE flows SET created_at = 5 WHERE flow_id = 'c'");
  const StepOutcome marker{StepKind::kMarker, 3, StepStatus::kOk, std::nullopt, std::nullopt, 7, 7};
  const StepOutcome ran{
      StepKind::kEffect, 2, StepStatus::kError, Bytes{1, 0, 2}, ErrorClass::kTimeout, 8, 9};
  StepOutcome recorded_marker = marker;
  // The marker's payload is read back unchanged in the flow listing.
  recorded_marker.payload = Bytes{0x81, 0xa1, 'x', 1};  // the flow's record, read verbatim
  record("a", 0, "flow:attempt", recorded_marker);
  record("a", 2, "http:x#2", ran);
  record("a", 1, "http:x#1", marker);
  // c's step at seq 0 is a marker with another key, so c's listing has no attempt or payload. Only
  // the "flow:attempt" key counts.
  record("c", 0, "not-the-marker", marker);
  ASSERT_TRUE(j_->acquire_lease("b", "pid-1", 60'000).ok());
  ASSERT_TRUE(j_->complete_flow("c", FlowStatus::kCompleted).ok());

  auto reader = store_->open_reader();
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  JournalReader& r = **reader;
  // The store's metadata table, which holds the schema version, is found; an unknown table name
  // gives an ok `false`.
  auto exists = r.table_exists("vorn_meta");
  ASSERT_TRUE(exists.ok());
  EXPECT_TRUE(*exists);
  auto missing_table = r.table_exists("invoices");
  ASSERT_TRUE(missing_table.ok());
  EXPECT_FALSE(*missing_table);
  auto version = r.schema_version();
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(*version, std::optional<std::string>("1"));

  auto all = r.flows({});
  ASSERT_TRUE(all.ok()) << all.error().text();
  // Each listing pairs a flow with its "flow:attempt" marker's attempt and payload, in ascending
  // `created_at` order. Only a has such a marker, with attempt 3 and the payload written above.
  EXPECT_EQ(*all, (std::vector<FlowListing>{{flow("c"), std::nullopt, std::nullopt},
                                            {flow("a"), 3, Bytes{0x81, 0xa1, 'x', 1}},
                                            {flow("b"), std::nullopt, std::nullopt}}));
  struct Case {
    std::optional<FlowStatus> status;
    const char* entrypoint;  // null: any
    Strings expected;
  };
  // Status and entrypoint filters combine. A status with no matching flows gives an empty list,
  // not an error.
  const Case cases[] = {
      {FlowStatus::kRunning, nullptr, {"a", "b"}},
      {std::nullopt, "py:m:main", {"c", "b"}},
      {FlowStatus::kRunning, "py:m:main", {"b"}},
      {FlowStatus::kDead, nullptr, {}},
  };
  for (const auto& c : cases) {
    // The entrypoint stays `nullopt`, meaning any, unless the case names one.
    FlowFilter filter{c.status, std::nullopt};
    if (c.entrypoint) filter.entrypoint = c.entrypoint;
    auto listed = r.flows(filter);
    ASSERT_TRUE(listed.ok());
    Strings got;
    for (const FlowListing& l : *listed) got.push_back(l.flow.flow_id);
    EXPECT_EQ(got, c.expected);
  }

  auto one = r.flow("b");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, std::optional<FlowDescriptor>(flow("b")));
  auto none = r.flow("nope");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  auto steps = r.steps("a");
  ASSERT_TRUE(steps.ok());
  // Steps come with their seq, in seq order, though a's steps were written at seq 0, 2, 1.
  EXPECT_EQ(*steps, (std::vector<StepListing>{{0, {"flow:attempt", recorded_marker}},
                                              {1, {"http:x#1", marker}},
                                              {2, {"http:x#2", ran}}}));
  // A flow with no steps gives an empty list, not an error.
  auto no_steps = r.steps("b");
  ASSERT_TRUE(no_steps.ok());
  EXPECT_TRUE(no_steps->empty());
}

// A database of another schema version, newer or foreign, is never written to.
TEST_P(JournalContractTest, OpenRefusesAnotherSchemaVersion) {
  for (const char* version : {"2", "0", ""}) {
    SCOPED_TRACE(version);
    // Each value replaces the stored version before a fresh `open`, which must fail with a
    // schema-version error naming the value found and the one supported.
    store_->exec(std::string("UPDATE vorn_meta SET value = '") + version + "'");
    auto refused = store_->open();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), Error::Kind::kSchemaVersion);
    EXPECT_EQ(refused.error().text(),
              std::string("journal schema version ") + version + ", this vorn reads version 1");
  }
  // Putting back version 1 shows the refusals above came only from the version value.
  store_->exec("UPDATE vorn_meta SET value = '1'");
  EXPECT_TRUE(store_->open().ok());
}

TEST_P(JournalContractTest, ConcurrentThreadsShareOneJournal) {
  begin("f");
  // Four threads each write 50 steps through one journal, at seqs `t * 50 + i`, so no two threads
  // share a seq.
  constexpr int kThreads = 4, kSteps = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSteps; ++i) {
        StepOutcome s{
            StepKind::kEffect, 1, StepStatus::kOk, Bytes{std::uint8_t(t)}, std::nullopt, i, i};
        record("f", std::uint64_t(t * kSteps + i), "k", s);
        // Each thread also renews pid-1's lease with a 100 ms TTL and reads the flow between
        // writes. Every call is by pid-1, so each is granted and `record`'s own acquire never
        // fails.
        EXPECT_TRUE(j_->acquire_lease("f", "pid-1", 100).ok());
        EXPECT_TRUE(j_->get_flow("f").ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  auto all = j_->steps_for_flow("f");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), std::size_t{kThreads * kSteps});
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kSteps; ++i) {
      // Steps come back by seq, so index `t * 50 + i` must hold thread t's step, whose payload is
      // its thread number.
      EXPECT_EQ((*all)[t * kSteps + i].outcome.payload, (Bytes{std::uint8_t(t)}));
    }
  }
}

// ---- Queues

class QueueContractTest : public JournalContractTest {
 protected:
  // Enqueueing a flow that is running and not yet queued must return true; later tests show the
  // cases that return false.
  void enqueue(const std::string& flow_id, const std::string& entrypoint = "py:m:q") {
    begin(flow_id, entrypoint);
    auto queued = j_->enqueue_flow(flow_id);
    ASSERT_TRUE(queued.ok()) << queued.error().text();
    EXPECT_TRUE(*queued) << flow_id;
  }

  // Claims for `holder` (rate: per second), the flows claimed by id.
  Strings claim(std::uint32_t limit, const std::string& holder = "pid-1",
                std::optional<std::uint32_t> concurrency = std::nullopt,
                std::optional<std::uint64_t> rate = std::nullopt,
                const std::string& entrypoint = "py:m:q") {
    // Every claim leases for 60 s. The claimed ids are sorted here, so tests assert which flows
    // were claimed, not in what order.
    QueueClaim c;
    c.entrypoint = entrypoint;
    c.holder = holder;
    c.lease_ms = 60'000;
    c.limit = limit;
    c.concurrency = concurrency;
    c.rate_count = rate;
    auto claimed = j_->claim_queued(c);
    EXPECT_TRUE(claimed.ok()) << claimed.error().text();
    Strings out = claimed.ok() ? *claimed : Strings{};
    std::sort(out.begin(), out.end());
    return out;
  }

  Strings queued(const std::string& entrypoint = "py:m:q") {
    auto ids = j_->queued_flows(entrypoint);
    EXPECT_TRUE(ids.ok()) << ids.error().text();
    return ids.ok() ? *ids : Strings{};
  }

  // Moves a queue row's times back by `ms`, as the passing of time would (the PostgreSQL
  // server's clock cannot be moved).
  void age(const std::string& column, std::int64_t ms, const std::string& flow_id = "") {
    // Subtracts `ms` from a queue column, for one flow or for every row when no id is given. It
    // works the same on both backends because it changes stored values instead of the clock.
    store_->exec("UPDATE queue SET " + column + " = " + column + " - " + std::to_string(ms) +
                 (flow_id.empty() ? std::string() : " WHERE flow_id = '" + flow_id + "'"));
  }
};

INSTANTIATE_TEST_SUITE_P(Backends, QueueContractTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         testing::backend_name);

TEST_P(QueueContractTest, EnqueueOnceAndClaimTheOldestFirst) {
  // Enqueued newest id first; aged so that q3 is the oldest and q1 the newest.
  for (const char* id : {"q3", "q2", "q1"}) enqueue(id);
  // Ages not_before so q3 is oldest and q1 newest, the reverse of both id order and enqueue order.
  age("not_before", 3000, "q3");
  age("not_before", 2000, "q2");
  age("not_before", 1000, "q1");
  begin("done", "py:m:q");
  ASSERT_TRUE(j_->complete_flow("done", FlowStatus::kCompleted).ok());
  // Enqueueing again, a missing flow or a completed one makes no row.
  for (const char* id : {"q3", "nope", "done"}) {
    auto again = j_->enqueue_flow(id);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again) << id;
  }
  EXPECT_EQ(queued(), (Strings{"q1", "q2", "q3"}));
  // Claims are filtered by entrypoint, so another entrypoint gets nothing even with three flows
  // waiting.
  EXPECT_TRUE(claim(5, "pid-1", std::nullopt, std::nullopt, "py:m:other").empty());

  // Limit 2 takes the two oldest by not_before, q3 and q2, and leases them to pid-1.
  EXPECT_EQ(claim(2), (Strings{"q2", "q3"}));
  const FlowDescriptor leased = flow("q3");
  EXPECT_EQ(leased.lease_holder, std::optional<std::string>("pid-1"));
  // Claiming sets `started_at` on exactly the rows claimed.
  EXPECT_EQ(store_->rows("SELECT count(*) FROM queue WHERE started_at IS NOT NULL"),
            (Strings{"2"}));
  EXPECT_EQ(claim(5, "pid-2"), (Strings{"q1"}));
  // A flow claimed under a live lease is not claimed again.
  EXPECT_TRUE(claim(5, "pid-2").empty());

  // A flow that leaves running leaves the queue; one whose holder died (its lease expired)
  // is claimed again.
  auto completed = j_->complete_flow_as("pid-1", "q2", FlowStatus::kCompleted);
  ASSERT_TRUE(completed.ok() && *completed);
  EXPECT_EQ(queued(), (Strings{"q1", "q3"}));
  // q3's lease is moved back 120 s, past its 60 s term, so it has lapsed and q3 can be claimed
  // again by pid-3.
  store_->exec("UPDATE flows SET lease_expires = lease_expires - 120000 WHERE flow_id = 'q3'");
  EXPECT_EQ(claim(5, "pid-3"), (Strings{"q3"}));
  EXPECT_EQ(flow("q3").lease_holder, std::optional<std::string>("pid-3"));
}

TEST_P(QueueContractTest, ClaimsKeepToConcurrencyAndRate) {
  // Six queued flows, c0 to c5, all on "py:m:q".
  for (int i = 0; i < 6; ++i) enqueue("c" + std::to_string(i));
  // A flow of the entry point held live outside the queue counts toward concurrency.
  begin("direct", "py:m:q");
  ASSERT_TRUE(j_->acquire_lease("direct", "pid-9", 60'000).ok());
  // With a bound of 3 and "direct" already holding one live lease, only 2 are claimed despite a
  // limit of 10; a repeat claims none.
  EXPECT_EQ(claim(10, "pid-1", 3).size(), 2u);
  EXPECT_TRUE(claim(10, "pid-1", 3).empty());
  ASSERT_TRUE(j_->complete_flow("direct", FlowStatus::kCompleted).ok());
  // Completing "direct" frees one place under the bound of 3, and raising the bound to 4 frees one
  // more. That makes four queued flows started.
  EXPECT_EQ(claim(10, "pid-1", 3).size(), 1u);
  EXPECT_EQ(claim(10, "pid-1", 4).size(), 1u);

  // Four started within the period already: a rate of 5 per second leaves room for one.
  EXPECT_EQ(claim(10, "pid-1", std::nullopt, 5).size(), 1u);
  EXPECT_TRUE(claim(10, "pid-1", std::nullopt, 5).empty());
  // Moving every `started_at` back 1001 ms puts all starts outside the one-second window, so one
  // more claim fits.
  age("started_at", 1001);
  EXPECT_EQ(claim(10, "pid-1", std::nullopt, 5).size(), 1u);
  // Every claimed flow is still running under its lease, so all six remain queued.
  EXPECT_TRUE(queued().size() == 6u);
}

TEST_P(QueueContractTest, RacingClaimersTakeEachFlowOnceWithinTheBound) {
  constexpr int kFlows = 60, kThreads = 4, kBound = 3;
  for (int i = 0; i < kFlows; ++i) enqueue("r" + std::to_string(100 + i));
  // `live` counts flows claimed and not yet completed across threads, and `most` records the
  // highest value `live` reached.
  std::atomic<int> live{0}, most{0}, claimed_in_all{0};
  std::vector<Strings> taken(kThreads);  // each thread writes only its own
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string holder = "pid-" + std::to_string(t);
      // A thread stops once all flows have been claimed, or after 200 empty claims in total, so a
      // stuck queue ends the test instead of hanging it.
      for (int idle = 0; idle < 200;) {
        QueueClaim c;
        c.entrypoint = "py:m:q";
        c.holder = holder;
        c.limit = 2;
        c.concurrency = kBound;
        auto claimed = j_->claim_queued(c);
        ASSERT_TRUE(claimed.ok()) << claimed.error().text();
        if (claimed->empty()) {
          if (claimed_in_all.load() == kFlows) break;
          ++idle;
          std::this_thread::yield();
          continue;
        }
        // Counted after the claim committed and before the completion: never above what
        // the journal held, so above the bound only if the journal was.
        const int now = live += (int)claimed->size();
        int seen = most.load();
        // Raises `most` to `now` unless another thread has already stored a higher value;
        // `compare_exchange_weak` reloads `seen` on failure.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        for (const auto& id : *claimed) {
          taken[t].push_back(id);
          claimed_in_all += 1;
          live -= 1;
          // Completing the flow as its holder removes it from the queue and frees its place under
          // the bound.
          auto done = j_->complete_flow_as(holder, id, FlowStatus::kCompleted);
          ASSERT_TRUE(done.ok() && *done) << id;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  Strings all;
  for (const auto& some : taken) all.insert(all.end(), some.begin(), some.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all.size(), std::size_t{kFlows});
  // After sorting, two equal neighbours would mean one flow claimed twice.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a flow claimed twice";
  EXPECT_LE(most.load(), kBound);
  EXPECT_TRUE(queued().empty());
}

TEST_P(QueueContractTest, ReleaseUntilGivesTheLeaseBackUntilTheWakeUp) {
  enqueue("s");
  ASSERT_EQ(claim(1), (Strings{"s"}));
  // Release is fenced: pid-2 does not hold the lease, so nothing changes.
  auto other = j_->release_until("pid-2", "s", 0);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(*other) << "fenced by the holder";
  // Pid-1 gives its lease back and sets the queue row to wake 60 s later, so an immediate claim by
  // pid-2 finds nothing.
  auto released = j_->release_until("pid-1", "s", 60'000);
  ASSERT_TRUE(released.ok() && *released);
  EXPECT_EQ(flow("s").lease_holder, std::nullopt);
  EXPECT_TRUE(claim(1, "pid-2").empty()) << "claimed before its time";
  store_->advance(60'001);
  // The server's clock on PostgreSQL cannot be moved, so the wake-up time is moved back instead.
  if (GetParam() == Backend::kPostgres) age("not_before", 60'001);
  EXPECT_EQ(claim(1, "pid-2"), (Strings{"s"}));

  // A flow run outside the queue gets a row when its holder releases it.
  begin("started", "py:m:q");
  ASSERT_TRUE(j_->acquire_lease("started", "pid-1", 60'000).ok());
  // A flow leased directly, never enqueued, gains a queue row when its holder releases it with a
  // wait of 0, and is then claimable at once.
  auto later = j_->release_until("pid-1", "started", 0);
  ASSERT_TRUE(later.ok() && *later);
  EXPECT_EQ(claim(5, "pid-3"), (Strings{"started"}));
}

TEST_P(QueueContractTest, CancelledFlowsAreNeverClaimed) {
  enqueue("x");
  enqueue("y");
  auto cancelled = j_->cancel_flow("x");
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(*cancelled, CancelResult::kCancelled);
  // Cancelling removes the flow from the queue, so only y is listed and claimed.
  EXPECT_EQ(queued(), (Strings{"y"}));
  EXPECT_EQ(claim(5), (Strings{"y"}));
  auto revived = j_->revive_flow("x");
  ASSERT_TRUE(revived.ok() && *revived);
  // Reviving turns the cancelled flow into a failed one without queueing it again, so it is not
  // claimed.
  EXPECT_TRUE(claim(5).empty());
}

// A journal written before the queue existed opens, and gains it.
TEST_P(QueueContractTest, AJournalWithoutTheQueueOpens) {
  begin("old", "py:m:q");
  // Removes the queue and its `queue_leaves` trigger, plus the trigger's function on PostgreSQL,
  // so the journal looks like one written before the queue.
  store_->exec(GetParam() == Backend::kPostgres
                   ? "DROP TRIGGER queue_leaves ON flows; DROP FUNCTION vorn_queue_leaves(); "
                     "DROP TABLE queue"
                   : "DROP TRIGGER queue_leaves; DROP TABLE queue");
  auto reopened = store_->open();
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  // The reopened journal replaces `j_` so the calls below go through the connection that recreated
  // the queue.
  j_ = *reopened;
  auto queued_old = j_->enqueue_flow("old");
  ASSERT_TRUE(queued_old.ok() && *queued_old);
  EXPECT_EQ(claim(1), (Strings{"old"}));
  // Ending the flow removes its queue row, so the recreated queue behaves like one created with
  // the journal.
  ASSERT_TRUE(j_->complete_flow("old", FlowStatus::kFailed).ok());
  EXPECT_TRUE(queued().empty());
}

}  // namespace
}  // namespace vorn::journal
