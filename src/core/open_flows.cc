#include "core/open_flows.h"

#include <memory>
#include <unordered_map>
#include <utility>

#include "api/fork_guard.h"
#include "api/mutex.h"
#include "api/per_process.h"

namespace vorn::core {

namespace {

struct Registry {
  struct Entry {
    const void* active_owner = nullptr;  // the handle whose active flow it is
    std::uint32_t active_flows = 0;      // that handle's claims (a replaced one lingers)
    bool flow_object = false;
    // Held by the Flow that has the flow open; the Flows waiting for it queue on it.
    std::shared_ptr<FifoMutex> gate;
    std::uint32_t gate_users = 0;  // the Flow's claim and the waiters

    bool unused() const { return !flow_object && active_flows == 0 && gate_users == 0; }
  };
  Mutex mu;
  std::unordered_map<journal::FlowId, Entry> open GUARDED_BY(mu);

  // The entry's gate, counted as one more use.
  std::shared_ptr<FifoMutex> use_gate(Entry& e) REQUIRES(mu) {
    if (!e.gate) e.gate = std::make_shared<FifoMutex>();
    ++e.gate_users;
    return e.gate;
  }
  // One use of the flow's gate less; the entry goes once nothing uses it.
  void drop_gate_use(const journal::FlowId& flow_id, bool flow_object) REQUIRES(mu) {
    auto it = open.find(flow_id);
    if (it == open.end()) return;
    Entry& e = it->second;
    if (e.gate_users > 0) --e.gate_users;
    if (flow_object) e.flow_object = false;
    if (e.unused()) open.erase(it);
  }
};

// Never destroyed: claims may be released while the process exits.
PerProcess<Registry>& registry() {
  static auto* r = new PerProcess<Registry>();
  return *r;
}

Registry& this_process() {
  return registry().get_or_make([] { return std::make_unique<Registry>(); });
}

// A waiter's use of a flow's gate, given back unless a claim takes it over (a wait that
// ends by an exception, or by a frame destroyed while it waits).
class GateUse {
 public:
  GateUse(Registry& r, journal::FlowId flow_id) : r_(r), flow_id_(std::move(flow_id)) {}
  GateUse(const GateUse&) = delete;
  GateUse& operator=(const GateUse&) = delete;
  ~GateUse() {
    if (!kept_) return;
    MutexLock lock(r_.mu);
    r_.drop_gate_use(flow_id_, false);
  }
  void hand_over() { kept_ = false; }

 private:
  Registry& r_;
  const journal::FlowId flow_id_;
  bool kept_ = true;
};

}  // namespace

VornError already_open_error(const journal::FlowId& flow_id) {
  return vorn_error(ErrorCode::kFlowLeased,
                    "flow " + flow_id + " is already open in this process (VORN-E030)");
}

Result<OpenFlowClaim, VornError> OpenFlowClaim::take(const journal::FlowId& flow_id, Kind kind,
                                                     const void* owner)
    NO_THREAD_SAFETY_ANALYSIS {  // the gate stays locked by the claim
  Registry& r = this_process();
  MutexLock lock(r.mu);
  auto it = r.open.find(flow_id);
  if (it != r.open.end()) {
    const Registry::Entry& e = it->second;
    if (e.flow_object || e.gate_users > 0 || kind == Kind::kFlowObject) {
      return already_open_error(flow_id);
    }
    if (e.active_flows > 0 && e.active_owner != owner) return already_open_error(flow_id);
  }
  Registry::Entry& e = r.open[flow_id];
  if (kind == Kind::kFlowObject) {
    std::shared_ptr<FifoMutex> gate = r.use_gate(e);
    gate->lock();  // free: nobody uses it
    e.flow_object = true;
    return OpenFlowClaim(flow_id, kind, fork_epoch(), std::move(gate));
  }
  e.active_owner = owner;
  ++e.active_flows;
  return OpenFlowClaim(flow_id, kind, fork_epoch());
}

Task<Result<OpenFlowClaim, VornError>> OpenFlowClaim::take_on(Runtime& rt,
                                                              journal::FlowId flow_id) {
  Registry& r = this_process();
  std::shared_ptr<FifoMutex> gate;
  {
    MutexLock lock(r.mu);
    Registry::Entry& e = r.open[flow_id];
    if (e.active_flows > 0) co_return already_open_error(flow_id);
    gate = r.use_gate(e);
  }
  GateUse use(r, flow_id);
  FifoMutexGuard held = co_await rt.lock(*gate);
  {
    MutexLock lock(r.mu);
    // While a Flow waited or held the gate, no active flow could be claimed.
    r.open[flow_id].flow_object = true;
  }
  held.release();
  use.hand_over();
  co_return OpenFlowClaim(std::move(flow_id), Kind::kFlowObject, fork_epoch(), std::move(gate));
}

OpenFlowClaim::OpenFlowClaim(journal::FlowId flow_id, Kind kind, std::uint64_t epoch,
                             std::shared_ptr<FifoMutex> gate)
    : flow_id_(std::move(flow_id)),
      kind_(kind),
      epoch_(epoch),
      held_(true),
      gate_(std::move(gate)) {}

OpenFlowClaim::OpenFlowClaim(OpenFlowClaim&& other) noexcept
    : flow_id_(std::move(other.flow_id_)),
      kind_(other.kind_),
      epoch_(other.epoch_),
      held_(std::exchange(other.held_, false)),
      gate_(std::move(other.gate_)) {}

OpenFlowClaim& OpenFlowClaim::operator=(OpenFlowClaim&& other) noexcept {
  if (this != &other) {
    release();
    flow_id_ = std::move(other.flow_id_);
    kind_ = other.kind_;
    epoch_ = other.epoch_;
    held_ = std::exchange(other.held_, false);
    gate_ = std::move(other.gate_);
  }
  return *this;
}

OpenFlowClaim::~OpenFlowClaim() {
  release();
}

void OpenFlowClaim::release() NO_THREAD_SAFETY_ANALYSIS {  // the gate this claim locked
  // A claim inherited through fork() belongs to the parent's registry: left as it is.
  if (!held_ || epoch_ != fork_epoch()) return;
  held_ = false;
  Registry& r = this_process();
  std::shared_ptr<FifoMutex> gate = std::move(gate_);
  {
    MutexLock lock(r.mu);
    if (kind_ == Kind::kFlowObject) {
      r.drop_gate_use(flow_id_, true);
    } else if (auto it = r.open.find(flow_id_); it != r.open.end()) {
      Registry::Entry& e = it->second;
      if (e.active_flows > 0) --e.active_flows;
      if (e.unused()) r.open.erase(it);
    }
  }
  // Hands the flow to the opener that has waited longest, if any.
  if (gate) gate->unlock();
}

}  // namespace vorn::core
