#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/codec/step_payload.h"
#include "api/error_code.h"
#include "flow/flow_handle.h"
#include "flow_test_util.h"

namespace vorn::flow::testing {
namespace {

using journal::FlowStatus;

// Steps started together: each is started (seq, plan, running record) in turn, its engine
// call left to the test, and landed whenever the test says, in any order.
class ParallelStepTest : public FlowTest {
 protected:
  LiveStep start(FlowHandle& handle, const std::string& name) {
    StepStart started = handle.start_step(request("svc", name), std::nullopt);
    EXPECT_TRUE(started.live.has_value()) << name;
    return std::move(*started.live);
  }

  static Outcome ok(const std::string& name) {
    Outcome o;
    o.ok = true;
    o.payload = Json{{"from", name}};
    o.attempts = 1;
    return o;
  }
  static Outcome failed() {
    Outcome o;
    o.error = OutcomeError{ErrorCode::kAttemptsExhausted, ErrorClass::kConn, std::nullopt, "down",
                           std::nullopt};
    o.attempts = 2;
    return o;
  }
};

TEST_F(ParallelStepTest, StepsInFlightKeepTheSeqsTheyStartedWithWhateverOrderTheyLandIn) {
  auto handle = enter();
  LiveStep a = start(*handle, "a");
  LiveStep b = start(*handle, "b");
  LiveStep c = start(*handle, "c");
  EXPECT_EQ((std::vector<std::uint64_t>{a.seq(), b.seq(), c.seq()}),
            (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(handle->steps_in_flight(), (std::vector<std::uint64_t>{1, 2, 3}));
  // A clock read while they run takes the next seq.
  auto read = handle->journal_time("py:time#-", 1234);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(step_rows(),
            (std::vector<std::string>{"0|flow:attempt|marker|ok", "1|svc#a|effect|running",
                                      "2|svc#b|effect|running", "3|svc#c|effect|running",
                                      "4|py:time#-|time|ok"}));

  handle->land_step(std::move(c), ok("c"));
  handle->land_step(std::move(a), failed());  // a step failing while another is in flight
  EXPECT_EQ(handle->steps_in_flight(), (std::vector<std::uint64_t>{2}));
  handle->land_step(std::move(b), ok("b"));
  EXPECT_EQ(step_rows(), (std::vector<std::string>{"0|flow:attempt|marker|ok",
                                                   "1|svc#a|effect|error", "2|svc#b|effect|ok",
                                                   "3|svc#c|effect|ok", "4|py:time#-|time|ok"}));
  EXPECT_EQ(decode_payload(*step_at(3)->outcome.payload), (Json{{"from", "c"}}));
  EXPECT_EQ(step_at(1)->outcome.attempt, 2u);
  EXPECT_TRUE(handle->complete(FlowStatus::kCompleted).ok());
}

TEST_F(ParallelStepTest, AResumeMapsEachCallToItsOwnRecordAndRunsOnlyWhatDidNotLand) {
  {
    auto first = enter();
    LiveStep a = start(*first, "a");
    LiveStep b = start(*first, "b");
    LiveStep c = start(*first, "c");
    first->land_step(std::move(c), ok("c"));
    first->land_step(std::move(a), ok("a"));
    // b never lands: the process dies with it in flight, its row left running.
  }
  auto resumed = enter();
  StepStart a = resumed->start_step(request("svc", "a"), std::nullopt);
  StepStart b = resumed->start_step(request("svc", "b"), std::nullopt);
  StepStart c = resumed->start_step(request("svc", "c"), std::nullopt);
  ASSERT_TRUE(a.finished && c.finished);
  EXPECT_TRUE(a.finished->replayed);
  EXPECT_EQ(a.finished->outcome.payload, (Json{{"from", "a"}}));
  EXPECT_EQ(c.finished->outcome.payload, (Json{{"from", "c"}}));
  ASSERT_TRUE(b.live.has_value());  // recorded running: runs again
  EXPECT_EQ(b.live->seq(), 2u);
  resumed->land_step(std::move(*b.live), ok("b again"));
  EXPECT_TRUE(resumed->complete(FlowStatus::kCompleted).ok());
  EXPECT_EQ(decode_payload(*step_at(2)->outcome.payload), (Json{{"from", "b again"}}));
}

TEST_F(ParallelStepTest, CompletionAccountsForStepsStillInFlightOrGivenUp) {
  auto handle = enter();
  LiveStep a = start(*handle, "a");
  std::optional<LiveStep> b = start(*handle, "b");
  // b is given up (its call cancelled) with its result in; a is still in flight.
  b->returned(ok("b"));
  b.reset();
  auto refused = handle->complete(FlowStatus::kCompleted);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, ErrorCode::kOperationFailed);
  EXPECT_NE(refused.error().message.find("step 2 (svc#b) was given up"), std::string::npos)
      << refused.error().message;
  EXPECT_NE(refused.error().message.find("step 1 (svc#a) was still running"), std::string::npos)
      << refused.error().message;
  EXPECT_EQ(flow_row().status, FlowStatus::kRunning);

  // a lands on the open flow: journaled, so a resume replays it; b's result was written
  // all the same, but this run never saw it, so the flow still cannot complete.
  handle->land_step(std::move(a), ok("a"));
  EXPECT_EQ(step_rows(), (std::vector<std::string>{"0|flow:attempt|marker|ok", "1|svc#a|effect|ok",
                                                   "2|svc#b|effect|ok"}));
  EXPECT_FALSE(handle->complete(FlowStatus::kCompleted).ok());
  EXPECT_TRUE(handle->complete(FlowStatus::kFailed).ok());

  // A step landing on a closed flow writes nothing.
  auto other = enter(manager(), FlowDescriptor{"py:app:other", "a1", std::nullopt, std::nullopt});
  LiveStep late = start(*other, "late");
  EXPECT_TRUE(other->complete(FlowStatus::kFailed).ok());
  other->land_step(std::move(late), ok("late"));
  EXPECT_EQ(step_at(1, "py:app:other#a1#")->outcome.status, journal::StepStatus::kRunning);
}

}  // namespace
}  // namespace vorn::flow::testing
