#ifndef VORN_TOOLS_VORN_FEED_FILES_H_
#define VORN_TOOLS_VORN_FEED_FILES_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "api/result.h"
#include "tools/vorn/tool_error.h"

namespace vorn::tool {

// One file of a run's live event feed. A feed that reaches its size limit goes on in a
// new file: part 0 is "{run}.ndjson", part n "{run}.{n}.ndjson", and the records run on
// from one part to the next. The oldest parts may have been deleted to keep the feed
// within its total.
struct FeedFile {
  std::uint64_t part = 0;
  std::filesystem::path path;
};

// The run's files in `dir`, in part order; empty when there are none (or no directory).
// Other names, and entries that are not regular files, are left out. Failure: a directory
// that cannot be read.
Result<std::vector<FeedFile>, ToolError> find_feed_files(const std::filesystem::path& dir,
                                                         const std::string& run);

}  // namespace vorn::tool

#endif  // VORN_TOOLS_VORN_FEED_FILES_H_
