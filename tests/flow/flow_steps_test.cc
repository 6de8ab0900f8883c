/*
 * Checks how a flow handle journals each step around its effect. Before the effect is called it
 * writes a running record, after the effect it writes a terminal record, and on resume it replays
 * recorded steps instead of calling the effect again. Handles come from enter() on the FlowTest
 * fixture and are driven with ScriptedEffect scripts, and the journal is inspected through
 * step_at, step_rows and flow_row. Failures are staged with SQL triggers that refuse writes to the
 * steps table, a journal wrapper whose reads fail, and a SuspendingRuntime that parks an
 * asynchronous step so it can be cancelled or resumed after a takeover. Each test checks what the
 * caller receives and what completing the flow is then allowed to do.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/codec/step_payload.h"
#include "api/error_code.h"
#include "flow/flow_handle.h"
#include "flow/journal_keys.h"
#include "flow/step_plan.h"
#include "flow_test_util.h"
#include "forwarding_journal.h"

namespace vorn::flow::testing {
namespace {

using journal::FlowStatus;
using journal::StepKind;
using journal::StepOutcome;
using journal::StepStatus;

// Maps an absent journal payload to nullopt without calling decode_payload. This lets one
// EXPECT_EQ compare a missing payload and a decoded one alike.
std::optional<Json> decoded(const std::optional<journal::Bytes>& bytes) {
  return bytes ? decode_payload(*bytes) : std::nullopt;
}

// Checks the shape every refusal shares: not replayed, not ok, an error of class kOther with the
// exact code and message, zero attempts because nothing ran, and a trace id of "flow-" + flow id +
// "-s" + seq. For the default id and seq 2 that trace id is "flow-py:app:main#a1#-s2". Pass
// flow_id when the flow was entered under another descriptor.
void expect_refusal(const StepResult& result, ErrorCode code, const std::string& message,
                    std::uint64_t seq, const std::string& flow_id = "py:app:main#a1#") {
  EXPECT_FALSE(result.replayed);
  EXPECT_FALSE(result.outcome.ok);
  ASSERT_TRUE(result.outcome.error.has_value());
  EXPECT_EQ(result.outcome.error->code, code);
  EXPECT_EQ(result.outcome.error->error_class, ErrorClass::kOther);
  EXPECT_EQ(result.outcome.error->message, message);
  EXPECT_EQ(result.outcome.attempts, 0u);
  EXPECT_EQ(result.outcome.trace_id, "flow-" + flow_id + "-s" + std::to_string(seq));
}

// Target and args hash are joined by '#', and a request with no args hash gets '-' in its place.
TEST(StepKeyTest, IsTargetAndArgsHashWithADashForNone) {
  EXPECT_EQ(step_key(request("api.example.com", "h1")), "api.example.com#h1");
  EXPECT_EQ(step_key(request("llm:openai")), "llm:openai#-");
}

using FlowStepTest = FlowTest;

// The first effect call captures the row at seq 1, so the test sees the running record written
// before the engine ran. The row read after step() returns is the terminal record that replaced
// it.
TEST_F(FlowStepTest, LiveStepRecordsRunningThenTerminalAroundTheEngineCall) {
  // script is the sequence of attempt results the effect returns in turn; attempts is how many of
  // them the engine is expected to use.
  struct Case {
    std::string name;
    std::vector<AttemptResult> script;
    bool ok;
    std::uint32_t attempts;
    std::optional<ErrorClass> error_class;
  };
  // This case expects the HTTP 400 failure to end the step after one attempt, while the connection
  // reset in "retried" is followed by a second, successful attempt.
  AttemptResult http = AttemptResult::failure(ErrorClass::kHttp, "bad request");
  http.error.http_status = 400;
  const std::vector<Case> cases = {
      {"ok", {AttemptResult::success(Json{{"id", 7}})}, true, 1, std::nullopt},
      {"error", {http}, false, 1, ErrorClass::kHttp},
      {"retried",
       {AttemptResult::failure(ErrorClass::kConn, "reset"),
        AttemptResult::success(Json{{"id", 7}})},
       true,
       2,
       std::nullopt},
  };
  // Target "svc" gets up to 3 attempts on a fixed 10ms schedule, enough room for the "retried"
  // case's failure followed by success.
  ASSERT_TRUE(engine_->configure(
      Json{{"target", {{"svc", {{"retry", {{"attempts", 3}, {"schedule", "fixed(10ms)"}}}}}}}}));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    FlowDescriptor d{"py:app:main", c.name, std::nullopt, std::nullopt};
    const journal::FlowId id = flow_id_for(d);
    auto handle = enter(manager(), d);
    ASSERT_NE(handle, nullptr);
    // The running record must carry the wall time at the step call, here 5 ms past the moment the
    // flow was entered.
    clock_->advance_wall(5);
    const std::int64_t started = clock_->wall_ms();

    ScriptedEffect effect(c.script);
    std::optional<journal::KeyedStep> in_flight;
    // Only the first call stores in_flight, so in the "retried" case the captured row still
    // predates every attempt. Each call also advances wall time by 100 ms, so ended_at is compared
    // with the clock after the last call rather than with a fixed number.
    effect.on_call = [&] {
      if (!in_flight) in_flight = step_at(1, id);
      clock_->advance_wall(100);
    };
    StepResult result = step(*handle, request("svc", "h1", true), effect, "idem-" + c.name);

    ASSERT_TRUE(in_flight.has_value());
    EXPECT_EQ(in_flight->step_key, "svc#h1");
    EXPECT_EQ(in_flight->outcome.kind, StepKind::kEffect);
    EXPECT_EQ(in_flight->outcome.status, StepStatus::kRunning);
    EXPECT_EQ(in_flight->outcome.attempt, 0u);
    EXPECT_EQ(in_flight->outcome.started_at, started);
    EXPECT_EQ(in_flight->outcome.ended_at, std::nullopt);
    // The running record's payload holds only the idempotency key. A resume can read that key back
    // to run the step again under it.
    EXPECT_EQ(decoded(in_flight->outcome.payload), (Json{{"idempotency_key", "idem-" + c.name}}));

    EXPECT_FALSE(result.replayed);
    EXPECT_EQ(result.outcome.ok, c.ok);
    EXPECT_EQ(result.outcome.attempts, c.attempts);
    // Live trace ids come from the engine's counter, which is shared across this loop's flows. One
    // id is taken per step, not per attempt: the two-attempt "retried" case is third and gets
    // "t-000003".
    EXPECT_EQ(result.outcome.trace_id, "t-00000" + std::to_string(i + 1));
    auto done = step_at(1, id);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->outcome.status, c.ok ? StepStatus::kOk : StepStatus::kError);
    // The terminal record keeps the attempt count the engine used, for example 2 for "retried".
    EXPECT_EQ(done->outcome.attempt, result.outcome.attempts);
    EXPECT_EQ(done->outcome.error_class, c.error_class);
    // A failed step stores no payload; only an ok step stores the effect's JSON.
    EXPECT_EQ(decoded(done->outcome.payload),
              c.ok ? std::optional<Json>(Json{{"id", 7}}) : std::nullopt);
    EXPECT_EQ(done->outcome.started_at, started);
    EXPECT_EQ(done->outcome.ended_at, clock_->wall_ms());
  }
}

// Without an idempotency key the running record has no payload at all, rather than an object
// without a key.
TEST_F(FlowStepTest, StepWithoutIdempotencyKeyRecordsNoRunningPayload) {
  auto handle = enter();
  ScriptedEffect effect;
  std::optional<journal::KeyedStep> in_flight;
  effect.on_call = [&] { in_flight = step_at(1); };
  step(*handle, request("svc"), effect);
  ASSERT_TRUE(in_flight.has_value());
  EXPECT_EQ(in_flight->outcome.payload, std::nullopt);
}

TEST_F(FlowStepTest, AStepWhoseRunningRecordCannotBeStoredDoesNotRun) {
  auto handle = enter();
  LogCapture logs;
  // Every insert into steps now fails, so step 1's running record cannot be written; the effect
  // must then never be called.
  exec(
      "CREATE TRIGGER refuse_inserts BEFORE INSERT ON steps BEGIN "
      "SELECT RAISE(FAIL, 'database or disk is full'); END");
  ScriptedEffect effect;
  StepResult result = step(*handle, request("svc"), effect);
  EXPECT_EQ(effect.calls, 0);
  ASSERT_TRUE(result.outcome.error.has_value());
  EXPECT_EQ(result.outcome.error->code, ErrorCode::kOperationFailed);
  // The storage error text comes from the SQL store, so only the message's prefix and suffix are
  // fixed.
  EXPECT_TRUE(result.outcome.error->message.starts_with(
      "flow py:app:main#a1# did not run step 1: its running record could not be journaled "
      "(record_step failed: journal storage error: "))
      << result.outcome.error->message;
  EXPECT_TRUE(result.outcome.error->message.ends_with("the effect was not called (VORN-E040)"));
  EXPECT_EQ(result.outcome.trace_id, "flow-py:app:main#a1#-s1");
  EXPECT_EQ(logs.with_message("record_step failed; step not run").size(), 1u);
  // A hole that only a resume fills: the flow cannot be completed.
  EXPECT_EQ(handle->unrecorded_seqs(), std::vector<std::uint64_t>{1});
  // Completion is refused because seq 1 stays in unrecorded_seqs; the message names the step by
  // its key, svc#-.
  auto refused = handle->complete(FlowStatus::kCompleted);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message.starts_with(
      "flow py:app:main#a1# not completed: step 1 (svc#-) could not be journaled"));
}

// A journal whose reads of recorded steps fail while `failing` is set (a connection lost
// under the read, a server restarting), every other operation reaching the real store.
class FailingReadsJournal final : public ForwardingJournal {
 public:
  using ForwardingJournal::ForwardingJournal;

  // Each of the three read overrides returns the same postgres "connection lost" error while
  // failing is set, and otherwise defers to inner_. Every other journal operation still reaches
  // the real store through ForwardingJournal.
  Result<std::optional<journal::KeyedStep>, journal::Error> step_at(const journal::FlowId& flow_id,
                                                                    std::uint64_t seq) override {
    if (failing) return journal::Error::postgres("connection lost");
    return inner_->step_at(flow_id, seq);
  }
  Result<std::vector<journal::SeqStep>, journal::Error> steps_after(const journal::FlowId& flow_id,
                                                                    std::uint64_t after_seq,
                                                                    std::uint32_t limit) override {
    if (failing) return journal::Error::postgres("connection lost");
    return inner_->steps_after(flow_id, after_seq, limit);
  }
  Result<std::optional<std::uint64_t>, journal::Error> last_seq(
      const journal::FlowId& flow_id) override {
    if (failing) return journal::Error::postgres("connection lost");
    return inner_->last_seq(flow_id);
  }

  // A plain flag the test flips between calls. It starts false so a handle can be entered with
  // reads still working.
  bool failing = false;
};

// What a resumed flow recorded may be anything, a charge that succeeded included: a step
// whose record cannot be read is neither replayed nor run, and the flow cannot complete
// until a resume has read it.
TEST_F(FlowStepTest, AStepWhoseRecordCannotBeReadIsRefusedNotRunAgain) {
  // The key under which journal_time records a time value; in the first run it becomes step 2,
  // after the charge.
  constexpr char kTimeKey[] = "py:time.time#-";
  {
    auto handle = enter();
    ScriptedEffect charge({AttemptResult::success(Json("ch_1"))});
    ASSERT_TRUE(step(*handle, request("charge"), charge).outcome.ok);
    // Step 2 records 1'000, which the resume below must return even though it passes 3'000.
    ASSERT_TRUE(handle->journal_time(kTimeKey, 1'000).ok());
  }
  // Snapshot used to show that the refused steps wrote nothing.
  const std::vector<std::string> rows = step_rows();
  // The wrapper sits over the fixture's store and goes only into a copy of the manager. Handles
  // entered through failing_reads see the failing reads, while the fixture's own step_at and
  // step_rows still read the store directly.
  auto reads = std::make_shared<FailingReadsJournal>(journal_);
  FlowManager failing_reads = manager();
  failing_reads.journal = reads;
  auto handle = enter(failing_reads);
  ASSERT_NE(handle, nullptr);
  // Reads fail only from here on, after the handle was entered.
  reads->failing = true;

  LogCapture logs;
  ScriptedEffect again({AttemptResult::success(Json("ch_2"))});
  // The charge already succeeded as ch_1, but its record cannot be read, so the step is neither
  // replayed nor run again.
  expect_refusal(step(*handle, request("charge"), again), ErrorCode::kOperationFailed,
                 "flow py:app:main#a1# did not run step 1: the journal could not be read at that "
                 "step (step_at failed: journal storage error: connection lost); nothing ran "
                 "(VORN-E040)",
                 1);
  EXPECT_EQ(again.calls, 0);
  // The refused charge still used seq 1, so journal_time is refused at step 2 with the same kind
  // of message.
  auto read = handle->journal_time(kTimeKey, 2'000);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().code, ErrorCode::kOperationFailed);
  EXPECT_EQ(read.error().message,
            "flow py:app:main#a1# did not run step 2: the journal could not be read at that "
            "step (step_at failed: journal storage error: connection lost); nothing ran "
            "(VORN-E040)");
  // One warning per refused step, each carrying the flow, the seq and the read error.
  auto warned = logs.with_message("step_at failed; step not run");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(
      warned[0].fields,
      (std::map<std::string, std::string>{
          {"flow", kFlowId}, {"seq", "1"}, {"error", "journal storage error: connection lost"}}));
  EXPECT_EQ(step_rows(), rows);
  // The first run's successful charge is still in the store, untouched by the refusals.
  EXPECT_EQ(decoded(step_at(1)->outcome.payload), Json("ch_1"));

  // Completion lists both unread steps with their keys, and the flow stays running so that a
  // resume can read them.
  auto refused = handle->complete(FlowStatus::kCompleted);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "flow py:app:main#a1# not completed: steps 1 (charge#-), 2 (py:time.time#-) could "
            "not be journaled (journal storage error: connection lost); the flow is left "
            "running, and resuming it runs those steps again with their recorded idempotency "
            "keys (VORN-E040)");
  EXPECT_EQ(flow_row().status, FlowStatus::kRunning);
  // The handle is dropped before the resume below enters the same flow.
  handle.reset();

  // Read again, the recorded steps replay and the flow completes.
  reads->failing = false;
  // With reads working again, both recorded steps replay: ch_1 for the charge and 1'000 for the
  // time, and the effect is never called.
  auto resumed = enter(failing_reads);
  ScriptedEffect third;
  StepResult replayed = step(*resumed, request("charge"), third);
  EXPECT_TRUE(replayed.replayed);
  EXPECT_EQ(replayed.outcome.payload, Json("ch_1"));
  EXPECT_EQ(*resumed->journal_time(kTimeKey, 3'000), 1'000);
  EXPECT_EQ(third.calls, 0);
  ASSERT_TRUE(resumed->complete(FlowStatus::kCompleted).ok());
  resumed.reset();

  // Nor does a completed flow take an unreadable step for one its code no longer makes.
  auto replay = enter(failing_reads);
  // replay() is true for this completed flow. Reads start failing only after that check, so the
  // step below is refused with kOperationFailed rather than reaching a recorded or unrecorded
  // result.
  ASSERT_TRUE(replay->replay());
  reads->failing = true;
  StepResult unread = step(*replay, request("charge"), third);
  ASSERT_TRUE(unread.outcome.error.has_value());
  EXPECT_EQ(unread.outcome.error->code, ErrorCode::kOperationFailed);
  EXPECT_EQ(third.calls, 0);
}

// A step given up after its running record (its call cancelled, its event loop closed)
// keeps its run from completing the flow: the run's code never saw the step's result. A
// resume replays the result when the effect had returned, and otherwise runs the step
// again under its recorded idempotency key.
TEST_F(FlowStepTest, AStepGivenUpBeforeItsTerminalRecordKeepsTheFlowFromCompleting) {
  // effect_returned chooses whether the task is destroyed while its effect is pending or after the
  // effect returned but before the terminal write.
  struct Case {
    std::string name;
    bool effect_returned;
  };
  for (const Case& c :
       {Case{"inside its effect", false}, Case{"after its effect returned", true}}) {
    SCOPED_TRACE(c.name);
    FlowDescriptor d{"py:app:main", c.name, std::nullopt, std::nullopt};
    const journal::FlowId id = flow_id_for(d);
    const Request req = request("svc", "h1");
    auto handle = enter(manager(), d);
    LogCapture logs;
    {
      // The runtime parks the step's asynchronous work until finish() is called; the task is
      // destroyed inside the enclosing block.
      SuspendingRuntime rt;
      rt.suspend_off_loop = true;
      ScriptedEffect effect({AttemptResult::success(Json("charged"))});
      // The running record with idem-1 is written before the task parks, so the journal already
      // has step 1 when the task is destroyed.
      Task<StepResult> task = handle->execute_step_with_idempotency_key(rt, req, effect, "idem-1");
      task.start();
      ASSERT_TRUE(rt.pending());
      if (c.effect_returned) {
        rt.finish();  // the effect returns; the step waits to write its terminal record
        ASSERT_TRUE(rt.pending());
        EXPECT_EQ(effect.calls, 1);
      }
    }  // the task is destroyed, as a cancelled call's is
    // Destroying the unfinished task logs the give-up once, and step 1 is left as a running
    // record.
    EXPECT_EQ(logs.with_message("flow step given up before its terminal record").size(), 1u);
    EXPECT_EQ(step_at(1, id)->outcome.status, StepStatus::kRunning);

    // Completion is refused in both cases, because the run's code never saw the step's result.
    auto refused = handle->complete(FlowStatus::kCompleted);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, ErrorCode::kOperationFailed);
    EXPECT_EQ(refused.error().message,
              "flow " + id +
                  " not completed: step 1 (svc#h1) was given up before its result was journaled "
                  "(its call was cancelled, or its event loop closed); the flow is left running, "
                  "and resuming it runs those steps again with their recorded idempotency keys "
                  "(VORN-E040)");
    EXPECT_EQ(flow_row(id).status, FlowStatus::kRunning);
    // Completing wrote what the step had returned.
    EXPECT_EQ(step_at(1, id)->outcome.status,
              c.effect_returned ? StepStatus::kOk : StepStatus::kRunning);
    handle.reset();

    auto resumed = enter(manager(), d);
    ScriptedEffect again({AttemptResult::success(Json("charged again"))});
    // The recorded key is offered only while the row is still running. Once completion wrote the
    // returned result as ok, there is no key left to reuse.
    EXPECT_EQ(resumed->recorded_idempotency_key("svc#h1"),
              c.effect_returned ? std::nullopt : std::optional<std::string>("idem-1"));
    StepResult result = step(*resumed, req, again);
    // Depending on the case, the resume either replays the stored "charged" result or runs the
    // effect once more and gets "charged again".
    EXPECT_EQ(result.replayed, c.effect_returned);
    EXPECT_EQ(result.outcome.payload, Json(c.effect_returned ? "charged" : "charged again"));
    EXPECT_EQ(again.calls, c.effect_returned ? 0 : 1);
    ASSERT_TRUE(resumed->complete(FlowStatus::kCompleted).ok());
    EXPECT_EQ(flow_row(id).status, FlowStatus::kCompleted);
  }
}

// Makes every update of a step row fail, as a full disk would, until lifted.
constexpr char kRefuseStepUpdates[] =
    "CREATE TRIGGER refuse_updates BEFORE UPDATE ON steps BEGIN "
    "SELECT RAISE(FAIL, 'database or disk is full'); END";

TEST_F(FlowStepTest, AResultThatCannotBeStoredKeepsTheFlowFromCompleting) {
  auto handle = enter();
  ScriptedEffect first, second;
  // Step 1 is journaled in full, running then ok, so the resume replays it.
  step(*handle, request("svc-a"), first, "key-a");
  // The trigger is installed inside step 2's effect, after its running insert. Only step 2's
  // terminal update then fails.
  second.on_call = [&] { exec(kRefuseStepUpdates); };
  StepResult ran = step(*handle, request("svc-b"), second, "key-b");
  EXPECT_TRUE(ran.outcome.ok);  // the effect ran: its result is the caller's
  // Seq 2 is kept as unrecorded on the handle, and completion reports it.
  EXPECT_EQ(handle->unrecorded_seqs(), std::vector<std::uint64_t>{2});

  auto refused = handle->complete(FlowStatus::kCompleted);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, ErrorCode::kOperationFailed);
  EXPECT_TRUE(refused.error().message.starts_with(
      "flow py:app:main#a1# not completed: step 2 (svc-b#-) could not be journaled (journal "
      "storage error: "))
      << refused.error().message;
  EXPECT_TRUE(refused.error().message.ends_with(
      "the flow is left running, and resuming it runs those steps again with their recorded "
      "idempotency keys (VORN-E040)"));
  EXPECT_EQ(flow_row().status, FlowStatus::kRunning);
  handle.reset();

  // A resume replays step 1 and runs step 2 again under the key its first run recorded.
  exec("DROP TRIGGER refuse_updates");
  // The trigger has been dropped, so this resume writes normally; step 2 reruns live because its
  // row is still running.
  auto resumed = enter();
  ScriptedEffect again_a, again_b;
  EXPECT_TRUE(step(*resumed, request("svc-a"), again_a).replayed);
  // The key comes from step 2's running record, written before the update failed.
  EXPECT_EQ(resumed->recorded_idempotency_key("svc-b#-"), "key-b");
  EXPECT_FALSE(step(*resumed, request("svc-b"), again_b, "key-b").replayed);
  EXPECT_EQ(again_a.calls, 0);
  EXPECT_EQ(again_b.calls, 1);
  ASSERT_TRUE(resumed->complete(FlowStatus::kCompleted).ok());
  EXPECT_EQ(flow_row().status, FlowStatus::kCompleted);
}

TEST_F(FlowStepTest, RecordsKeptWhileTheJournalFailedAreWrittenOnceItRecovers) {
  auto handle = enter();
  ScriptedEffect effect;
  // As above, step 1's terminal update fails inside its own effect.
  effect.on_call = [&] { exec(kRefuseStepUpdates); };
  step(*handle, request("svc-a"), effect);
  EXPECT_EQ(handle->unrecorded_seqs(), std::vector<std::uint64_t>{1});
  exec("DROP TRIGGER refuse_updates");
  // The next live step writes it first; completing then finds nothing missing.
  ScriptedEffect next;
  // The held terminal record for seq 1 is written before step 2 runs, so nothing remains
  // unrecorded.
  step(*handle, request("svc-b"), next);
  EXPECT_TRUE(handle->unrecorded_seqs().empty());
  ASSERT_TRUE(handle->complete(FlowStatus::kCompleted).ok());
  // Seq 0 is the attempt marker written on entry, and both steps end as ok rows.
  EXPECT_EQ(step_rows(), (std::vector<std::string>{"0|flow:attempt|marker|ok",
                                                   "1|svc-a#-|effect|ok", "2|svc-b#-|effect|ok"}));
}

TEST_F(FlowStepTest, AFlowWithUnrecordedStepsMayStillBeMarkedFailed) {
  auto handle = enter();
  ScriptedEffect effect;
  effect.on_call = [&] { exec(kRefuseStepUpdates); };
  step(*handle, request("svc-a"), effect);
  // Only marking the flow completed is refused over unrecorded steps; marking it failed succeeds.
  ASSERT_TRUE(handle->complete(FlowStatus::kFailed).ok());
  EXPECT_EQ(flow_row().status, FlowStatus::kFailed);
}

TEST_F(FlowStepTest, AStepKeyTheJournalCannotStoreIsRefusedBeforeAnythingRuns) {
  struct Case {
    std::string name;
    std::string args_hash;
    std::string problem;
  };
  const std::string flow_id = kFlowId;
  // The step key is "svc#" plus the args hash, and together with the flow id it may fill
  // kMaxFlowAndStepKeyBytes. room is what is left for the hash. In the "too long" case the hash is
  // room + 1 bytes, so the step key is room + 5 bytes, the figure the message states.
  const std::size_t room = kMaxFlowAndStepKeyBytes - flow_id.size() - std::string("svc#").size();
  const std::vector<Case> cases = {
      {"nul", std::string("a\0b", 3), "it contains a NUL character"},
      {"not utf-8", "\xff\xfe", "it is not valid UTF-8"},
      {"too long", std::string(room + 1, 'x'),
       "it is " + std::to_string(room + 5) + " bytes long, and with the flow id's " +
           std::to_string(flow_id.size()) + " over the limit of 2048"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto handle = enter();
    ScriptedEffect effect;
    StepResult result = step(*handle, request("svc", c.args_hash), effect);
    EXPECT_EQ(effect.calls, 0);
    expect_refusal(result, ErrorCode::kOperationFailed,
                   "flow py:app:main#a1# cannot journal a step under this key: " + c.problem +
                       "; nothing ran (VORN-E040)",
                   1);
    // No seq was taken: the next step is still step 1.
    ScriptedEffect next;
    // A hash of exactly room bytes fits and lands at seq 1. This shows the refused step took no
    // seq.
    EXPECT_TRUE(step(*handle, request("svc", std::string(room, 'y')), next).outcome.ok);
    EXPECT_EQ(next.calls, 1);
    EXPECT_EQ(step_at(1)->step_key, "svc#" + std::string(room, 'y'));
    // Removes the case's step rows but keeps the seq 0 marker, so the next case's handle again
    // starts at step 1.
    exec("DELETE FROM steps WHERE seq > 0");
  }
}

TEST_F(FlowStepTest, ResumeReplaysRecordedStepsInOrderWithoutCallingTheEffect) {
  AttemptResult timeout = AttemptResult::failure(ErrorClass::kTimeout, "slow");
  {
    auto handle = enter();
    ScriptedEffect ok({AttemptResult::success(Json{{"n", 1}})});
    ScriptedEffect failing({timeout});
    step(*handle, request("svc-a"), ok);
    // The first run leaves svc-a ok and svc-b failed with a timeout.
    step(*handle, request("svc-b"), failing);
  }
  const std::vector<std::string> rows = step_rows();
  // The first handle's lease has lapsed by now, so a handle under pid-2 can take the flow.
  clock_->advance_wall(kLease + 1);

  auto handle = enter(manager("pid-2"));
  ScriptedEffect effect;
  // The replayed outcome is rebuilt from the row: payload, attempts and a trace id derived from
  // flow and seq, with no cache, waits, throttle or open breaker.
  StepResult first = step(*handle, request("svc-a"), effect);
  EXPECT_TRUE(first.replayed);
  EXPECT_TRUE(first.outcome.ok);
  EXPECT_EQ(first.outcome.payload, (Json{{"n", 1}}));
  EXPECT_EQ(first.outcome.attempts, 1u);
  EXPECT_EQ(first.outcome.v, 1u);
  EXPECT_FALSE(first.outcome.from_cache);
  EXPECT_TRUE(first.outcome.waits_ms.empty());
  EXPECT_FALSE(first.outcome.throttled);
  EXPECT_EQ(first.outcome.throttle_wait_ms, 0u);
  EXPECT_EQ(first.outcome.breaker, BreakerState::kClosed);
  EXPECT_EQ(first.outcome.trace_id, "flow-py:app:main#a1#-s1");

  StepResult second = step(*handle, request("svc-b"), effect);
  EXPECT_TRUE(second.replayed);
  EXPECT_FALSE(second.outcome.ok);
  ASSERT_TRUE(second.outcome.error.has_value());
  // A replayed failure keeps its recorded error class but is reported as kNotRetryable with a
  // fixed message.
  EXPECT_EQ(second.outcome.error->code, ErrorCode::kNotRetryable);
  EXPECT_EQ(second.outcome.error->error_class, ErrorClass::kTimeout);
  EXPECT_EQ(second.outcome.error->message, "replayed failed step");
  EXPECT_EQ(second.outcome.attempts, 1u);
  EXPECT_EQ(second.outcome.trace_id, "flow-py:app:main#a1#-s2");
  EXPECT_EQ(effect.calls, 0);
  EXPECT_EQ(step_rows(), rows);

  // The call past the recorded steps runs live and is journaled at seq 3.
  StepResult third = step(*handle, request("svc-c"), effect);
  EXPECT_FALSE(third.replayed);
  EXPECT_EQ(effect.calls, 1);
  EXPECT_EQ(step_at(3)->step_key, "svc-c#-");
}

TEST_F(FlowStepTest, ReplayedOkStepWithoutPayloadHasNone) {
  auto handle = enter();
  // Writes an ok row with 3 attempts and no payload directly, with no live run before it.
  record_step(
      kFlowId, 1, "svc#-",
      StepOutcome{StepKind::kEffect, 3, StepStatus::kOk, std::nullopt, std::nullopt, kT0, kT0});
  ScriptedEffect effect;
  StepResult result = step(*handle, request("svc"), effect);
  EXPECT_TRUE(result.replayed);
  EXPECT_TRUE(result.outcome.ok);
  EXPECT_EQ(result.outcome.payload, std::nullopt);
  EXPECT_EQ(result.outcome.attempts, 3u);
}

TEST_F(FlowStepTest, StepLeftRunningByACrashRunsAgainAndKeepsItsStart) {
  {
    auto handle = enter();
    // The row is left running with start kT0 + 1, as a process that crashed inside the effect
    // would leave it.
    record_step(kFlowId, 1, "svc#-",
                StepOutcome{StepKind::kEffect, 0, StepStatus::kRunning, std::nullopt, std::nullopt,
                            kT0 + 1, std::nullopt});
  }
  clock_->advance_wall(1'000);
  auto handle = enter();
  ScriptedEffect effect;
  // A running row is not a result, so the step runs again. The row keeps its first start, and its
  // end is the current wall time, kT0 + 1'000.
  StepResult result = step(*handle, request("svc"), effect);
  EXPECT_FALSE(result.replayed);
  EXPECT_EQ(effect.calls, 1);
  auto row = step_at(1);
  EXPECT_EQ(row->outcome.status, StepStatus::kOk);
  EXPECT_EQ(row->outcome.started_at, kT0 + 1);
  EXPECT_EQ(row->outcome.ended_at, kT0 + 1'000);
}

// The first run calls svc-a to svc-d; the resume calls svc-a, svc-x, svc-c, svc-d.
TEST_F(FlowStepTest, DivergenceFollowsTheNondeterminismResponse) {
  struct Case {
    // mode is the nondeterminism response configured for the resume; code_changed swaps the
    // descriptor's code hash before it.
    std::string mode;
    bool code_changed;
    std::vector<std::string> rows;
    std::uint64_t marker_seq;  // 0: no marker
    std::string marker_mode;
  };
  // In warn mode seq 2 becomes the marker and the live steps take seq 3 to 5, so the first run's
  // rows for svc-b to svc-d are replaced.
  const std::vector<std::string> warn_rows = {
      "0|flow:attempt|marker|ok", "1|svc-a#-|effect|ok", "2|flow:branch:warn|marker|ok",
      "3|svc-x#-|effect|ok",      "4|svc-c#-|effect|ok", "5|svc-d#-|effect|ok"};
  // With a changed code hash, the "fail" mode behaves like warn and writes a marker whose mode is
  // "warn". In branch mode the first run's rows 1 to 4 stay, and the branch is numbered from
  // 1'000'002, the divergent seq 2 plus 1'000'000.
  const std::vector<Case> cases = {
      {"fail",
       false,
       {"0|flow:attempt|marker|ok", "1|svc-a#-|effect|ok", "2|svc-b#-|effect|ok",
        "3|svc-c#-|effect|ok", "4|svc-d#-|effect|ok"},
       0,
       ""},
      {"warn", false, warn_rows, 2, "warn"},
      {"fail", true, warn_rows, 2, "warn"},
      {"branch",
       false,
       {"0|flow:attempt|marker|ok", "1|svc-a#-|effect|ok", "2|svc-b#-|effect|ok",
        "3|svc-c#-|effect|ok", "4|svc-d#-|effect|ok", "1000002|flow:branch:branch|marker|ok",
        "1000003|svc-x#-|effect|ok", "1000004|svc-c#-|effect|ok", "1000005|svc-d#-|effect|ok"},
       1'000'002,
       "branch"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.mode + (c.code_changed ? " with changed code" : ""));
    // Each case gets its own flow name, so no case reads another's rows.
    FlowDescriptor d{"py:app:main", "div" + std::to_string(i), std::nullopt, "code-1"};
    const journal::FlowId id = flow_id_for(d);
    // The first run always uses "fail", and no divergence can happen in it.
    configure("fail");
    {
      auto first = enter(manager(), d);
      ScriptedEffect effect;
      for (const char* target : {"svc-a", "svc-b", "svc-c", "svc-d"}) {
        step(*first, request(target), effect);
      }
    }

    configure(c.mode);
    LogCapture logs;
    if (c.code_changed) d.code_hash = "code-2";
    auto handle = enter(manager(), d);
    ASSERT_EQ(handle->code_changed(), c.code_changed);
    ScriptedEffect effect;
    EXPECT_TRUE(step(*handle, request("svc-a"), effect).replayed);
    StepResult diverged = step(*handle, request("svc-x"), effect);
    StepResult after = step(*handle, request("svc-c"), effect);
    StepResult last = step(*handle, request("svc-d"), effect);
    // In fail mode the divergent call is refused at seq 2 with the expected and observed keys, and
    // replay continues. svc-c and svc-d then still match seq 3 and 4.
    if (c.marker_seq == 0) {
      expect_refusal(
          diverged, ErrorCode::kNondeterminism,
          "flow " + id + " diverged at step 2: expected svc-b#-, got svc-x#- (VORN-E031)", 2, id);
      // Replay was not abandoned: the next calls are compared with seq 3 and 4 again.
      EXPECT_TRUE(after.replayed);
      EXPECT_TRUE(last.replayed);
      EXPECT_EQ(effect.calls, 0);
      EXPECT_TRUE(logs.with_message("flow nondeterminism; abandoning replay").empty());
    } else {
      // Otherwise replay is abandoned at seq 2: the divergent call and both later ones run live, 3
      // effect calls in all.
      EXPECT_FALSE(diverged.replayed);
      EXPECT_TRUE(diverged.outcome.ok);
      EXPECT_FALSE(after.replayed);
      EXPECT_FALSE(last.replayed);
      EXPECT_EQ(effect.calls, 3);
      // The marker row records the expected key, the observed key and the mode it was written
      // under.
      auto marker = step_at(c.marker_seq, id);
      ASSERT_TRUE(marker.has_value());
      EXPECT_EQ(marker->outcome.kind, StepKind::kMarker);
      EXPECT_EQ(marker->outcome.attempt, 0u);
      EXPECT_EQ(decoded(marker->outcome.payload),
                (Json{{"expected", "svc-b#-"}, {"mode", c.marker_mode}, {"observed", "svc-x#-"}}));
      auto warned = logs.with_message("flow nondeterminism; abandoning replay");
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].level, log::Level::kWarn);
      EXPECT_EQ(warned[0].fields, (std::map<std::string, std::string>{{"expected", "svc-b#-"},
                                                                      {"flow", id},
                                                                      {"mode", c.marker_mode},
                                                                      {"observed", "svc-x#-"},
                                                                      {"seq", "2"}}));
    }
    EXPECT_EQ(step_rows(id), c.rows);
  }
}

// A run that diverged went on past a marker; the next run follows the marker and replays
// what that run did, whether it completed the flow (a pure replay) or left it running.
TEST_F(FlowStepTest, ALaterRunReplaysTheRunThatDivergedPastItsMarker) {
  struct Case {
    std::string mode;
    bool code_changed;
    bool completed;
  };
  // A changed code hash is tested only with a completed flow; the last two cases leave the
  // diverging run's flow running.
  const std::vector<Case> cases = {
      {"warn", false, true},  {"branch", false, true},  {"fail", true, true},
      {"warn", false, false}, {"branch", false, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.mode + (c.code_changed ? " with changed code" : "") +
                 (c.completed ? ", completed" : ", left running"));
    FlowDescriptor d{"py:app:main", "past" + std::to_string(i), std::nullopt, "code-1"};
    const journal::FlowId id = flow_id_for(d);
    configure("fail");
    {
      auto first = enter(manager(), d);
      ScriptedEffect effect;
      for (const char* target : {"svc-a", "svc-b", "svc-c", "svc-d"}) {
        step(*first, request(target), effect);
      }
    }
    configure(c.mode);
    if (c.code_changed) d.code_hash = "code-2";
    // One target more than the first run made; svc-e runs live in the diverging run.
    const std::vector<const char*> resumed = {"svc-a", "svc-x", "svc-c", "svc-d", "svc-e"};
    {
      auto diverging = enter(manager(), d);
      ScriptedEffect effect;
      for (const char* target : resumed) step(*diverging, request(target), effect);
      // The diverging run replays svc-a and runs svc-x, svc-c, svc-d and svc-e live, 4 calls.
      ASSERT_EQ(effect.calls, 4);
      if (c.completed) {
        ASSERT_TRUE(diverging->complete(FlowStatus::kCompleted));
      }
    }
    const std::vector<std::string> rows = step_rows(id);

    // The third run uses "fail", so following the marker must not depend on the configured mode.
    configure("fail");
    auto again = enter(manager(), d);
    // replay() reports a pure replay only when the diverging run completed the flow.
    ASSERT_EQ(again->replay(), c.completed);
    ScriptedEffect effect;
    for (const char* target : resumed) {
      SCOPED_TRACE(target);
      StepResult result = step(*again, request(target), effect);
      EXPECT_TRUE(result.replayed);
      EXPECT_TRUE(result.outcome.ok);
    }
    EXPECT_EQ(effect.calls, 0);
    // One call more than that run made is past its steps: refused by a pure replay, live
    // (after the run's last step) otherwise.
    StepResult extra = step(*again, request("svc-f"), effect);
    // When the flow was left running, svc-f runs live after that run's last step; after completion
    // it is refused and no row changes.
    EXPECT_EQ(extra.outcome.ok, !c.completed);
    if (c.completed) {
      EXPECT_EQ(step_rows(id), rows);
    }
  }
}

TEST_F(FlowStepTest, PureReplayRefusesWhatTheCompletedFlowDidNotRecord) {
  {
    auto handle = enter();
    ScriptedEffect effect;
    step(*handle, request("svc-a"), effect);
    step(*handle, request("svc-b"), effect);
    // The completed flow recorded only svc-a and svc-b.
    ASSERT_TRUE(handle->complete(FlowStatus::kCompleted));
  }
  const std::vector<std::string> rows = step_rows();
  configure("warn");  // a pure replay never branches
  auto handle = enter();
  ASSERT_TRUE(handle->replay());
  ScriptedEffect effect;
  EXPECT_TRUE(step(*handle, request("svc-a"), effect).replayed);
  // The divergent call is refused rather than answered with a marker. Every later call is refused
  // too, svc-c at step 3 included, so replay never resumes for this handle.
  expect_refusal(step(*handle, request("svc-x"), effect), ErrorCode::kNondeterminism,
                 "flow py:app:main#a1# replay reached unrecorded step 2 (svc-x#-); the completed "
                 "flow's code changed (VORN-E031)",
                 2);
  expect_refusal(step(*handle, request("svc-c"), effect), ErrorCode::kNondeterminism,
                 "flow py:app:main#a1# replay reached unrecorded step 3 (svc-c#-); the completed "
                 "flow's code changed (VORN-E031)",
                 3);
  EXPECT_EQ(effect.calls, 0);
  EXPECT_EQ(step_rows(), rows);
}

TEST_F(FlowStepTest, LiveStepIsRefusedOnceTheLeaseIsLost) {
  // before_step runs between entering and stepping; lost is whether the handle must then report
  // its lease as lost.
  struct Case {
    std::string name;
    std::uint64_t lease;
    std::function<void(FlowTest&)> before_step;
    bool lost;
  };
  const std::vector<Case> cases = {
      {"held", kLease, [](FlowTest&) {}, false},
      {"taken by another holder", kLease,
       [](FlowTest& t) {
         t.clock_->advance_wall(kLease + 1);
         ASSERT_TRUE(*t.journal_->acquire_lease(kFlowId, "pid-2", kLease));
       },
       true},
      {"cleared by a status change", kLease,
       [](FlowTest& t) { ASSERT_TRUE(t.journal_->complete_flow(kFlowId, FlowStatus::kRunning)); },
       true},
      // Lapsed renewals (a stalled journal, a stopped process) are made up before the step
      // while the row still names this holder: nobody can have taken the flow meanwhile.
      {"renewals lapsed for a whole lease, untaken", kLease,
       [](FlowTest& t) {
         // Only the monotonic clock measures lapsed renewals; the wall advance puts the lease row
         // past expiry.
         t.clock_->advance_monotonic(kLease);
         t.clock_->advance_wall(kLease + 1);
       },
       false},
      {"renewals lapsed, then taken over", kLease,
       [](FlowTest& t) {
         t.clock_->advance_monotonic(kLease);
         t.clock_->advance_wall(kLease + 1);
         ASSERT_TRUE(*t.journal_->acquire_lease(kFlowId, "pid-2", kLease));
       },
       true},
      {"renewals lapsed just short of the lease", kLease,
       [](FlowTest& t) { t.clock_->advance_monotonic(kLease - 1); }, false},
      {"zero lease", 0, [](FlowTest&) {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;  // outlives the handle and its heartbeat thread
    ASSERT_TRUE(journal_->complete_flow(kFlowId, FlowStatus::kFailed));  // free from earlier cases
    // Each case enters under pid-1 with its own lease length.
    auto handle = enter(manager("pid-1", c.lease));
    ASSERT_NE(handle, nullptr);
    c.before_step(*this);
    EXPECT_EQ(handle->lease_lost(), c.lost);

    const std::vector<std::string> rows = step_rows();
    ScriptedEffect effect;
    StepResult result = step(*handle, request("svc"), effect);
    auto warned =
        logs.with_message("lease lost before live step; refusing to double-execute (VORN-E030)");
    // A lost lease logs exactly one warning, and an intact one logs none.
    EXPECT_EQ(warned.size(), c.lost ? 1u : 0u);
    if (!warned.empty()) {
      EXPECT_EQ(warned[0].fields,
                (std::map<std::string, std::string>{{"flow", kFlowId}, {"seq", "1"}}));
    }
    if (c.lost) {
      expect_refusal(result, ErrorCode::kFlowLeased,
                     "flow py:app:main#a1# lost its lease before step 1; another holder may be "
                     "resuming it (VORN-E030). Refusing to run the effect to avoid double "
                     "execution.",
                     1);
      EXPECT_EQ(effect.calls, 0);
      EXPECT_EQ(step_rows(), rows);
    } else {
      EXPECT_TRUE(result.outcome.ok);
      EXPECT_EQ(effect.calls, 1);
      EXPECT_EQ(flow_row().lease_holder, "pid-1");
      // The live step leaves the row naming pid-1 with an expiry after the current wall time.
      EXPECT_GT(*flow_row().lease_expires, clock_->wall_ms());
    }
    // Dropped first: the heartbeat of a zero lease writes every millisecond, and the raw
    // connection does not wait out its write lock.
    handle.reset();
    exec("DELETE FROM steps");  // restart the entry count
    // Any lease left from this case has lapsed before the next case enters.
    clock_->advance_wall(kLease + 1);
  }
}

TEST_F(FlowStepTest, LostLeaseStopsADivergenceBeforeItsMarker) {
  {
    auto handle = enter();
    ScriptedEffect effect;
    step(*handle, request("svc-a"), effect);
  }
  // In warn mode a divergence would write a marker; here the lease check comes first, so no marker
  // is written.
  configure("warn");
  auto handle = enter();
  clock_->advance_wall(kLease + 1);
  // pid-2 holds the lease when the divergent step is attempted.
  ASSERT_TRUE(*journal_->acquire_lease(kFlowId, "pid-2", kLease));
  const std::vector<std::string> rows = step_rows();
  ScriptedEffect effect;
  StepResult result = step(*handle, request("svc-x"), effect);
  ASSERT_TRUE(result.outcome.error.has_value());
  EXPECT_EQ(result.outcome.error->code, ErrorCode::kFlowLeased);
  EXPECT_EQ(effect.calls, 0);
  EXPECT_EQ(step_rows(), rows);
}

TEST_F(FlowStepTest, StepSuspendedOnAnAsynchronousRuntimeIsRunningUntilResumed) {
  auto handle = enter();
  SuspendingRuntime rt;
  ScriptedEffect effect;
  const Request req = request("svc", "h1");
  // The running record is written before the step parks; the effect runs only when the runtime is
  // finished.
  Task<StepResult> task = handle->execute_step_with_idempotency_key(rt, req, effect, "idem-1");
  task.start();
  ASSERT_FALSE(task.done());
  ASSERT_TRUE(rt.pending());
  EXPECT_EQ(step_at(1)->outcome.status, StepStatus::kRunning);
  EXPECT_EQ(effect.calls, 0);

  rt.finish();
  // Finishing the runtime calls the effect and writes the terminal record, and the task completes
  // with its result.
  ASSERT_TRUE(task.done());
  StepResult result = task.take();
  EXPECT_TRUE(result.outcome.ok);
  EXPECT_FALSE(result.replayed);
  EXPECT_EQ(effect.calls, 1);
  EXPECT_EQ(step_at(1)->outcome.status, StepStatus::kOk);
}

TEST_F(FlowStepTest, AStaleHolderResumedAfterATakeoverWritesNothingOverTheNewHolder) {
  LogCapture logs;
  // Process A is stopped inside step 1's effect, past its lease.
  auto stale = enter(manager("pid-A"));
  SuspendingRuntime rt;
  ScriptedEffect stale_effect({AttemptResult::success(Json("from A"))});
  const Request req = request("svc", "h1");
  // Without an idempotency key, A's running record has no payload.
  Task<StepResult> in_flight = stale->execute_step_with_idempotency_key(rt, req, stale_effect, {});
  in_flight.start();
  ASSERT_TRUE(rt.pending());

  // Process B takes the flow over and runs step 1 again.
  clock_->advance_wall(kLease + 1);
  // A's lease lapsed inside its effect, so B can enter the flow and run step 1 again.
  auto taker = enter(manager("pid-B"));
  ASSERT_NE(taker, nullptr);
  ScriptedEffect taker_effect({AttemptResult::success(Json("from B"))});
  EXPECT_EQ(step(*taker, req, taker_effect).outcome.payload, Json("from B"));
  // Snapshots of B's rows and flow row, checked unchanged after A resumes.
  const std::vector<std::string> rows = step_rows();
  const journal::FlowDescriptor row = flow_row();

  // A resumes: its terminal record is refused and logged; closing the flow writes nothing.
  rt.finish();
  // A's caller still gets its ok result, but the journal keeps B's rows.
  EXPECT_TRUE(in_flight.take().outcome.ok);
  EXPECT_EQ(step_rows(), rows);
  auto refused = logs.with_message(
      "record_step refused: another holder has taken the flow over; step not journaled");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].fields,
            (std::map<std::string, std::string>{{"flow", kFlowId}, {"seq", "1"}}));
  // A's attempt to close the flow is refused with kFlowLeased and leaves the flow row unchanged.
  auto closed = stale->complete(FlowStatus::kFailed);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().code, ErrorCode::kFlowLeased);
  EXPECT_EQ(closed.error().message,
            "flow py:app:main#a1# was taken over by another holder after this process lost its "
            "lease; not closing it (VORN-E030)");
  EXPECT_EQ(flow_row(), row);

  // B carries on as if A had never come back.
  ScriptedEffect next({AttemptResult::success(Json("step 2"))});
  // B's next step and its completion proceed as usual.
  EXPECT_TRUE(step(*taker, request("svc", "h2"), next).outcome.ok);
  EXPECT_TRUE(taker->complete(FlowStatus::kCompleted).ok());
  EXPECT_EQ(flow_row().status, FlowStatus::kCompleted);
}

}  // namespace
}  // namespace vorn::flow::testing
