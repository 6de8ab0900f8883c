#ifndef VORN_FLOW_HEARTBEAT_H_
#define VORN_FLOW_HEARTBEAT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "api/mutex.h"
#include "flow/heartbeat_scheduler.h"
#include "journal/journal.h"
#include "journal/types.h"
#include "runtime/clock.h"

namespace vorn::flow {

// The time of the last successful lease renewal of one flow, shared by the flow's handle
// (which reads it before every live step) and its heartbeat (which renews it).
//
// Nothing run under mu_ can throw or fail, so the lock is never left broken by an
// interrupted holder and there is no poisoned state to report.
class LeaseHeartbeatMonitor {
 public:
  // Counts the present instant of `clock` (its monotonic reading, injectable so that lease
  // lapses can be tested without waiting) as the last renewal.
  explicit LeaseHeartbeatMonitor(std::shared_ptr<const Clock> clock = system_clock());

  LeaseHeartbeatMonitor(const LeaseHeartbeatMonitor&) = delete;
  LeaseHeartbeatMonitor& operator=(const LeaseHeartbeatMonitor&) = delete;

  // Records a successful renewal at the present instant.
  void mark_renewed();

  // Whole milliseconds since the last renewal (or since construction); 0 if the clock
  // reads earlier than that.
  std::uint64_t ms_since_renewal() const;

 private:
  const std::shared_ptr<const Clock> clock_;
  mutable Mutex mu_;  // a leaf (core/lock_order.h)
  Instant last_renewed_ GUARDED_BY(mu_);
};

// The name of the threads that renew the leases of a process's open flows, one per
// journal. Linux keeps at most 15 bytes of a thread name, so the kernel shows the first 15:
// "vorn-lease-hear".
inline constexpr std::string_view kHeartbeatThreadName = "vorn-lease-heartbeat";

// Renewal interval for a lease: half the lease, at least 1 ms. Capped at one day so the
// wait stays within the clock's range; renewing earlier than needed is harmless.
std::uint64_t heartbeat_interval_ms(std::uint64_t lease_ms);

// One renewal of one flow's lease, as the heartbeat makes it for many flows at once:
// renew_leases(holder, lease_ms, {flow_id}). On success marks the monitor renewed; a lease
// that no longer names `holder` (taken over by another holder, or cleared) or a journal
// failure is logged as a warning and otherwise ignored (the next live step sees it).
// Returns whether the lease was renewed. A renewal never takes a flow: only entry does.
bool renew_lease(journal::Journal& journal, const journal::FlowId& flow_id,
                 const journal::ProcessId& holder, std::uint64_t lease_ms,
                 LeaseHeartbeatMonitor& monitor);

// The heartbeat scheduler of `journal` in this process, made when it has none (its thread
// starts with the first renewal scheduled). Shared by the handles of the journal's open
// flows (spawn_heartbeat) and by whoever else keeps it: an owner of the journal keeps it
// between flows, so that flows opened and closed one after another do not start and join
// a thread each.
std::shared_ptr<HeartbeatScheduler> heartbeat_scheduler(
    const std::shared_ptr<journal::Journal>& journal);

// The flows of `journal` whose leases this process is renewing (0 when none).
std::size_t scheduled_heartbeats(const std::shared_ptr<journal::Journal>& journal);

// The flows of one journal, holder and lease whose leases are renewed together, in one
// statement per interval (heartbeat.cc).
class RenewalGroup;

// The renewals of one flow's lease. Destruction stops them at once: the flow leaves its
// group, and a renewal of the group in progress on another thread is waited for, so none
// runs once the handle is gone. Destroyed by code a renewal itself runs (a logging
// handler that closes the flow on a "lease lost" warning), it makes that renewal the
// last. A handle inherited through fork() does nothing: its renewals were the parent's.
//
// The open flows of one journal are renewed on its scheduler (heartbeat_scheduler: one
// thread, named kHeartbeatThreadName), owned by their handles and whoever else keeps it:
// its thread is joined when the last of them lets go. Flows with the same holder and
// lease are renewed together, in one statement per interval (Journal::renew_leases), so a
// thousand open flows cost the journal one statement, not a thousand. A renewal that blocks
// on its journal (a lock held by another connection, a frozen server) therefore delays
// only the renewals of that journal's flows; other journals' renewals go on, on their own
// threads.
class HeartbeatHandle {
 public:
  ~HeartbeatHandle();
  HeartbeatHandle(const HeartbeatHandle&) = delete;
  HeartbeatHandle& operator=(const HeartbeatHandle&) = delete;

 private:
  friend std::unique_ptr<HeartbeatHandle> spawn_heartbeat(std::shared_ptr<journal::Journal>,
                                                          journal::FlowId, journal::ProcessId,
                                                          std::uint64_t,
                                                          std::shared_ptr<LeaseHeartbeatMonitor>);

  HeartbeatHandle(std::shared_ptr<RenewalGroup> group, std::uint64_t member);

  std::shared_ptr<RenewalGroup> group_;
  const std::uint64_t member_;
  const std::uint64_t fork_epoch_;
};

// Renews the flow's lease every heartbeat_interval_ms(lease_ms) on the heartbeat scheduler
// of `journal`, together with the other flows of the journal under the same holder and
// lease, until the returned handle is destroyed. It keeps renewing whatever the outcome
// (a lease that lapsed untaken is renewed again; one taken over stays lost) and never ends
// the flow. The first renewal comes at most one interval after the call. Returns null when
// the scheduler's thread cannot be started; the flow then runs without renewals and its
// lease lapses after one lease duration.
std::unique_ptr<HeartbeatHandle> spawn_heartbeat(std::shared_ptr<journal::Journal> journal,
                                                 journal::FlowId flow_id, journal::ProcessId holder,
                                                 std::uint64_t lease_ms,
                                                 std::shared_ptr<LeaseHeartbeatMonitor> monitor);

}  // namespace vorn::flow

#endif  // VORN_FLOW_HEARTBEAT_H_
