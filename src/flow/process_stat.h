#ifndef VORN_FLOW_PROCESS_STAT_H_
#define VORN_FLOW_PROCESS_STAT_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn::flow {

// What /proc/{pid}/stat says of a process: its state letter ('R', 'S', 'Z' for a zombie,
// ...) and its start time in clock ticks after boot, which tells a process apart from a
// later one given the same pid.
struct ProcessStat {
  char state = '?';
  std::uint64_t start_ticks = 0;
};

// The stat line's fields, or absent when it is not in the kernel's shape. The command name
// (field 2, in parentheses) may hold spaces and parentheses itself: the fields are counted
// from the last ')'.
std::optional<ProcessStat> parse_process_stat(std::string_view line);

// /proc/{pid}/stat of `pid` (0: this process), absent when it cannot be read (no such
// process, no /proc) or is not in the kernel's shape.
std::optional<ProcessStat> read_process_stat(pid_t pid);

}  // namespace vorn::flow

#endif  // VORN_FLOW_PROCESS_STAT_H_
