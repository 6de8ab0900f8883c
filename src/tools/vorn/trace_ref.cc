/*
 * Turns the RUN#SEQ text that failure messages print into a TraceRef, checking both halves before
 * either is used.
 */
#include "tools/vorn/trace_ref.h"

#include <charconv>

#include "tools/vorn/display.h"

namespace vorn::tool {
namespace {

bool is_run_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '_';
}

// from_chars stops quietly at the first non-digit; a seq is digits and nothing else.
bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Result<TraceRef, ToolError> parse_trace_ref(std::string_view text) {
  // Splits at the last '#'. "a#b#7" gives run "a#b", which then fails the character check. With no
  // '#' the whole text becomes the run and seq is empty, which fails.
  const auto hash = text.rfind('#');
  const std::string_view run = text.substr(0, hash);
  const std::string_view seq = hash == std::string_view::npos ? "" : text.substr(hash + 1);
  bool run_ok = !run.empty();
  for (char c : run) run_ok = run_ok && is_run_char(c);
  TraceRef ref{std::string(run), 0};
  const char* end = seq.data() + seq.size();
  // is_digits rejects signs, spaces and trailing text that from_chars would stop at quietly.
  // from_chars then rejects values above 2^64 - 1 as out of range.
  const bool seq_ok = is_digits(seq) && std::from_chars(seq.data(), end, ref.seq).ec == std::errc();
  if (!run_ok || !seq_ok) {
    return ToolError::usage(printable_quoted(text) +
                            " is not a trace reference RUN#SEQ (as in \"trace: vorn trace "
                            "RUN#SEQ\" at the end of a failure message)");
  }
  return ref;
}

}  // namespace vorn::tool
