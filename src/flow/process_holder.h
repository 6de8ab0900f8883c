#ifndef VORN_FLOW_PROCESS_HOLDER_H_
#define VORN_FLOW_PROCESS_HOLDER_H_

#include <string>

namespace vorn::flow {

// The lease holder text of this process: "pid-{pid}@{host}:{tag}", where {tag} is eight
// hex digits drawn at random when the process first asks (and again in a child of fork()).
// A process id alone does not tell processes apart: containers sharing a journal often
// run their worker as PID 1, and a host name is shared by the containers of one pod. The
// tag makes the text unique to this process, while it keeps recognising its own leases.
const std::string& process_holder();

}  // namespace vorn::flow

#endif  // VORN_FLOW_PROCESS_HOLDER_H_
