#ifndef VORN_TOOLS_VORN_TRACE_REF_H_
#define VORN_TOOLS_VORN_TRACE_REF_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "api/result.h"
#include "tools/vorn/tool_error.h"

namespace vorn::tool {

// A call's place in the live event feed, as failure messages cite it: the run (the feed
// file's base name) and the seq of the call's "call_start" record.
struct TraceRef {
  std::string run;
  std::uint64_t seq = 0;

  std::string text() const { return run + "#" + std::to_string(seq); }
};

// Reads "RUN#SEQ":
//
//   ref := run "#" seq
//   run := 1*( letter | digit | "-" | "_" )     the core writes hex, "-", hex
//   seq := 1*digit                              at most 2^64 - 1
//
// The run becomes a file name, so it admits no "/" or "."; anything else is a usage error.
Result<TraceRef, ToolError> parse_trace_ref(std::string_view text);

}  // namespace vorn::tool

#endif  // VORN_TOOLS_VORN_TRACE_REF_H_
