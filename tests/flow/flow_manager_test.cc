/*
 * Checks `FlowManager::enter_flow` and the `FlowHandle` it returns, against the SQLite journal of
 * the `FlowTest` fixture. An entry derives the flow id from the descriptor and refuses one the
 * journal cannot key. It then begins or reopens the flow, checks the attempt cap before the lease,
 * counts itself in the "flow:attempt" marker at seq 0, and returns a handle that renews the lease
 * until it is completed or dropped. A completed flow enters as a replay that writes nothing. Some
 * tests wrap the journal or alter its tables, so that a cancel or a storage failure lands at a
 * chosen step.
 */
#include "flow/flow_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "api/error_code.h"
#include "flow/flow_descriptor.h"
#include "flow/flow_record.h"
#include "flow/process_holder.h"
#include "flow_test_util.h"
#include "forwarding_journal.h"
#include "holder_child.h"

namespace vorn::flow::testing {
namespace {

using journal::FlowStatus;
using journal::StepKind;
using journal::StepOutcome;
using journal::StepStatus;

// `flow_id_for` joins the entrypoint, the args hash and the explicit key with '#', keeping the
// last '#' when there is no key; the code hash ("code") takes no part in the id.
TEST(FlowIdTest, JoinsEntrypointArgsHashAndExplicitKey) {
  struct Case {
    std::optional<std::string> explicit_key;
    std::string id;
  };
  for (const Case& c :
       std::vector<Case>{{"nightly", "py:m:f#h#nightly"}, {std::nullopt, "py:m:f#h#"}}) {
    EXPECT_EQ(flow_id_for(FlowDescriptor{"py:m:f", "h", c.explicit_key, "code"}), c.id);
  }
}

class FlowEntryTest : public FlowTest {
 protected:
  // The attempt field of the seq 0 marker is the entry count; 0 stands in only after the
  // expectation has already failed.
  std::uint32_t entry_count() {
    auto counter = step_at(0);
    EXPECT_TRUE(counter.has_value());
    return counter ? counter->outcome.attempt : 0;
  }

  // ASSERT inside this void helper returns from the helper alone, so the calling test carries on
  // after a failure.
  void expect_error(const Result<std::unique_ptr<FlowHandle>, VornError>& entered, ErrorCode code,
                    const std::string& message) {
    ASSERT_FALSE(entered.ok());
    EXPECT_EQ(entered.error().code, code);
    EXPECT_EQ(entered.error().message, message);
  }
};

TEST_F(FlowEntryTest, NewFlowIsBegunLeasedAndCountsItsFirstEntry) {
  auto handle = enter();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->flow_id(), kFlowId);
  EXPECT_EQ(handle->status_at_entry(), FlowStatus::kRunning);
  EXPECT_FALSE(handle->replay());

  const journal::FlowDescriptor row = flow_row();
  EXPECT_EQ(row.entrypoint, "py:app:main");
  EXPECT_EQ(row.args_hash, "a1");
  EXPECT_EQ(row.status, FlowStatus::kRunning);
  EXPECT_EQ(row.lease_holder, "pid-1");
  // The lease runs one lease length past kT0, the fake clock's start.
  EXPECT_EQ(row.lease_expires, kT0 + static_cast<std::int64_t>(kLease));

