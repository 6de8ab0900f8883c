#include "flow/heartbeat.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "api/fork_guard.h"
#include "api/log.h"
#include "api/per_process.h"

namespace vorn::flow {

LeaseHeartbeatMonitor::LeaseHeartbeatMonitor(std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)), last_renewed_(clock_->now()) {}

void LeaseHeartbeatMonitor::mark_renewed() {
  const Instant now = clock_->now();
  MutexLock lock(mu_);
  last_renewed_ = now;
}

std::uint64_t LeaseHeartbeatMonitor::ms_since_renewal() const {
  const Instant now = clock_->now();
  Instant last;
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

namespace {

void warn_not_renewed(const journal::FlowId& flow_id) {
  VORN_LOG(kFlow, kWarn, "lease heartbeat: lease lost to another holder", {"flow", flow_id});
}

void warn_renewal_failed(const journal::FlowId& flow_id, const journal::Error& error) {
  VORN_LOG(kFlow, kWarn, "lease heartbeat renewal failed", {"flow", flow_id},
           {"error", error.text()});
}

}  // namespace

bool renew_lease(journal::Journal& journal, const journal::FlowId& flow_id,
                 const journal::ProcessId& holder, std::uint64_t lease_ms,
                 LeaseHeartbeatMonitor& monitor) {
  auto renewed = journal.renew_leases(holder, lease_ms, {flow_id});
  if (!renewed.ok()) {
    warn_renewal_failed(flow_id, renewed.error());
    return false;
  }
  if (renewed->empty()) {
    warn_not_renewed(flow_id);
    return false;
  }
  monitor.mark_renewed();
  return true;
}

// The flows of one journal, holder and lease, renewed together by one task of the
// journal's scheduler: each run renews every member's lease in one statement (a few, for
// very many members) and marks the monitors of those renewed.
//
// Removing a member waits for a run in progress on another thread, so that no renewal of
// it runs once it is gone (a run removing a member from its own thread, through a logging
// handler, is not waited for). Owned by the members' handles; its task goes with it.
class RenewalGroup {
 public:
  RenewalGroup(std::shared_ptr<journal::Journal> journal, journal::ProcessId holder,
               std::uint64_t lease_ms, std::shared_ptr<HeartbeatScheduler> scheduler)
      : journal_(std::move(journal)),
        holder_(std::move(holder)),
        lease_ms_(lease_ms),
        scheduler_(std::move(scheduler)) {}

  ~RenewalGroup() {
    if (task_ != 0) scheduler_->cancel(task_);
  }

  RenewalGroup(const RenewalGroup&) = delete;
  RenewalGroup& operator=(const RenewalGroup&) = delete;

  // Schedules the group's runs, every heartbeat_interval_ms(lease) from now; false when the
  // scheduler's thread cannot be started. `self` is the group, held weakly by its task.
  bool start(const std::weak_ptr<RenewalGroup>& self) {
    const auto interval = std::chrono::milliseconds(heartbeat_interval_ms(lease_ms_));
    task_ = scheduler_->schedule(interval, [self] {
      // The group may go while its run is in progress: the run keeps it until it ends.
      if (std::shared_ptr<RenewalGroup> group = self.lock()) group->renew();
    });
    return task_ != 0;
  }

  std::uint64_t add(journal::FlowId flow_id, std::shared_ptr<LeaseHeartbeatMonitor> monitor) {
    MutexLock lock(mu_);
    const std::uint64_t id = next_member_++;
    members_.emplace(id, Member{std::move(flow_id), std::move(monitor)});
    return id;
  }

  void remove(std::uint64_t member) {
    Member gone;  // its monitor is let go outside the lock
    MutexLock lock(mu_);
    auto it = members_.find(member);
    if (it == members_.end()) return;
    gone = std::move(it->second);
    members_.erase(it);
    if (running_on_ == std::this_thread::get_id()) return;
    lock.wait(cv_, [&] {
      mu_.assert_held();
      return running_on_ == std::thread::id();
    });
  }

  std::size_t size() const {
    MutexLock lock(mu_);
    return members_.size();
  }

  // One run: renews every member's lease.
  void renew() {
    std::vector<Member> members;
    {
      MutexLock lock(mu_);
      running_on_ = std::this_thread::get_id();
      members.reserve(members_.size());
      for (const auto& [id, member] : members_) members.push_back(member);
    }
    renew_all(members);
    {
      MutexLock lock(mu_);
      running_on_ = std::thread::id();
    }
    cv_.notify_all();
  }

 private:
  struct Member {
    journal::FlowId flow_id;
    std::shared_ptr<LeaseHeartbeatMonitor> monitor;
  };

  // At most this many flows per statement, so that one statement stays small.
  static constexpr std::size_t kFlowsPerStatement = 500;

  void renew_all(const std::vector<Member>& members) {
    for (std::size_t begin = 0; begin < members.size(); begin += kFlowsPerStatement) {
      const std::size_t end = std::min(members.size(), begin + kFlowsPerStatement);
      std::vector<journal::FlowId> flow_ids;
      flow_ids.reserve(end - begin);
      for (std::size_t i = begin; i < end; ++i) flow_ids.push_back(members[i].flow_id);
      auto renewed = journal_->renew_leases(holder_, lease_ms_, flow_ids);
      if (!renewed.ok()) {
        for (std::size_t i = begin; i < end; ++i) {
          warn_renewal_failed(members[i].flow_id, renewed.error());
        }
        continue;
      }
      const std::set<journal::FlowId> held(renewed->begin(), renewed->end());
      for (std::size_t i = begin; i < end; ++i) {
        if (held.contains(members[i].flow_id)) {
          members[i].monitor->mark_renewed();
        } else {
          warn_not_renewed(members[i].flow_id);
        }
      }
    }
  }

  const std::shared_ptr<journal::Journal> journal_;
  const journal::ProcessId holder_;
  const std::uint64_t lease_ms_;
  const std::shared_ptr<HeartbeatScheduler> scheduler_;
  HeartbeatScheduler::Id task_ = 0;  // set once, by start
  mutable Mutex mu_;                 // a leaf (core/lock_order.h), never held while a run renews
  std::condition_variable cv_;       // signalled when a run ends
  std::map<std::uint64_t, Member> members_ GUARDED_BY(mu_);
  std::uint64_t next_member_ GUARDED_BY(mu_) = 1;
  std::thread::id running_on_ GUARDED_BY(mu_);  // the thread of the run in progress, if any
};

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

// The renewal groups of this process, by journal, holder and lease. Held weakly: the
// handles of the group's flows own it.
class RenewalGroups {
 public:
  // The group of `journal`, `holder` and `lease_ms`, made (and started) when it has none;
  // null when its scheduler's thread cannot be started.
  std::shared_ptr<RenewalGroup> get_or_make(const std::shared_ptr<journal::Journal>& journal,
                                            const journal::ProcessId& holder,
                                            std::uint64_t lease_ms) {
    MutexLock lock(mu_);
    Key key{journal, holder, lease_ms};
    auto it = groups_.find(key);
    if (it != groups_.end()) {
      if (auto group = it->second.lock()) return group;
    }
    std::erase_if(groups_, [](const auto& entry) {
      return entry.first.journal.expired() || entry.second.expired();
    });
    // Made before a fork, a group is the parent's: a child's last handle leaves it (and its
    // scheduler's lock) alone.
    const std::uint64_t epoch = fork_epoch();
    std::shared_ptr<RenewalGroup> group(
        new RenewalGroup(journal, holder, lease_ms, heartbeat_scheduler(journal)),
        [epoch](RenewalGroup* made) {
          if (fork_epoch() == epoch) delete made;
        });
    if (!group->start(group)) return nullptr;
    groups_[std::move(key)] = group;
    return group;
  }

  // The flows in the groups of `journal`.
  std::size_t members(const std::shared_ptr<journal::Journal>& journal) const {
    std::vector<std::shared_ptr<RenewalGroup>> groups;
    {
      MutexLock lock(mu_);
      for (const auto& [key, weak] : groups_) {
        if (key.journal.owner_before(journal) || journal.owner_before(key.journal)) continue;
        if (auto group = weak.lock()) groups.push_back(std::move(group));
      }
    }
    std::size_t n = 0;
    for (const auto& group : groups) n += group->size();
    return n;
  }

 private:
  struct Key {
    std::weak_ptr<journal::Journal> journal;  // by identity, as the schedulers are
    journal::ProcessId holder;
    std::uint64_t lease_ms;
  };
  struct KeyLess {
    bool operator()(const Key& a, const Key& b) const {
      if (a.journal.owner_before(b.journal)) return true;
      if (b.journal.owner_before(a.journal)) return false;
      return std::tie(a.holder, a.lease_ms) < std::tie(b.holder, b.lease_ms);
    }
  };

  mutable Mutex mu_;  // core/lock_order.h
  std::map<Key, std::weak_ptr<RenewalGroup>, KeyLess> groups_ GUARDED_BY(mu_);
};

RenewalGroups& renewal_groups() {
  static auto* groups = new PerProcess<RenewalGroups>();  // as the schedulers, above
  return groups->get_or_make([] { return std::make_unique<RenewalGroups>(); });
}

}  // namespace

