#ifndef VORN_API_ERROR_CODE_H_
#define VORN_API_ERROR_CODE_H_

#include <cstdint>
#include <string_view>

namespace vorn {

// The stable error codes shared with the front end, one name per published code. The text
// of each value is its nine-character code ("VORN-E001" ... "VORN-E040", see
// error_code_text); the declaration order is the published order. The reserved codes
// belong to the code set but are never produced.
enum class ErrorCode : std::uint8_t {
  kInvalidPolicy,       // "VORN-E001": the policy document is invalid
  kReserved002,         // "VORN-E002"
  kInvalidRequest,      // "VORN-E003": the request envelope cannot be decoded
  kUnsupportedVersion,  // "VORN-E004": the request envelope version is not 1
  kReserved005,         // "VORN-E005"
  kAttemptsExhausted,   // "VORN-E010": retryable failures used up the attempt budget
  kAttemptTimedOut,     // "VORN-E011": an attempt exceeded the policy timeout
  kBreakerOpen,         // "VORN-E012": the breaker is open; the call was not attempted
  kReserved013,         // "VORN-E013"
  kNotIdempotent,       // "VORN-E014": retryable failure of a non-idempotent call
  kNotRetryable,        // "VORN-E015": a failure the policy does not retry
  kPollDeadline,        // "VORN-E016": polling did not reach a terminal value in time
  kReserved020,         // "VORN-E020"
  kFlowLeased,          // "VORN-E030": flow leased by another holder, or lease lost
  kNondeterminism,      // "VORN-E031": a resumed flow diverged from its journal
  kFlowDead,            // "VORN-E032": the flow is dead
  kFlowCancelled,       // "VORN-E033": the flow was cancelled
  kOperationFailed,     // "VORN-E040": journal missing or failing, a value that cannot be
                        // stored or shown, or an operation used in the wrong state
};

inline constexpr int kErrorCodeCount = 18;

// "VORN-E001" ... "VORN-E040".
std::string_view error_code_text(ErrorCode code);

// Classification of a failed attempt, made by the front end.
enum class ErrorClass : std::uint8_t { kConn, kTimeout, kHttp, kCancelled, kOther };

std::string_view error_class_text(ErrorClass c);
// Exact, case-sensitive inverse of error_class_text.
bool error_class_from_text(std::string_view text, ErrorClass* out);

// The breaker state vocabulary. Outcomes and reports only ever carry kClosed or kOpen.
enum class BreakerState : std::uint8_t { kClosed, kOpen, kHalfOpen };

std::string_view breaker_state_text(BreakerState s);

}  // namespace vorn

#endif  // VORN_API_ERROR_CODE_H_
