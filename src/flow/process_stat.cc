/*
 * Reads a process's /proc stat line and keeps only its state letter and start time.
 * read_process_stat loads the whole file and hands it to parse_process_stat, which skips the pid
 * and command name and then walks the space-separated fields that follow.
 */
#include "flow/process_stat.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace vorn::flow {

std::optional<ProcessStat> parse_process_stat(std::string_view line) {
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  // Everything up to the last ')' is dropped, so a name such as "a) b" cannot shift the field
  // count.
  std::string_view rest = line.substr(name_end + 1);
  // After the name: field 3 (state) is the first, field 22 (starttime) the twentieth.
  constexpr int kStartField = 20;
  ProcessStat stat;
  // The loop stops at starttime, so fields after it are never looked at. For "7 (x) S 1 ...",
  // field 1 reads "S".
  for (int field = 1; field <= kStartField; ++field) {
    const std::size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    // The last field may have no space after it: find then gives npos, and min makes it end at the
    // text's end.
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view value = rest.substr(0, end);
    if (field == 1) {
      if (value.size() != 1) return std::nullopt;
      stat.state = value[0];
    } else if (field == kStartField) {
      const char* last = value.data() + value.size();
      auto [at, ec] = std::from_chars(value.data(), last, stat.start_ticks);
      // Rejects an empty field, a non-digit start, a value too large for 64 bits, and trailing
      // characters such as "12x".
      if (ec != std::errc() || at != last || value.empty()) return std::nullopt;
    }
    rest.remove_prefix(end);
  }
  return stat;
}

std::optional<ProcessStat> read_process_stat(pid_t pid) {
  // A pid of 0 reads /proc/self, which names the calling process without needing its pid.
  const std::string path = pid == 0 ? "/proc/self/stat" : "/proc/" + std::to_string(pid) + "/stat";
  std::ifstream in(path);
  if (!in) return std::nullopt;
  const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_process_stat(line);
}

}  // namespace vorn::flow
