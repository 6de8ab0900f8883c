#ifndef VORN_TOOLS_VORN_CALL_EVENTS_H_
#define VORN_TOOLS_VORN_CALL_EVENTS_H_

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "api/json.h"
#include "api/result.h"
#include "tools/vorn/tool_error.h"
#include "tools/vorn/trace_ref.h"

namespace vorn::tool {

// One record of a feed file: the line as written and its parsed object, which has an
// unsigned "seq" and a string "event" (the other members are not checked).
struct FeedRecord {
  std::string line;
  Json json;
};

// The records of one call, in file order: its "call_start" first, then every later record
// whose "call" is that call's id, up to and including its "call_end".
struct CallEvents {
  std::string call;  // the call's id, "t-000001"
  std::vector<FeedRecord> records;
  bool ended = false;  // the "call_end" was found; false when the feed stops before it
  // Lines that were read in full and were not records (a record torn by a full disk, say):
  // skipped and counted.
  std::size_t damaged_lines = 0;
};

// A feed line longer than this is not a record of the core (whose records are a few hundred
// bytes unless a target or an operation is huge).
inline constexpr std::size_t kMaxFeedLine = std::size_t{1} << 20;

// Reads the call `ref` names from the run's feed in `dir` (feed_files.h), front to back
// across its files, stopping at the call's "call_end". Reading starts in the newest file
// whose first record's seq is at most ref.seq. Lines before the one at ref.seq are only
// read as far as their "seq" (the writer puts it first), lines from there on in full. A
// line read in full that is not a record (not a JSON object with "seq" and "event", or
// longer than kMaxFeedLine) is skipped and counted in `damaged_lines`; a last line without
// a line feed that does not parse is a write the writer did not finish: the end of the
// feed in its newest file, a damaged line in an older one.
//
// Failures (exit 1), one line each: no file of the run ("run {RUN} not found: no file
// {dir}/{RUN}.ndjson"), an unreadable file or directory, no record with that seq (when the
// run's oldest files were deleted and the seq came before the oldest kept, the message says
// so), a record at that seq that is not a "call_start", a call_start without a call id
// ("{path} line {n}: ...").
Result<CallEvents, ToolError> read_call_events(const std::filesystem::path& dir,
                                               const TraceRef& ref);

}  // namespace vorn::tool

#endif  // VORN_TOOLS_VORN_CALL_EVENTS_H_
