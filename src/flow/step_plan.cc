/*
 * Builds StepPlan values and picks, from the row recorded at a seq, whether a step is replayed,
 * run live, or reported as diverged.
 */
#include "flow/step_plan.h"

#include <utility>

namespace vorn::flow {

StepPlan StepPlan::replay(journal::StepOutcome recorded) {
  StepPlan plan;
  plan.kind = Kind::kReplay;
  plan.recorded = std::move(recorded);
  return plan;
}

StepPlan StepPlan::live() {
  // A default StepPlan is kLive with empty recorded fields.
  return StepPlan{};
}

StepPlan StepPlan::diverged(journal::StepKey recorded_key) {
  StepPlan plan;
  plan.kind = Kind::kDiverged;
  plan.recorded_key = std::move(recorded_key);
  return plan;
}

StepPlan StepPlan::unreadable(std::string read_error) {
  StepPlan plan;
  plan.kind = Kind::kUnreadable;
  plan.read_error = std::move(read_error);
  return plan;
}

journal::StepKey step_key(const Request& request) {
  // Target "pay" with args hash "ab12" gives "pay#ab12". With no hash it gives "pay#-".
  return request.target + "#" + request.args_hash.value_or("-");
}

StepPlan plan_from_recorded(std::optional<journal::KeyedStep> recorded,
                            const journal::StepKey& step_key) {
  if (!recorded) return StepPlan::live();
  // The key is compared before the status, so a running row under another key counts as diverged,
  // not live.
  if (recorded->step_key != step_key) return StepPlan::diverged(std::move(recorded->step_key));
  if (recorded->outcome.status == journal::StepStatus::kRunning) return StepPlan::live();
  return StepPlan::replay(std::move(recorded->outcome));
}

}  // namespace vorn::flow
