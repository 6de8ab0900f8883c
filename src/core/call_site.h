#ifndef VORN_CORE_CALL_SITE_H_
#define VORN_CORE_CALL_SITE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "api/mutex.h"
#include "api/records.h"

namespace vorn::core {

class CoreHandle;

// What every call of one decorated function has in common under one policy: the request it
// makes (its target resolved by the front end), and whether a cache applies to that target
// (then each call needs its own argument hash, which only the front end can make).
struct CallPlan {
  std::uint64_t generation = 0;  // PolicyGeneration::number of the policy it was made under
  std::uint64_t epoch = 0;       // the front end's own count of its configuration changes
  Request request;
  bool cached = false;
};

// A decorated function's calls: the plan they run by, kept from one call to the next while
// the policy and the front end's configuration stay as they were. A policy generation
// names one policy of one handle, so a call on another handle, or after a new policy, finds
// no plan and has one made again.
//
// Thread-safe: a plan is replaced whole and shared with the calls that run by it.
class CallSite {
 public:
  CallSite(std::string op, bool idempotent);
  CallSite(const CallSite&) = delete;
  CallSite& operator=(const CallSite&) = delete;

  // The plan for the policy in force on `core` at front-end `epoch`, or null when there is
  // none yet (make one with `keep`).
  std::shared_ptr<const CallPlan> current(const CoreHandle& core, std::uint64_t epoch) const;
  // Keeps and returns the plan of a call to `target` under policy `generation` (read before
  // the target was resolved, so that a policy swapped in meanwhile is seen by the next call).
  std::shared_ptr<const CallPlan> keep(std::uint64_t generation, std::uint64_t epoch,
                                       std::string target, bool cached);

  const std::string& op() const { return op_; }
  bool idempotent() const { return idempotent_; }

 private:
  const std::string op_;
  const bool idempotent_;
  mutable Mutex mu_;  // a leaf
  std::shared_ptr<const CallPlan> plan_ GUARDED_BY(mu_);
};

}  // namespace vorn::core

#endif  // VORN_CORE_CALL_SITE_H_
