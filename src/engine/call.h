#ifndef VORN_ENGINE_CALL_H_
#define VORN_ENGINE_CALL_H_

#include <memory>
#include <optional>

#include "api/policy/resolved_policy.h"
#include "api/records.h"
#include "engine/breaker.h"
#include "engine/engine.h"
#include "engine/policy_generation.h"
#include "engine/target_record.h"
#include "engine/trace_ref.h"
#include "runtime/effect.h"
#include "runtime/runtime.h"

namespace vorn {

// Everything one call carries through the chain. Lives in the call's coroutine frame; the
// outcome it fills in is its caller's.
struct Engine::Call {
  Runtime& rt;
  const Request& request;
  Effect& effect;
  Outcome& outcome;
  const StepIdentity* step;  // the flow step the call runs as, or null
  std::optional<TraceRef> trace;
  // The policy generation the call runs under, held for the call's life, and the target's
  // resolution in it.
  std::shared_ptr<const PolicyGeneration> generation;
  const ResolvedPolicy* policy = nullptr;
  // The target's record in the engine's State; stable for the engine's life, touched only
  // under the state lock.
  TargetRecord* record = nullptr;
  // Set, under the state lock, once the call is counted as a success or a failure.
  bool settled = false;
};

}  // namespace vorn

#endif  // VORN_ENGINE_CALL_H_
