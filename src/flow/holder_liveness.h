#ifndef VORN_FLOW_HOLDER_LIVENESS_H_
#define VORN_FLOW_HOLDER_LIVENESS_H_

#include <string_view>

namespace vorn::flow {

// Whether the lease holder `holder` (flow/process_holder.h) is a process that has ended:
// true only when it names this host and this process's lineage (same boot, same PID
// namespace), and its pid either no longer exists, is a zombie, or now belongs to a
// process that started at another time (a reused pid). A process that may still run is
// never judged ended: one whose pid answers and whose start cannot be read, one of another
// lineage (another PID namespace, another machine of the same host name, an earlier
// boot), one of another host, a holder text of an earlier shape ("pid-{pid}", or a random
// tag), and any other text. Nor is anything judged by a process whose own holder has no
// lineage (no /proc).
bool holder_has_ended(std::string_view holder);

}  // namespace vorn::flow

#endif  // VORN_FLOW_HOLDER_LIVENESS_H_
