#include "engine/engine.h"

#include <cassert>
#include <new>

#include "api/log.h"
#include "api/policy/layer_reader.h"
#include "api/policy/policy_reader.h"
#include "api/saturating.h"
#include "engine/call.h"
#include "events/event_sink.h"
#include "journal/journal.h"
#include "journal/open_journal.h"

namespace vorn {

Engine::Engine(Instant start, std::unique_ptr<events::EventSink> sink)
    : start_(start), sink_(std::move(sink)) {}

Engine::~Engine() = default;

void Engine::ForkLocks::lock_for_fork() {
  engine.policy_mu_.lock();
  engine.raw_mu_.lock();
  engine.journal_mu_.lock();
  engine.state_mu_.lock();
}

void Engine::ForkLocks::unlock_in_parent() {
  engine.state_mu_.unlock();
  engine.journal_mu_.unlock();
  engine.raw_mu_.unlock();
  engine.policy_mu_.unlock();
}

void Engine::ForkLocks::reset_in_child() {
  new (&engine.state_mu_) Mutex();
  new (&engine.journal_mu_) SharedMutex();
  new (&engine.raw_mu_) SharedMutex();
  new (&engine.policy_mu_) SharedMutex();
}

std::uint64_t Engine::elapsed_ms(Instant now) const {
  return whole_ms_between(start_, now);
}

Status<VornError> Engine::configure(const Json& document) {
  auto policy = read_policy(document);
  if (!policy.ok()) return std::move(policy).error();
  if (policy->journal) {
    if (auto applied = apply_journal_location(*policy->journal); !applied.ok()) return applied;
  }
  for (const std::string& warning : policy->inert_breaker_warnings()) {
    VORN_LOG(kEngine, kWarn, warning);
  }
  {
    WriterLock lock(policy_mu_);
    policy_ = std::move(policy).value();
  }
  {
    WriterLock lock(raw_mu_);
    raw_policy_ = document;
  }
  return {};
}

std::optional<Json> Engine::layer(std::string_view target, std::string_view key) const {
  ReaderLock lock(raw_mu_);
  return layer_lookup(raw_policy_, target, key);
}

std::string Engine::resolve_target(std::optional<std::string_view> method, std::string_view host,
                                   std::optional<std::string_view> scheme,
                                   std::optional<std::uint16_t> port,
                                   std::optional<std::string_view> path) const {
  ReaderLock lock(policy_mu_);
  return policy_.resolve_target(method, host, scheme, port, path);
}

std::vector<std::pair<std::string, std::string>> Engine::known_llm_hosts() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [host, provider] : Policy::known_llm_hosts()) {
    out.emplace_back(std::string(host), std::string(provider));
  }
  return out;
}

NondeterminismResponse Engine::nondeterminism_response() const {
  ReaderLock lock(policy_mu_);
  return policy_.nondeterminism_response();
}

Status<VornError> Engine::apply_journal_location(const JournalLocation& location) {
  journal::JournalBackend backend = journal::JournalBackend::select(location.text);
  {
    ReaderLock lock(journal_mu_);
    if (journal_slot_.selected && journal_slot_.selected->same_as(backend)) return {};
  }
  auto opened = journal::open(backend);
  if (!opened.ok()) return std::move(opened).error();
  if (backend.kind() == journal::JournalBackend::Kind::kSqlite) {
    VORN_LOG(kEngine, kDebug, "journal selected by policy", {"path", backend.path().string()});
  }
  std::shared_ptr<journal::Journal> previous = std::move(opened).value();
  {
    WriterLock lock(journal_mu_);
    journal_slot_.journal.swap(previous);
    journal_slot_.selected = std::move(backend);
  }
  // Released outside the lock: closing a PostgreSQL journal waits for its workers.
  previous.reset();
  return {};
}

void Engine::attach_journal(std::shared_ptr<journal::Journal> journal) {
  {
    WriterLock lock(journal_mu_);
    journal_slot_.journal.swap(journal);
    journal_slot_.selected.reset();
  }
  // `journal` now holds the previous one, released here outside the lock.
}

std::shared_ptr<journal::Journal> Engine::journal() const {
  ReaderLock lock(journal_mu_);
  return journal_slot_.journal;
}

Json Engine::report(Instant now) const {
  Json targets = Json::object();
  {
    MutexLock lock(state_mu_);
    for (const auto& [target, m] : state_.metrics) {
      auto b = state_.breakers.find(target);
      const std::uint64_t opens = b == state_.breakers.end() ? 0 : b->second.opens;
      // Members of a JSON object are kept in ascending key order, which is the report's
      // published order.
      targets[target] =
          Json{{"attempts", m.attempts},
               {"breaker_opens", opens},
               {"breaker_state", breaker_state_text(state_.breaker_state(target, now))},
               {"cache_hits", m.cache_hits},
               {"calls", m.calls},
               {"failures", m.failures},
               {"retries", m.retries},
               {"successes", m.successes},
               {"throttled", m.throttled}};
    }
  }
  return Json{{"v", 1}, {"clock_ms", elapsed_ms(now)}, {"targets", std::move(targets)}};
}

}  // namespace vorn
