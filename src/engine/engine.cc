#include "engine/engine.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <new>

#include "api/log.h"
#include "api/policy/policy_reader.h"
#include "api/saturating.h"
#include "engine/call.h"
#include "events/event_sink.h"

namespace vorn {

namespace {

// Numbers policy generations across every engine of the process, so that a number names one
// generation of one engine: a front end may keep what it worked out from a policy by it.
std::uint64_t next_generation_number() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

Engine::Engine(Instant start, std::unique_ptr<events::EventSink> sink)
    : start_(start), sink_(std::move(sink)) {
  auto empty = std::make_shared<const PolicyGeneration>(Policy{}, Json(), next_generation_number());
  MutexLock lock(state_mu_);
  state_.policy = std::move(empty);
}

Engine::~Engine() = default;

void Engine::ForkLocks::lock_for_fork() {
  engine.state_mu_.lock();
}

void Engine::ForkLocks::unlock_in_parent() {
  engine.state_mu_.unlock();
}

void Engine::ForkLocks::reset_in_child() {
  // The parent's order is left as it was (its memory is lost to the child): a thread may
  // have been changing it.
  new (&engine.report_order_) std::vector<std::uint32_t>();
  new (&engine.report_order_mu_) Mutex();
  new (&engine.state_mu_) Mutex();
}

std::uint64_t Engine::elapsed_ms(Instant now) const {
  return whole_ms_between(start_, now);
}

Status<VornError> Engine::configure(const Json& document) {
  auto policy = read_policy(document);
  if (!policy.ok()) return std::move(policy).error();
  set_policy(std::move(policy).value(), document);
  return {};
}

void Engine::set_policy(Policy policy, const Json& document) {
  for (const std::string& warning : policy.inert_breaker_warnings()) {
    VORN_LOG(kEngine, kWarn, warning);
  }
  auto generation = std::make_shared<const PolicyGeneration>(std::move(policy), document,
                                                             next_generation_number());
  {
    MutexLock lock(state_mu_);
    state_.policy.swap(generation);
  }
  // `generation` now holds the previous one, released here outside the lock.
}

std::shared_ptr<const PolicyGeneration> Engine::policy() const {
  MutexLock lock(state_mu_);
  return state_.policy;
}

std::vector<std::pair<std::string, std::string>> Engine::known_llm_hosts() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [host, provider] : Policy::known_llm_hosts()) {
    out.emplace_back(std::string(host), std::string(provider));
  }
  return out;
}

NondeterminismResponse Engine::nondeterminism_response() const {
  MutexLock lock(state_mu_);
  return state_.policy->policy().nondeterminism_response();
}

void Engine::set_cache_store(std::shared_ptr<CacheStore> store, std::uint64_t number) {
  {
    MutexLock lock(state_mu_);
    if (number < cache_store_number_) return;
    cache_store_number_ = number;
    cache_store_.swap(store);
  }
  // `store` now holds the previous one, released here outside the lock.
}

ReportSnapshot Engine::report_snapshot(Instant now) const {
  // Rows are copied a few hundred at a time, so that a call never waits long for the
  // state lock however many targets there are. Each row is one consistent reading of its
  // target; targets first seen after the copy began are left to the next report.
  constexpr std::size_t kRowsPerTurn = 512;
  std::size_t total;
  {
    MutexLock lock(state_mu_);
    total = state_.targets.size();
  }
  std::vector<TargetReport> rows;  // by record number
  rows.reserve(total);
  for (std::size_t begin = 0; begin < total; begin += kRowsPerTurn) {
    const std::size_t end = std::min(total, begin + kRowsPerTurn);
    MutexLock lock(state_mu_);
    for (std::size_t i = begin; i < end; ++i) {
      const TargetRecord& r = state_.targets.at(i);
      const bool open = r.breaker.open_until && *r.breaker.open_until > now;
      rows.push_back(TargetReport{&r.key, r.metrics, r.breaker.opens,
                                  open ? BreakerState::kOpen : BreakerState::kClosed});
    }
  }
  ReportSnapshot report;
  report.clock_ms = elapsed_ms(now);
  report.targets.reserve(total);
  MutexLock lock(report_order_mu_);
  std::vector<std::uint32_t>& order = report_order_;
  if (const std::size_t known = order.size(); known < total) {
    // Every record number in `order` is below `known`: the new ones are sorted and merged in.
    const auto by_key = [&](std::uint32_t a, std::uint32_t b) {
      return *rows[a].target < *rows[b].target;
    };
    for (std::size_t i = known; i < total; ++i) order.push_back(static_cast<std::uint32_t>(i));
    std::sort(order.begin() + static_cast<std::ptrdiff_t>(known), order.end(), by_key);
    std::inplace_merge(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(known),
                       order.end(), by_key);
  }
  // A report that began earlier may have ordered targets this one did not copy.
  for (std::uint32_t i : order) {
    if (i < total) report.targets.push_back(rows[i]);
  }
  return report;
}

Json Engine::report(Instant now) const {
  return report_snapshot(now).to_json();
}

}  // namespace vorn