  auto counter = step_at(0);
  ASSERT_TRUE(counter.has_value());
  EXPECT_EQ(counter->step_key, "flow:attempt");
  // Attempt 1 here is the entry count; the marker has no payload or error and starts and ends at
  // kT0.
  EXPECT_EQ(counter->outcome, (StepOutcome{StepKind::kMarker, 1, StepStatus::kOk, std::nullopt,
                                           std::nullopt, kT0, kT0}));
  EXPECT_EQ(step_rows(), std::vector<std::string>{"0|flow:attempt|marker|ok"});
}

TEST_F(FlowEntryTest, AnIdentityTheJournalCannotKeyIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    FlowDescriptor descriptor;
    std::string message;
  };
  // The second message's length: 11 bytes of entrypoint + '#' + 2 of args hash + '#' + 1100 of key
  // = 1115.
  const std::vector<Case> cases = {
      {"nul in the args hash",
       {"py:app:main", std::string("a\0b", 3), std::nullopt, std::nullopt},
       "flow id cannot be journaled: it contains a NUL character"},
      {"long explicit key",
       {"py:app:main", "a1", std::string(1100, 'k'), std::nullopt},
       "flow id cannot be journaled: it is 1115 bytes long, over the limit of 1024"},
      {"code hash not utf-8",
       {"py:app:main", "a1", std::nullopt, "\xc0\xaf"},
       "code hash cannot be journaled: it is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entered = manager().enter_flow(c.descriptor);
    ASSERT_FALSE(entered.ok());
    EXPECT_EQ(entered.error().code, ErrorCode::kOperationFailed);
    EXPECT_EQ(entered.error().message, c.message);
  }
  // The refusals happen before begin_flow, so the flows table stays empty.
  EXPECT_EQ(query("SELECT count(*) FROM flows"), std::vector<std::string>{"0"});
}

TEST_F(FlowEntryTest, ExplicitKeysSeparateFlows) {
  FlowDescriptor keyed = descriptor();
  keyed.explicit_key = "k";
  auto plain = enter();
  auto other = enter(manager(), keyed);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->flow_id(), "py:app:main#a1#k");
  // The keyed flow keeps its own counter at 1, and entering it leaves the plain flow's counter at
  // 1 too.
  EXPECT_EQ(step_at(0, "py:app:main#a1#k")->outcome.attempt, 1u);
  EXPECT_EQ(entry_count(), 1u);
}

TEST_F(FlowEntryTest, FourthEntryMarksTheFlowDeadAndLaterEntriesAreRefused) {
  for (std::uint32_t n = 1; n <= 3; ++n) {
    auto handle = enter();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(entry_count(), n);
    // Left uncompleted, as by a crash inside a step.
    record_step(kFlowId, 1, "svc#x",
                StepOutcome{StepKind::kEffect, 0, StepStatus::kRunning, std::nullopt, std::nullopt,
                            kT0, std::nullopt});
    handle.reset();
    // Moving past the lease lets the next entry take the lease without a takeover.
    clock_->advance_wall(kLease + 1);
  }
  expect_error(manager().enter_flow(descriptor()), ErrorCode::kFlowDead,
               "flow py:app:main#a1# exceeded its 3 attempt cap; marked dead (VORN-E032)");
  const journal::FlowDescriptor row = flow_row();
  EXPECT_EQ(row.status, FlowStatus::kDead);
  EXPECT_EQ(row.lease_holder, std::nullopt);
  // The refused fourth entry is not counted; the counter stays at 3.
  EXPECT_EQ(entry_count(), 3u);

  // A flow that is already dead is refused with its own message, distinct from the one for passing
  // the cap.
  expect_error(manager().enter_flow(descriptor()), ErrorCode::kFlowDead,
               "flow py:app:main#a1# is dead; refusing to resume (VORN-E032)");
}

