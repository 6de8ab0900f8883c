/*
 * Lists the files of one run's feed in a directory. part_of turns each name into a part number,
 * regular files whose names parse are kept, and the list is sorted by part.
 */
#include "tools/vorn/feed_files.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace vorn::tool {
namespace {

constexpr std::string_view kExtension = ".ndjson";

// The part number a file name gives the run's feed, or none for a name of another form.
std::optional<std::uint64_t> part_of(std::string_view name, std::string_view run) {
  if (!name.starts_with(run) || !name.ends_with(kExtension)) return std::nullopt;
  name.remove_prefix(run.size());
  name.remove_suffix(kExtension.size());
  // The bare "{run}.ndjson" is part 0, and ".0" is refused below, so no two names give the same
  // part. With run "r": "r.12.ndjson" gives 12, while "r.012.ndjson", "r.0.ndjson", "r.1a.ndjson"
  // and a number too large for 64 bits give none.
  if (name.empty()) return 0;
  // ".{n}": decimal digits, n from 1, without leading zeros.
  if (name.size() < 2 || name[0] != '.' || name[1] == '0') return std::nullopt;
  name.remove_prefix(1);
  std::uint64_t part = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), part);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return part;
}

}  // namespace

Result<std::vector<FeedFile>, ToolError> find_feed_files(const std::filesystem::path& dir,
                                                         const std::string& run) {
  std::vector<FeedFile> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A missing directory, or a path that is not one, means no feed yet: success with no files. Any
  // other open error skips the loop and fails below.
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
    return files;
  }
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto part = part_of(it->path().filename().native(), run);
    std::error_code type_ec;
    if (part && it->is_regular_file(type_ec)) files.push_back(FeedFile{*part, it->path()});
  }
  if (ec) return ToolError::failure("cannot read " + dir.string() + ": " + ec.message());
  std::sort(files.begin(), files.end(),
            [](const FeedFile& a, const FeedFile& b) { return a.part < b.part; });
  return files;
}

}  // namespace vorn::tool
