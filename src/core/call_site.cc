/*
 * Keeps the plan of one decorated function's calls and hands it out while it still matches.
 * current copies the shared pointer under the mutex and checks it outside; keep builds a whole new
 * plan and swaps it in, so calls already holding the old one keep it.
 */
#include "core/call_site.h"

#include <utility>

#include "core/core_handle.h"

namespace vorn::core {

CallSite::CallSite(std::string op, bool idempotent) : op_(std::move(op)), idempotent_(idempotent) {}

std::shared_ptr<const CallPlan> CallSite::current(const CoreHandle& core,
                                                  std::uint64_t epoch) const {
  std::shared_ptr<const CallPlan> plan;
  {
    MutexLock lock(mu_);
    plan = plan_;
  }
  // A plan from another front-end epoch or another policy generation reads as absent.
  if (!plan || plan->epoch != epoch || plan->generation != core.policy()->number()) return nullptr;
  return plan;
}

std::shared_ptr<const CallPlan> CallSite::keep(std::uint64_t generation, std::uint64_t epoch,
                                               std::string target, bool cached) {
  auto plan = std::make_shared<CallPlan>();
  plan->generation = generation;
  plan->epoch = epoch;
  plan->request.v = 1;
  plan->request.target = std::move(target);
  plan->request.op = op_;
  plan->request.idempotent = idempotent_;
  plan->cached = cached;
  MutexLock lock(mu_);
  plan_ = plan;
  return plan;
}

}  // namespace vorn::core