std::shared_ptr<HeartbeatScheduler> heartbeat_scheduler(
    const std::shared_ptr<journal::Journal>& journal) {
  return heartbeat_schedulers().get_or_make(journal);
}

std::size_t scheduled_heartbeats(const std::shared_ptr<journal::Journal>& journal) {
  return renewal_groups().members(journal);
}

HeartbeatHandle::HeartbeatHandle(std::shared_ptr<RenewalGroup> group, std::uint64_t member)
    : group_(std::move(group)), member_(member), fork_epoch_(fork_epoch()) {}

HeartbeatHandle::~HeartbeatHandle() {
  if (fork_epoch_ != fork_epoch()) return;
  group_->remove(member_);
  // The group's last owner destroys it here, cancelling its task; the scheduler's last
  // owner joins its thread.
}

std::unique_ptr<HeartbeatHandle> spawn_heartbeat(std::shared_ptr<journal::Journal> journal,
                                                 journal::FlowId flow_id, journal::ProcessId holder,
                                                 std::uint64_t lease_ms,
                                                 std::shared_ptr<LeaseHeartbeatMonitor> monitor) {
  std::shared_ptr<RenewalGroup> group = renewal_groups().get_or_make(journal, holder, lease_ms);
  if (!group) {
    VORN_LOG(kFlow, kWarn, "lease heartbeat thread could not be started", {"flow", flow_id});
    return nullptr;
  }
  const std::uint64_t member = group->add(std::move(flow_id), std::move(monitor));
  return std::unique_ptr<HeartbeatHandle>(new HeartbeatHandle(std::move(group), member));
}

}  // namespace vorn::flow
