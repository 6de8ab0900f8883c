#ifndef VORN_RUNTIME_EFFECT_H_
#define VORN_RUNTIME_EFFECT_H_

#include <cstdint>
#include <optional>
#include <string>

#include "api/records.h"
#include "runtime/clock.h"

namespace vorn {

// The flow step a call runs as: its step key, and the idempotency key recorded for the live
// step (the call's own, or the one a crashed earlier run of the step recorded, or none).
struct StepIdentity {
  std::string step_key;
  std::optional<std::string> idempotency_key;
};

// What one attempt of a call is told: built by the engine for each attempt, and cheap to
// pass (a view into the call, which outlives its attempts; nothing is allocated for it).
struct AttemptContext {
  std::uint32_t attempt = 1;  // 1, 2, ...
  // When the attempt is abandoned, on the clock of the runtime that runs it; absent when
  // the policy sets no timeout for it.
  std::optional<Instant> deadline;
  // The flow step the call runs as, or null outside a flow. Valid while the attempt runs.
  const StepIdentity* step = nullptr;
};

// The caller's attempt function: given its attempt context it performs one real attempt of
// the call. The engine never looks inside it.
class Effect {
 public:
  virtual ~Effect() = default;

  // Runs the attempt to completion on the calling thread and always yields a result (a
  // failure of the underlying call is an error result, never an exception).
  virtual AttemptResult call(const AttemptContext& context) = 0;

  // Whether a layer of the call reads the payload of a successful attempt: a cache stores
  // it, a poll judges it, a flow step records it. The engine says so before the first
  // attempt; until then it is read. An effect whose payload nobody reads may answer a
  // success with a null payload and hand its own value to its caller instead.
  bool payload_read() const { return payload_read_; }
  void set_payload_read(bool read) { payload_read_ = read; }

 private:
  bool payload_read_ = true;
};

}  // namespace vorn

#endif  // VORN_RUNTIME_EFFECT_H_