// Past the cap, what the flow was left with decides: a step in flight, or a failure, gives
// it up; a process that died between steps or after the last has run nothing that another
// entry would run twice, so the flow is entered again.
TEST_F(FlowEntryTest, PastTheCapOnlyAFlowWithAStepInFlightOrAFailureIsMarkedDead) {
  struct Case {
    const char* what;
    std::optional<StepStatus> last_step;  // the status of step 1 each entry leaves
    FlowStatus left;                      // how each entry ends
    bool dead;
  };
  const std::vector<Case> cases = {
      {"crashed before any step", std::nullopt, FlowStatus::kRunning, false},
      {"crashed after its last step", StepStatus::kOk, FlowStatus::kRunning, false},
      {"crashed after a failed step", StepStatus::kError, FlowStatus::kRunning, false},
      {"crashed inside a step", StepStatus::kRunning, FlowStatus::kRunning, true},
      {"failed", StepStatus::kOk, FlowStatus::kFailed, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const FlowDescriptor d{"py:app:main", "cap" + std::to_string(n++), std::nullopt, std::nullopt};
    const std::string id = flow_id_for(d);
    // With a cap of 1, every entry after the first is past the cap, so the second entry decides
    // each case.
    const FlowManager m = FlowManager{"pid-1", kLease, 1, engine_, journal_, clock_};
    for (int entry = 0; entry < 3; ++entry) {
      auto entered = m.enter_flow(d);
      if (entry > 0 && c.dead) {
        ASSERT_FALSE(entered.ok()) << c.what;
        EXPECT_EQ(entered.error().code, ErrorCode::kFlowDead) << c.what;
        break;
      }
      ASSERT_TRUE(entered.ok()) << c.what << ": " << entered.error().message;
      if (c.last_step) {
        // A finished step gets attempt 1 and an end time; kRunning leaves both unset, as a crash
        // inside the step would.
        const bool done = *c.last_step != StepStatus::kRunning;
        record_step(id, 1, "svc#x",
                    StepOutcome{StepKind::kEffect, done ? 1u : 0u, *c.last_step, std::nullopt,
                                std::nullopt, kT0, done ? std::optional(kT0) : std::nullopt});
      }
      if (c.left != FlowStatus::kRunning) {
        ASSERT_TRUE((*entered)->complete(c.left)) << c.what;
      }
      entered->reset();
      clock_->advance_wall(kLease + 1);
    }
    // The flows that are not dead entered all three times and were never completed, so they stay
    // running.
    EXPECT_EQ(flow_row(id).status, c.dead ? FlowStatus::kDead : FlowStatus::kRunning) << c.what;
  }
}

TEST_F(FlowEntryTest, ARevivedFlowIsEnteredAgainCountingFromOneWithItsStepsKept) {
  for (std::uint32_t n = 1; n <= 3; ++n) {
    auto handle = enter();
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(handle->complete(FlowStatus::kFailed));
  }
  expect_error(manager().enter_flow(descriptor()), ErrorCode::kFlowDead,
               "flow py:app:main#a1# exceeded its 3 attempt cap; marked dead (VORN-E032)");
  const std::vector<std::string> rows = step_rows();

  // `revive_flow` sets the status back to failed. The next entry counts from 1 again. step_rows
  // shows seq, key, kind and status but not the attempt, so the reset counter leaves it equal.
  ASSERT_TRUE(journal_->revive_flow(kFlowId).value());
  EXPECT_EQ(flow_row().status, FlowStatus::kFailed);
  auto revived = enter();
  ASSERT_NE(revived, nullptr);
  EXPECT_EQ(revived->status_at_entry(), FlowStatus::kFailed);
  EXPECT_EQ(entry_count(), 1u);
  EXPECT_EQ(step_rows(), rows);
}

// A lease whose holder's process has ended is taken over at once, without waiting for it
// to expire; a live holder's is refused as before.
TEST_F(FlowEntryTest, ALiveLeaseOfAHolderThatHasEndedIsTakenOverAtOnce) {
  HolderChild live;
  HolderChild killed;
  // The holder text is read before `reap()`, so once reaped it names a process that no longer
  // runs.
  const std::string ended = killed.holder();
  killed.reap();
  struct Case {
    const char* name;
    std::string holder;   // of the live lease on the flow, until long after the entry
    bool completed_body;  // the flow's record holds its result (stamped on entry)
    bool taken;
  };
  const std::vector<Case> cases = {
      {"ended holder", ended, false, true},
      {"ended holder of a flow whose result is recorded", ended, true, true},
      {"live holder", live.holder(), false, false},
      {"holder text of an earlier shape", "pid-1", false, false},
  };
  const std::string me = process_holder();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own database file, so no flow carries over between cases; journal_ is
    // replaced so that the fixture's helpers below act on the new file.
    auto opened = journal::SqliteJournal::open(
        dir_.path() / ("takeover-" + std::to_string(n++) + ".db"), clock_);
    ASSERT_TRUE(opened.ok());
    journal_ = std::move(opened).value();
    LogCapture logs;
    {
      auto first = enter(manager(c.holder));  // the other process's entry
      ASSERT_NE(first, nullptr);
      if (c.completed_body) {
        ASSERT_TRUE(journal_
                        ->record_step_as(c.holder, kFlowId, 0, "flow:attempt",
                                         StepOutcome{StepKind::kMarker, 1, StepStatus::kOk,
                                                     flow_record_payload(Json{{"result", "done"}}),
                                                     std::nullopt, kT0, kT0})
                        .value());
      }
    }  // dropped uncompleted: the lease stays, live for a whole lease

    // A takeover is logged once, at info level, with the ended holder and the flow. A flow whose
    // result was recorded replays and is completed; any other flow is leased to this process and
    // counted again.
    auto entered = manager(me).enter_flow(descriptor());
    ASSERT_EQ(entered.ok(), c.taken);
    const auto took = logs.with_message("lease taken over from a holder that has ended");
    // The live holder and the unparseable "pid-1" are both refused with kFlowLeased: the lease is
    // kept, nothing is counted and nothing is logged.
    if (!c.taken) {
      EXPECT_EQ(entered.error().code, ErrorCode::kFlowLeased);
      EXPECT_EQ(flow_row().lease_holder, c.holder);
      EXPECT_EQ(entry_count(), 1u);
      EXPECT_TRUE(took.empty());
      continue;
    }
    ASSERT_EQ(took.size(), 1u);
    EXPECT_EQ(took[0].level, log::Level::kInfo);
    EXPECT_EQ(took[0].fields.at("holder"), c.holder);
    EXPECT_EQ(took[0].fields.at("flow"), kFlowId);
    if (c.completed_body) {
      EXPECT_TRUE((*entered)->replay());
      EXPECT_EQ(flow_row().status, FlowStatus::kCompleted);
      continue;
    }
    EXPECT_EQ(flow_row().lease_holder, me);
    EXPECT_EQ(flow_row().lease_expires, kT0 + static_cast<std::int64_t>(kLease));
    EXPECT_EQ(entry_count(), 2u);
    // The ended holder's writes are refused from now on.
    EXPECT_FALSE(
        *journal_->record_step_as(c.holder, kFlowId, 1, "k",
                                  StepOutcome{StepKind::kEffect, 0, StepStatus::kRunning,
                                              std::nullopt, std::nullopt, kT0, std::nullopt}));
  }
}

