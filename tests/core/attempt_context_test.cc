#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "../support/temp_dir.h"
#include "core/core_flow.h"
#include "core/core_handle.h"
#include "flow/process_holder.h"
#include "flow/value_steps.h"

namespace vorn::core {
namespace {

using vorn::testing::TempDir;

// What one attempt was told, with its deadline in milliseconds of the handle's clock.
struct Seen {
  std::uint32_t attempt;
  std::optional<std::uint64_t> deadline_ms;
  std::optional<std::string> step_key;  // absent outside a flow
  std::optional<std::string> idempotency_key;

  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{attempt " << s.attempt << ", deadline "
            << (s.deadline_ms ? std::to_string(*s.deadline_ms) : "-") << ", step "
            << s.step_key.value_or("-") << ", key " << s.idempotency_key.value_or("-") << "}";
}

// Fails with a connection error until its last attempt, noting every context it is given.
class NotingEffect final : public Effect {
 public:
  NotingEffect(const Engine& engine, std::uint32_t succeeds_on)
      : engine_(engine), succeeds_on_(succeeds_on) {}

  AttemptResult call(const AttemptContext& context) override {
    Seen s{context.attempt, std::nullopt, std::nullopt, std::nullopt};
    if (context.deadline) s.deadline_ms = engine_.elapsed_ms(*context.deadline);
    if (context.step) {
      s.step_key = context.step->step_key;
      s.idempotency_key = context.step->idempotency_key;
    }
    seen.push_back(std::move(s));
    if (context.attempt < succeeds_on_) return AttemptResult::failure(ErrorClass::kConn, "down");
    return AttemptResult::success(Json("ok"));
  }

  std::vector<Seen> seen;

 private:
  const Engine& engine_;
  const std::uint32_t succeeds_on_;
};

enum class Where : std::uint8_t {
  kNoFlow,
  kFlow,
  kCrashedRun,  // a flow whose earlier run crashed inside the step, its key recorded
};

constexpr const char* kRetries =
    R"j({"target": {"api": {"retry": {"attempts": 3, "schedule": "fixed(100ms)"}}}})j";
constexpr const char* kRetriesWithTimeout =
    R"j({"target": {"api": {"retry": {"attempts": 3, "schedule": "fixed(100ms)"},
                            "timeout": "500ms"}}})j";

struct Case {
  const char* name;
  const char* policy;
  bool idempotent;
  Where where;
  std::optional<std::string> own_key;  // the call's idempotency key
  std::uint32_t succeeds_on;
  std::vector<Seen> expected;
};

// Every attempt of a call is told its number, its deadline on the handle's (virtual) clock
// when the policy times it out, and, for a flow step, the step and the idempotency key its
// running record carries: the call's own, else the one a crashed run recorded, else none.
TEST(AttemptContext, EachAttemptIsToldItsNumberDeadlineAndStep) {
  const std::optional<std::string> none;
  const Case cases[] = {
      {"outside a flow, one attempt", "{}", true, Where::kNoFlow, none, 1, {{1, {}, none, none}}},
      {"outside a flow, its key unused",
       kRetries,
       true,
       Where::kNoFlow,
       "k-own",
       3,
       {{1, {}, none, none}, {2, {}, none, none}, {3, {}, none, none}}},
      {"deadlines follow the backoff",
       kRetriesWithTimeout,
       true,
       Where::kNoFlow,
       none,
       3,
       {{1, 500, none, none}, {2, 600, none, none}, {3, 700, none, none}}},
      {"a call that is not idempotent has no deadline",
       kRetriesWithTimeout,
       false,
       Where::kNoFlow,
       none,
       1,
       {{1, {}, none, none}}},
      {"a step with its own key, on every attempt",
       kRetriesWithTimeout,
       true,
       Where::kFlow,
       "k-own",
       2,
       {{1, 500, "api#a", "k-own"}, {2, 600, "api#a", "k-own"}}},
      {"a step without a key", "{}", true, Where::kFlow, none, 1, {{1, {}, "api#a", none}}},
      {"a step run again after a crash keeps its recorded key",
       kRetries,
       true,
       Where::kCrashedRun,
       none,
       2,
       {{1, {}, "api#a", "k-crashed"}, {2, {}, "api#a", "k-crashed"}}},
      {"the call's own key wins over a crashed run's",
       "{}",
       true,
       Where::kCrashedRun,
       "k-own",
       1,
       {{1, {}, "api#a", "k-own"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CoreHandle::Options options;
    options.paused = true;
    options.journal_path = (dir.path() / "journal.db").string();
    auto created = CoreHandle::create(std::move(options));
    ASSERT_TRUE(created.ok());
    std::shared_ptr<CoreHandle> core = std::move(created).value();
    ASSERT_TRUE(core->configure(Json::parse(c.policy)).ok());

    std::shared_ptr<FlowSlot> slot = core->active_slot();
    std::shared_ptr<CoreFlow> flow;
    if (c.where != Where::kNoFlow) {
      FlowEntry entry;
      entry.entrypoint = "py:jobs:main";
      entry.args_hash = "h";
      auto opened = core->open_flow(entry);
      ASSERT_TRUE(opened.ok()) << opened.error().message;
      flow = std::move(opened).value();
      slot = flow->slot();
    }
    if (c.where == Where::kCrashedRun) {
      // As a run that died inside the step leaves it: running, with its key.
      auto written = core->journal()->record_step_as(
          flow::process_holder(), flow->flow_id(), 1, "api#a",
          journal::StepOutcome{journal::StepKind::kEffect, 0, journal::StepStatus::kRunning,
                               flow::idempotency_key_payload("k-crashed"), std::nullopt, 0,
                               std::nullopt});
      ASSERT_TRUE(written.ok() && *written);
    }

    Request request;
    request.target = "api";
    request.op = "call";
    request.idempotent = c.idempotent;
    request.args_hash = "a";
    NotingEffect effect(*core->engine(), c.succeeds_on);
    auto result = core->execute(*slot, request, effect, c.own_key);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_TRUE(result->outcome.ok);
    EXPECT_EQ(effect.seen, c.expected);
  }
}

}  // namespace
}  // namespace vorn::core
