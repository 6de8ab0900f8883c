#ifndef VORN_FLOW_PROCESS_HOLDER_H_
#define VORN_FLOW_PROCESS_HOLDER_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::flow {

// The lease holder text of this process: "pid-{pid}@{host}:{tag}", made when the process
// first asks (and again in a child of fork()).
//
// A process id alone does not tell processes apart: containers sharing a journal often
// run their worker as PID 1, a host name is shared by the containers of one pod, and pids
// are reused. The tag is "{lineage}-{start}": the lineage, eight hex digits of a hash of
// the boot id and of the PID namespace, names the pid space the pid belongs to, and the
// start is the process's start time in clock ticks after boot, which tells it apart from
// a later process given the same pid. Together they make the text unique to this process
// and let another process of the same lineage tell whether the holder still runs
// (flow/holder_liveness.h). Where /proc cannot be read the tag is eight random hex digits
// instead: unique all the same, but never judged ended.
const std::string& process_holder();

// The parts of a holder text in the current shape, "pid-{pid}@{host}:{lineage}-{start}";
// absent for any other text (the earlier "pid-{pid}" and "pid-{pid}@{host}:{random}"
// included).
struct HolderParts {
  pid_t pid = 0;
  std::string_view host;
  std::string_view lineage;  // eight lowercase hex digits
  std::uint64_t start_ticks = 0;
};
std::optional<HolderParts> parse_holder(std::string_view holder);

// The holder text for these parts.
std::string holder_text(pid_t pid, std::string_view host, std::string_view tag);

// FNV-1a (32 bits) of the boot id and the PID namespace's identity as eight lowercase hex
// digits; absent when either cannot be read.
std::optional<std::string> lineage_of(std::string_view boot_id, std::string_view pid_namespace);

}  // namespace vorn::flow

#endif  // VORN_FLOW_PROCESS_HOLDER_H_