TEST_F(FlowEntryTest, AnotherHoldersLiveLeaseRefusesEntryWithoutCounting) {
  auto first = enter();
  // The refusal is not counted, and the first holder keeps the lease.
  expect_error(manager("pid-2").enter_flow(descriptor()), ErrorCode::kFlowLeased,
               "flow py:app:main#a1# is leased by another holder; not resuming (VORN-E030)");
  EXPECT_EQ(entry_count(), 1u);
  EXPECT_EQ(flow_row().lease_holder, "pid-1");

  first.reset();
  clock_->advance_wall(kLease + 1);
  // Once the lease has lapsed, pid-2 enters and the count goes to 2.
  auto second = enter(manager("pid-2"));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(entry_count(), 2u);
  EXPECT_EQ(flow_row().lease_holder, "pid-2");
}

TEST_F(FlowEntryTest, SameHolderReentersItsOwnLiveLease) {
  auto first = enter();
  clock_->advance_wall(10);
  auto second = enter();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(entry_count(), 2u);
  // Entering again renews the lease from the current time: kT0 + 10 + kLease.
  EXPECT_EQ(flow_row().lease_expires, kT0 + 10 + static_cast<std::int64_t>(kLease));
}

TEST_F(FlowEntryTest, AttemptCapIsCheckedBeforeTheLease) {
  std::unique_ptr<FlowHandle> live;
  // Each assignment drops the earlier handle, so pid-1 holds a live lease after three counted
  // entries.
  for (int n = 1; n <= 3; ++n) live = enter();
  record_step(kFlowId, 1, "svc#x",
              StepOutcome{StepKind::kEffect, 0, StepStatus::kRunning, std::nullopt, std::nullopt,
                          kT0, std::nullopt});
  // pid-2 would be refused for the lease, but it gets kFlowDead, because the cap is checked first.
  expect_error(manager("pid-2").enter_flow(descriptor()), ErrorCode::kFlowDead,
               "flow py:app:main#a1# exceeded its 3 attempt cap; marked dead (VORN-E032)");
  EXPECT_EQ(flow_row().status, FlowStatus::kDead);
}

