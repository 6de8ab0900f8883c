#include "flow/heartbeat.h"

#include <algorithm>
#include <string>
#include <utility>

#include "api/fork_guard.h"
#include "api/log.h"
#include "api/per_process.h"

namespace vorn::flow {

MonotonicInstant steady_now() {
  return std::chrono::steady_clock::now();
}

LeaseHeartbeatMonitor::LeaseHeartbeatMonitor(MonotonicNow now)
    : now_(std::move(now)), last_renewed_(now_()) {}

void LeaseHeartbeatMonitor::mark_renewed() {
  const MonotonicInstant now = now_();
  MutexLock lock(mu_);
  last_renewed_ = now;
}

std::uint64_t LeaseHeartbeatMonitor::ms_since_renewal() const {
  const MonotonicInstant now = now_();
  MonotonicInstant last;
  {
    MutexLock lock(mu_);
    last = last_renewed_;
  }
  if (now <= last) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count());
}

std::uint64_t heartbeat_interval_ms(std::uint64_t lease_ms) {
  constexpr std::uint64_t kMaxIntervalMs = 24ull * 60 * 60 * 1000;
  return std::clamp<std::uint64_t>(lease_ms / 2, 1, kMaxIntervalMs);
}

bool renew_lease(journal::Journal& journal, const journal::FlowId& flow_id,
                 const journal::ProcessId& holder, std::uint64_t lease_ms,
                 LeaseHeartbeatMonitor& monitor) {
  auto acquired = journal.acquire_lease(flow_id, holder, lease_ms);
  if (!acquired.ok()) {
    VORN_LOG(kFlow, kWarn, "lease heartbeat renewal failed", {"flow", flow_id},
             {"error", acquired.error().text()});
    return false;
  }
  if (!*acquired) {
    VORN_LOG(kFlow, kWarn, "lease heartbeat: lease lost to another holder", {"flow", flow_id});
    return false;
  }
  monitor.mark_renewed();
  return true;
}

HeartbeatScheduler& process_heartbeat_scheduler() {
  // Never destroyed: flows may be dropped while the process exits.
  static auto* scheduler = new PerProcess<HeartbeatScheduler>();
  return scheduler->get_or_make(
      [] { return std::make_unique<HeartbeatScheduler>(std::string(kHeartbeatThreadName)); });
}

HeartbeatHandle::HeartbeatHandle(HeartbeatScheduler& scheduler, HeartbeatScheduler::Id id)
    : scheduler_(scheduler), id_(id), fork_epoch_(fork_epoch()) {}

HeartbeatHandle::~HeartbeatHandle() {
  if (fork_epoch_ != fork_epoch()) return;
  scheduler_.cancel(id_);
}

std::unique_ptr<HeartbeatHandle> spawn_heartbeat(std::shared_ptr<journal::Journal> journal,
                                                 journal::FlowId flow_id, journal::ProcessId holder,
                                                 std::uint64_t lease_ms,
                                                 std::shared_ptr<LeaseHeartbeatMonitor> monitor) {
  HeartbeatScheduler& scheduler = process_heartbeat_scheduler();
  const auto interval = std::chrono::milliseconds(heartbeat_interval_ms(lease_ms));
  const HeartbeatScheduler::Id id = scheduler.schedule(
      interval, [journal = std::move(journal), flow_id, holder = std::move(holder), lease_ms,
                 monitor = std::move(monitor)] {
        renew_lease(*journal, flow_id, holder, lease_ms, *monitor);
      });
  if (id == 0) {
    VORN_LOG(kFlow, kWarn, "lease heartbeat thread could not be started", {"flow", flow_id});
    return nullptr;
  }
  return std::unique_ptr<HeartbeatHandle>(new HeartbeatHandle(scheduler, id));
}

}  // namespace vorn::flow
