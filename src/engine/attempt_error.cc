/*
 * Builds the message of an attempt failure that ends a call. trim_end strips trailing ASCII and
 * multi-byte UTF-8 white space, one character per pass. terminal_attempt_error composes the
 * operation name with the attempt count, the error class or HTTP status, and the failure's own
 * message, picking the template by error code. It then trims the result and appends the trace
 * reference.
 */
#include "engine/attempt_error.h"

#include <string>

namespace vorn {

namespace {

// Length of the white space character that ends `text`, or 0.
std::size_t trailing_space_len(std::string_view t) {
  if (t.empty()) return 0;
  const auto b = [&](std::size_t from_end) {
    return static_cast<unsigned char>(t[t.size() - from_end]);
  };
  const unsigned char last = b(1);
  if (last == ' ' || (last >= 0x09 && last <= 0x0d)) return 1;
  if (t.size() >= 2 && b(2) == 0xc2 && (last == 0x85 || last == 0xa0)) return 2;
  if (t.size() >= 3) {
    const unsigned char c0 = b(3), c1 = b(2);
    if (c0 == 0xe1 && c1 == 0x9a && last == 0x80) return 3;  // U+1680
    if (c0 == 0xe2 && c1 == 0x80 &&
        (last <= 0x8a || last == 0xa8 || last == 0xa9 || last == 0xaf)) {
      // A final byte below 0x80 passes the test above but cannot end a three-byte sequence, so it
      // counts as no white space.
      return last >= 0x80 ? 3 : 0;  // U+2000-200A, U+2028, U+2029, U+202F
    }
    if (c0 == 0xe2 && c1 == 0x81 && last == 0x9f) return 3;  // U+205F
    if (c0 == 0xe3 && c1 == 0x80 && last == 0x80) return 3;  // U+3000
  }
  return 0;
}

}  // namespace

// Strips one character per pass: for "ok \t" the loop removes the tab, then the space, and stops
// at 'k', giving "ok".
std::string_view trim_end(std::string_view text) {
  while (std::size_t n = trailing_space_len(text)) text.remove_suffix(n);
  return text;
}

OutcomeError terminal_attempt_error(ErrorCode code, AttemptError failure, std::string_view op,
                                    std::uint32_t n, std::uint32_t max,
                                    const std::optional<TraceRef>& trace) {
  std::string detail(error_class_text(failure.error_class));
  if (failure.http_status) detail += " " + std::to_string(*failure.http_status);
  std::string message(op);
  switch (code) {
    case ErrorCode::kAttemptsExhausted:
      message += " failed " + std::to_string(n) + "/" + std::to_string(max) +
                 " attempts (last: " + detail + "). " + failure.message;
      break;
    case ErrorCode::kAttemptTimedOut:
      message += " exceeded its policy timeout on attempt " + std::to_string(n) + "/" +
                 std::to_string(max) + ". " + failure.message;
      break;
    case ErrorCode::kNotIdempotent:
      message += " failed (" + detail +
                 "). Not retried: call is not idempotent \xe2\x80\x94 observed, not retried. " +
                 failure.message;
      break;
    default:
      message +=
          " failed (" + detail + "); error class is not retryable per policy. " + failure.message;
      break;
  }
  // Trimming matters when failure.message is empty or ends in white space. The template's trailing
  // ". " then loses its space, so the message ends at the full stop.
  message.resize(trim_end(message).size());
  append_trace_ref(message, trace);
  return OutcomeError{code, failure.error_class, failure.http_status, std::move(message),
                      std::move(failure.original)};
}

}  // namespace vorn