TEST_F(FlowEntryTest, CompletedFlowEntersAsPureReplayWithoutWriting) {
  {
    auto handle = enter();
    ScriptedEffect effect;
    step(*handle, request("svc"), effect);
    ASSERT_TRUE(handle->complete(FlowStatus::kCompleted));
  }
  const journal::FlowDescriptor before = flow_row();
  const std::vector<std::string> rows = step_rows();
  clock_->advance_wall(kLease + 1);

  // A holder other than the first replays the flow after its lease has lapsed. No heartbeat is
  // scheduled, and `complete` returns true yet writes nothing: the row, the steps and the counter
  // all stay as they were.
  auto replay = enter(manager("pid-2"));
  ASSERT_NE(replay, nullptr);
  EXPECT_TRUE(replay->replay());
  EXPECT_EQ(replay->status_at_entry(), FlowStatus::kCompleted);
  EXPECT_FALSE(replay->code_changed());
  EXPECT_EQ(scheduled_heartbeats(), 0u);
  EXPECT_TRUE(replay->complete(FlowStatus::kFailed));
  replay.reset();

  EXPECT_EQ(flow_row(), before);
  EXPECT_EQ(step_rows(), rows);
  EXPECT_EQ(step_at(0)->outcome.attempt, 1u);
}

// The record seq 0 carries through the flow's life: the input once given, the error of a
// failure dropped on reopening, the result of its completion read back by a replay.
TEST_F(FlowEntryTest, TheRecordIsCarriedOverEveryEntryAndReadBackByAReplay) {
  FlowDescriptor with_inputs = descriptor();
  with_inputs.inputs = Json{{"order", "A-1"}};
  const Json input = *with_inputs.inputs;
  struct Case {
    const char* what;
    FlowDescriptor entered;
    FlowStatus status;  // how the entry is closed
    std::optional<Json> outcome;
    Json record_at_entry;  // FlowHandle::record()
    Json stored;           // seq 0's record once closed
  };
  const Json error = {{"type", "shop.Declined"}, {"message", "no funds"}};
  // The cases run in order on one flow, each reading what the one before stored. The failing entry
  // stores its input and error. Reopening without inputs drops the error and keeps the input.
  // Completing stores the result. The replay ignores its own outcome of 9, which is why only 3
  // entries are counted.
  const std::vector<Case> cases = {
      {"first entry, failing",
       with_inputs,
       FlowStatus::kFailed,
       error,
       {{"input", input}},
       {{"input", input}, {"error", error}}},
      {"reopened without inputs: the error goes, the input stays",
       descriptor(),
       FlowStatus::kFailed,
       std::nullopt,
       {{"input", input}},
       {{"input", input}}},
      {"completed with its result",
       with_inputs,
       FlowStatus::kCompleted,
       Json::array({1, "two"}),
       {{"input", input}},
       {{"input", input}, {"result", Json::array({1, "two"})}}},
      {"a replay reads it and writes nothing",
       descriptor(),
       FlowStatus::kCompleted,
       Json(9),
       {{"input", input}, {"result", Json::array({1, "two"})}},
       {{"input", input}, {"result", Json::array({1, "two"})}}},
  };
  for (const Case& c : cases) {
    auto handle = enter(manager(), c.entered);
    ASSERT_NE(handle, nullptr) << c.what;
    EXPECT_EQ(handle->record(), c.record_at_entry) << c.what;
    EXPECT_TRUE(handle->complete(c.status, c.outcome)) << c.what;
    EXPECT_EQ(flow_record_of(step_at(0)), c.stored) << c.what;
  }
  EXPECT_EQ(flow_row().status, FlowStatus::kCompleted);
  EXPECT_EQ(entry_count(), 3u);
}

