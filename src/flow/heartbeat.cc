#include "flow/heartbeat.h"

#include <algorithm>
#include <map>
#include <memory>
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

namespace {

// The heartbeat schedulers of this process, one per journal. Held weakly: the handles of a
// journal's open flows own its scheduler, with whoever else keeps it.
class HeartbeatSchedulers {
 public:
  // The scheduler of `journal`, made when it has none.
  std::shared_ptr<HeartbeatScheduler> get_or_make(
      const std::shared_ptr<journal::Journal>& journal) {
    MutexLock lock(mu_);
    if (auto scheduler = find_locked(journal)) return scheduler;
    std::erase_if(by_journal_, [](const auto& entry) {
      return entry.first.expired() || entry.second.expired();
    });
    // Made before a fork, a scheduler is the parent's: a child's last handle leaves its
    // thread and lock alone.
    const std::uint64_t epoch = fork_epoch();
    std::shared_ptr<HeartbeatScheduler> scheduler(
        new HeartbeatScheduler(std::string(kHeartbeatThreadName)),
        [epoch](HeartbeatScheduler* made) {
          if (fork_epoch() == epoch) delete made;
        });
    by_journal_[journal] = scheduler;
    return scheduler;
  }

  // The scheduler of `journal`, or null when it has none.
  std::shared_ptr<HeartbeatScheduler> find(const std::shared_ptr<journal::Journal>& journal) const {
    MutexLock lock(mu_);
    return find_locked(journal);
  }

 private:
  std::shared_ptr<HeartbeatScheduler> find_locked(
      const std::shared_ptr<journal::Journal>& journal) const REQUIRES(mu_) {
    auto it = by_journal_.find(journal);
    return it == by_journal_.end() ? nullptr : it->second.lock();
  }

  mutable Mutex mu_;  // a leaf (core/lock_order.h)
  // By the journal's identity, which an expired entry keeps until it is swept: a journal
  // made later at the same address is another key.
  std::map<std::weak_ptr<journal::Journal>, std::weak_ptr<HeartbeatScheduler>, std::owner_less<>>
      by_journal_ GUARDED_BY(mu_);
};

HeartbeatSchedulers& heartbeat_schedulers() {
  // Never destroyed: flows may be dropped while the process exits. A child of fork()
  // gets its own.
  static auto* schedulers = new PerProcess<HeartbeatSchedulers>();
  return schedulers->get_or_make([] { return std::make_unique<HeartbeatSchedulers>(); });
}

}  // namespace

std::shared_ptr<HeartbeatScheduler> heartbeat_scheduler(
    const std::shared_ptr<journal::Journal>& journal) {
  return heartbeat_schedulers().get_or_make(journal);
}

std::size_t scheduled_heartbeats(const std::shared_ptr<journal::Journal>& journal) {
  auto scheduler = heartbeat_schedulers().find(journal);
  return scheduler ? scheduler->scheduled() : 0;
}

HeartbeatHandle::HeartbeatHandle(std::shared_ptr<HeartbeatScheduler> scheduler,
                                 HeartbeatScheduler::Id id)
    : scheduler_(std::move(scheduler)), id_(id), fork_epoch_(fork_epoch()) {}

HeartbeatHandle::~HeartbeatHandle() {
  if (fork_epoch_ != fork_epoch()) return;
  scheduler_->cancel(id_);
  // The scheduler's last owner destroys it here, joining its thread.
}

std::unique_ptr<HeartbeatHandle> spawn_heartbeat(std::shared_ptr<journal::Journal> journal,
                                                 journal::FlowId flow_id, journal::ProcessId holder,
                                                 std::uint64_t lease_ms,
                                                 std::shared_ptr<LeaseHeartbeatMonitor> monitor) {
  std::shared_ptr<HeartbeatScheduler> scheduler = heartbeat_scheduler(journal);
  const auto interval = std::chrono::milliseconds(heartbeat_interval_ms(lease_ms));
  const HeartbeatScheduler::Id id = scheduler->schedule(
      interval, [journal = std::move(journal), flow_id, holder = std::move(holder), lease_ms,
                 monitor = std::move(monitor)] {
        renew_lease(*journal, flow_id, holder, lease_ms, *monitor);
      });
  if (id == 0) {
    VORN_LOG(kFlow, kWarn, "lease heartbeat thread could not be started", {"flow", flow_id});
    return nullptr;
  }
  return std::unique_ptr<HeartbeatHandle>(new HeartbeatHandle(std::move(scheduler), id));
}

}  // namespace vorn::flow
