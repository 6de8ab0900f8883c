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
  };
  Mutex mu;
  std::unordered_map<journal::FlowId, Entry> open GUARDED_BY(mu);
};

// Never destroyed: claims may be released while the process exits.
PerProcess<Registry>& registry() {
  static auto* r = new PerProcess<Registry>();
  return *r;
}

Registry& this_process() {
  return registry().get_or_make([] { return std::make_unique<Registry>(); });
}

}  // namespace

VornError already_open_error(const journal::FlowId& flow_id) {
  return vorn_error(ErrorCode::kFlowLeased,
                    "flow " + flow_id + " is already open in this process (VORN-E030)");
}

Result<OpenFlowClaim, VornError> OpenFlowClaim::take(const journal::FlowId& flow_id, Kind kind,
                                                     const void* owner) {
  Registry& r = this_process();
  MutexLock lock(r.mu);
  auto it = r.open.find(flow_id);
  if (it != r.open.end()) {
    const Registry::Entry& e = it->second;
    if (e.flow_object || kind == Kind::kFlowObject) return already_open_error(flow_id);
    if (e.active_flows > 0 && e.active_owner != owner) return already_open_error(flow_id);
  }
  Registry::Entry& e = r.open[flow_id];
  if (kind == Kind::kFlowObject) {
    e.flow_object = true;
  } else {
    e.active_owner = owner;
    ++e.active_flows;
  }
  return OpenFlowClaim(flow_id, kind, fork_epoch());
}

OpenFlowClaim::OpenFlowClaim(journal::FlowId flow_id, Kind kind, std::uint64_t epoch)
    : flow_id_(std::move(flow_id)), kind_(kind), epoch_(epoch), held_(true) {}

OpenFlowClaim::OpenFlowClaim(OpenFlowClaim&& other) noexcept
    : flow_id_(std::move(other.flow_id_)),
      kind_(other.kind_),
      epoch_(other.epoch_),
      held_(std::exchange(other.held_, false)) {}

OpenFlowClaim& OpenFlowClaim::operator=(OpenFlowClaim&& other) noexcept {
  if (this != &other) {
    release();
    flow_id_ = std::move(other.flow_id_);
    kind_ = other.kind_;
    epoch_ = other.epoch_;
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

OpenFlowClaim::~OpenFlowClaim() {
  release();
}

void OpenFlowClaim::release() {
  // A claim inherited through fork() belongs to the parent's registry: left as it is.
  if (!held_ || epoch_ != fork_epoch()) return;
  held_ = false;
  Registry& r = this_process();
  MutexLock lock(r.mu);
  auto it = r.open.find(flow_id_);
  if (it == r.open.end()) return;
  Registry::Entry& e = it->second;
  if (kind_ == Kind::kFlowObject) {
    e.flow_object = false;
  } else if (e.active_flows > 0) {
    --e.active_flows;
  }
  if (!e.flow_object && e.active_flows == 0) r.open.erase(it);
}

}  // namespace vorn::core