// A process that recorded the result and died before stamping the status left a running
// flow whose body has ended: its next entry completes it and replays it, even past the cap.
TEST_F(FlowEntryTest, ARunningFlowWithItsResultRecordedIsCompletedByItsNextEntry) {
  {
    auto handle = enter();
    ASSERT_TRUE(journal_
                    ->record_step_as("pid-1", kFlowId, 0, "flow:attempt",
                                     StepOutcome{StepKind::kMarker, 3, StepStatus::kOk,
                                                 flow_record_payload(Json{{"result", "done"}}),
                                                 std::nullopt, kT0, kT0})
                    .value());
  }  // dropped uncompleted: the process died
  EXPECT_EQ(flow_row().status, FlowStatus::kRunning);
  // A recorded result does not get past another holder's live lease.
  auto live_elsewhere = manager("pid-2").enter_flow(descriptor());
  expect_error(live_elsewhere, ErrorCode::kFlowLeased,
               "flow py:app:main#a1# is leased by another holder; not resuming (VORN-E030)");

  clock_->advance_wall(kLease + 1);
  // Once the lease lapses, this entry finds the result in seq 0's record, completes the flow,
  // clears the lease and returns a replay.
  auto replay = enter(manager("pid-2"));
  ASSERT_NE(replay, nullptr);
  EXPECT_TRUE(replay->replay());
  EXPECT_EQ(replay->record(), (Json{{"result", "done"}}));
  EXPECT_EQ(flow_row().status, FlowStatus::kCompleted);
  EXPECT_EQ(flow_row().lease_holder, std::nullopt);
}

TEST_F(FlowEntryTest, FailedFlowIsReopenedAndCounted) {
  {
    auto handle = enter();
    ASSERT_TRUE(handle->complete(FlowStatus::kFailed));
  }
  EXPECT_EQ(flow_row().status, FlowStatus::kFailed);
  EXPECT_EQ(flow_row().lease_holder, std::nullopt);

  auto handle = enter();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->status_at_entry(), FlowStatus::kFailed);
  EXPECT_FALSE(handle->replay());
  EXPECT_EQ(flow_row().status, FlowStatus::kRunning);
  EXPECT_EQ(flow_row().lease_holder, "pid-1");
  EXPECT_EQ(entry_count(), 2u);
}

// Cancels the flow on the real store just before one chosen operation reaches it: a
// cancel landing between an entry's read of the flow and its next write.
class CancelsBeforeJournal final : public ForwardingJournal {
 public:
  // inner_ keeps the real journal beside the base class, so the cancel goes straight to the store
  // and not through these overrides.
  CancelsBeforeJournal(std::shared_ptr<journal::Journal> inner, std::string operation)
      : ForwardingJournal(inner), inner_(std::move(inner)), operation_(std::move(operation)) {}

