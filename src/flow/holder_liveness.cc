#include "flow/holder_liveness.h"

#include <signal.h>

#include <cerrno>

#include "flow/process_holder.h"
#include "flow/process_stat.h"

namespace vorn::flow {

namespace {

bool no_such_process(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

bool holder_has_ended(std::string_view holder) {
  const auto theirs = parse_holder(holder);
  if (!theirs) return false;
  const auto ours = parse_holder(process_holder());
  if (!ours || theirs->host != ours->host || theirs->lineage != ours->lineage) return false;
  // EPERM: a process of another user has the pid, alive; which one its start tells.
  if (no_such_process(theirs->pid)) return true;
  const auto stat = read_process_stat(theirs->pid);
  if (!stat) return no_such_process(theirs->pid);             // it may have ended since
  if (stat->state == 'Z' || stat->state == 'X') return true;  // ended, not yet reaped
  return stat->start_ticks != theirs->start_ticks;
}

}  // namespace vorn::flow
