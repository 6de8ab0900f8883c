#ifndef VORN_FLOW_IDEMPOTENCY_KEY_H_
#define VORN_FLOW_IDEMPOTENCY_KEY_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "api/mutex.h"
#include "api/result.h"
#include "api/vorn_error.h"
#include "journal/types.h"

namespace vorn::flow {

// The idempotency key a flow derives for a request it sends as a step when the caller set
// none: "vorn-" and the first 32 hex digits (128 bits) of the SHA-256 of
// "{flow_id}\0{step_key}\0{occurrence}", the texts as the bytes they hold and the
// occurrence in decimal: how many requests under `step_key` the flow made before this one
// in the same run. A resumed run makes its requests in the same order, so it derives the
// same key for the same request. The format is fixed: runs begun by an earlier version
// derive their keys by it too. Fails ("VORN-E040") only when OpenSSL cannot digest.
Result<std::string, VornError> derived_idempotency_key(std::string_view flow_id,
                                                       std::string_view step_key,
                                                       std::uint64_t occurrence);

// The keys one run of a flow derives: each step key's occurrences counted from 0 in the
// order its requests ask for their keys. Thread-safe.
class IdempotencyKeys {
 public:
  explicit IdempotencyKeys(journal::FlowId flow_id) : flow_id_(std::move(flow_id)) {}
  IdempotencyKeys(const IdempotencyKeys&) = delete;
  IdempotencyKeys& operator=(const IdempotencyKeys&) = delete;

  // The key of the next request under `step_key`, which counts as made (also when the
  // caller sends another key instead).
  Result<std::string, VornError> next(std::string_view step_key) EXCLUDES(mu_);

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };

  const journal::FlowId flow_id_;
  Mutex mu_;
  std::unordered_map<std::string, std::uint64_t, TextHash, std::equal_to<>> occurrences_
      GUARDED_BY(mu_);
};

}  // namespace vorn::flow

#endif  // VORN_FLOW_IDEMPOTENCY_KEY_H_