  Result<bool, journal::Error> reopen_flow(const journal::FlowId& flow_id) override {
    cancel_if("reopen_flow", flow_id);
    return ForwardingJournal::reopen_flow(flow_id);
  }
  Result<bool, journal::Error> acquire_lease(const journal::FlowId& flow_id,
                                             const journal::ProcessId& holder,
                                             std::uint64_t ttl_ms) override {
    cancel_if("acquire_lease", flow_id);
    return ForwardingJournal::acquire_lease(flow_id, holder, ttl_ms);
  }

 private:
  void cancel_if(std::string_view operation, const journal::FlowId& flow_id) {
    // Only the named operation triggers the cancel, just before the call itself is forwarded.
    if (operation == operation_) {
      ASSERT_TRUE(inner_->cancel_flow(flow_id).ok());
    }
  }
  std::shared_ptr<journal::Journal> inner_;
  std::string operation_;
};

TEST_F(FlowEntryTest, ACancelLandingDuringEntryIsKeptAndReported) {
  struct Case {
    FlowStatus status;      // of the flow when entered
    const char* cancelled;  // the entry's write the cancel lands before
  };
  // A failed flow is cancelled before its reopen, or before the lease that follows it; a running
  // flow, which is not reopened, is cancelled before its lease.
  for (const Case& c :
       {Case{FlowStatus::kFailed, "reopen_flow"}, Case{FlowStatus::kFailed, "acquire_lease"},
        Case{FlowStatus::kRunning, "acquire_lease"}}) {
    // Building the args hash from the status and the operation keeps the three cases' flows apart.
    const std::string key = std::string(journal::flow_status_text(c.status)) + "-" + c.cancelled;
    const FlowDescriptor d{"py:app:main", key, std::nullopt, std::nullopt};
    const std::string flow_id = flow_id_for(d);
    {
      auto handle = enter(manager(), d);
      ASSERT_NE(handle, nullptr);
      if (c.status == FlowStatus::kFailed) {
        ASSERT_TRUE(handle->complete(FlowStatus::kFailed));
      }
    }
    auto cancelling = std::make_shared<CancelsBeforeJournal>(journal_, c.cancelled);
    FlowManager m{"pid-2", kLease, 3, engine_, cancelling, clock_};
    // Whichever write the cancel lands before, the entry reports kFlowCancelled. The flow stays
    // dead, and the seq 0 marker is marked cancelled with its attempt still 1, so the interrupted
    // entry is not counted.
    expect_error(m.enter_flow(d), ErrorCode::kFlowCancelled,
                 "flow " + flow_id + " was cancelled; refusing to resume (VORN-E033)");
    EXPECT_EQ(flow_row(flow_id).status, FlowStatus::kDead) << key;
    auto marker = journal_->step_at(flow_id, 0);
    ASSERT_TRUE(marker.ok() && marker->has_value()) << key;
    EXPECT_TRUE(marks_cancelled(*marker)) << key;
    EXPECT_EQ((*marker)->outcome.attempt, 1u) << key;
  }
}

TEST_F(FlowEntryTest, CodeHashFenceComparesTheBegunHashWithTheCallers) {
  struct Case {
    std::optional<std::string> begun, resumed;
    bool changed;
  };
  // code_changed is true only when both hashes are present and differ. The stored hash stays the
  // begun one, and stays absent when it began absent, even when the resumed entry brings "c2".
  const std::vector<Case> cases = {
      {"c1", "c1", false},
      {"c1", "c2", true},
      {std::nullopt, "c2", false},
      {"c1", std::nullopt, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    FlowDescriptor d{"py:app:main", "fence" + std::to_string(i), std::nullopt, c.begun};
    auto first = enter(manager(), d);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(first->code_changed()) << i;
    first.reset();

    d.code_hash = c.resumed;
    auto resumed = enter(manager(), d);
    ASSERT_NE(resumed, nullptr);
    EXPECT_EQ(resumed->code_changed(), c.changed) << i;
    EXPECT_EQ(flow_row(flow_id_for(d)).code_hash, c.begun) << i;
  }
}

TEST_F(FlowEntryTest, JournalFailuresAreReportedWithTheFailedOperation) {
  struct Case {
    std::string sql;
    std::string message;  // exact, or a prefix when ending in ": "
  };
  // Dropping both tables fails begin_flow; dropping only steps fails the attempt lookup. The third
  // case plants a flow and a marker whose attempt is -1, which the column check rejects, quoting
  // the value. The first two messages are prefixes, since SQLite's own text follows.
  const std::vector<Case> cases = {
      {"DROP TABLE steps; DROP TABLE flows", "begin_flow failed: journal storage error: "},
      {"DROP TABLE steps", "attempt lookup failed: journal storage error: "},
      {"INSERT INTO flows VALUES ('py:app:main#a1#', 'py:app:main', 'a1', NULL, 'running', "
       "NULL, NULL, 0, 0); INSERT INTO steps (flow_id, seq, step_key, kind, attempt, outcome, "
       "started_at) VALUES ('py:app:main#a1#', 0, 'flow:attempt', 'marker', -1, 'ok', 0)",
       "attempt lookup failed: journal column `steps.attempt` holds a value outside the schema "
       "contract: \"-1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    TempDir dir;
    auto journal = journal::SqliteJournal::open(dir.path() / "journal.db", clock_);
    ASSERT_TRUE(journal.ok());
    sqlite3* db = nullptr;
    // A second, raw SQLite connection to the same file changes the tables beneath the journal
    // already opened.
    ASSERT_EQ(sqlite3_open((dir.path() / "journal.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, c.sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    FlowManager m = manager();
    // The manager is pointed at this damaged journal instead of the fixture's.
    m.journal = *journal;
    auto entered = m.enter_flow(descriptor());
    ASSERT_FALSE(entered.ok());
    EXPECT_EQ(entered.error().code, ErrorCode::kOperationFailed);
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(entered.error().message.starts_with(c.message)) << entered.error().message;
    } else {
      EXPECT_EQ(entered.error().message, c.message);
    }
  }
}

TEST_F(FlowEntryTest, DroppingAHandleStopsItsHeartbeatAtOnceAndLeavesTheFlowRunning) {
  // With an hour's lease the next renewal is half an hour away: the drop must cancel it
  // rather than wait for it.
  LogCapture logs;
  auto handle = enter(manager("pid-1", 3'600'000));
  EXPECT_EQ(scheduled_heartbeats(), 1u);
  const auto start = std::chrono::steady_clock::now();
  handle.reset();
  // The ten-second bound shows the drop cancels the pending renewal instead of waiting for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(scheduled_heartbeats(), 0u);
  auto dropped = logs.with_message("flow handle dropped uncompleted; left running for recovery");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, log::Level::kDebug);
  // The drop logs once, at debug level, with only the flow id as a field.
  EXPECT_EQ(dropped[0].fields, (std::map<std::string, std::string>{{"flow", kFlowId}}));
  const journal::FlowDescriptor row = flow_row();
  EXPECT_EQ(row.status, FlowStatus::kRunning);
  EXPECT_EQ(row.lease_holder, "pid-1");
}

TEST_F(FlowEntryTest, CompleteStampsTheStatusAndClearsTheLease) {
  LogCapture logs;
  auto handle = enter();
  ASSERT_TRUE(handle->complete(FlowStatus::kCompleted));
  handle.reset();
  // A completed handle logs nothing when dropped; complete() has already cleared both lease
  // fields.
  EXPECT_TRUE(
      logs.with_message("flow handle dropped uncompleted; left running for recovery").empty());
  const journal::FlowDescriptor row = flow_row();
  EXPECT_EQ(row.status, FlowStatus::kCompleted);
  EXPECT_EQ(row.lease_holder, std::nullopt);
  EXPECT_EQ(row.lease_expires, std::nullopt);
}

}  // namespace
}  // namespace vorn::flow::testing
