#include <memory>
#include <string>

#include "api/log.h"
#include "api/saturating.h"
#include "engine/call.h"
#include "events/event_sink.h"

namespace vorn {

namespace {

// The "vorn.call" span: when its level is enabled it is written as one record carrying the
// call's fields once the call has finished.
void log_call_span(const Request& request, const Outcome& outcome) {
  if (!log::enabled(log::Target::kEngine, log::Level::kInfo)) return;
  log::write(
      log::Target::kEngine, log::Level::kInfo, "vorn.call",
      {{"target", request.target},
       {"op", request.op},
       {"trace_id", outcome.trace_id},
       {"result", outcome.ok ? "ok" : "error"},
       {"error_code", outcome.error ? std::string(error_code_text(outcome.error->code)) : ""},
       {"attempts", std::to_string(outcome.attempts)},
       {"from_cache", outcome.from_cache ? "true" : "false"},
       {"throttled", outcome.throttled ? "true" : "false"},
       {"breaker", std::string(breaker_state_text(outcome.breaker))}});
}

// Without a retry block a call gets exactly one attempt; the default conditions still
// decide how its failure is reported.
const RetryPolicy& retry_policy(const ResolvedPolicy& policy) {
  static const RetryPolicy kSingleAttempt = [] {
    RetryPolicy single;
    single.attempts = 1;
    return single;
  }();
  return policy.retry ? *policy.retry : kSingleAttempt;
}

const CacheKey* memory_key(const CachePlan* plan) {
  return plan && plan->kind == CachePlan::Kind::kMemory ? &plan->memory_key : nullptr;
}

}  // namespace

struct Engine::CountUnsettled {
  Engine& engine;
  Call& call;
  ~CountUnsettled() {
    // `settled` is only written by this call's own code, which has finished running.
    if (call.settled) return;
    MutexLock lock(engine.state_mu_);
    ++call.record->metrics.failures;
  }
};

bool Engine::asks_one_attempt(const Call& call) {
  const ResolvedPolicy& policy = *call.policy;
  return call.request.v == 1 && !policy.cache && !policy.rate && !policy.retry && !policy.poll;
}

Task<void> Engine::execute(Runtime& rt, const Request& request, Effect& effect, Outcome& outcome,
                           const StepIdentity* step) {
  Call call{rt, request, effect, outcome, step, std::nullopt, {}, nullptr, nullptr};
  begin_call(call);
  if (asks_one_attempt(call)) return run_one_attempt(std::move(call));
  return run_chain(std::move(call));
}

void Engine::execute_here(CurrentThreadRuntime& rt, const Request& request, Effect& effect,
                          Outcome& outcome) {
  Call call{rt, request, effect, outcome, nullptr, std::nullopt, {}, nullptr, nullptr};
  begin_call(call);
  if (!asks_one_attempt(call)) return rt.block_on(run_chain(std::move(call)));
  // The chain's layers for a call that asks for one attempt, which nothing but its caller
  // reads: admission, the attempt, the settling.
  CountUnsettled count_unsettled{*this, call};
  const BreakerTicket ticket = admit(call);
  if (ticket == BreakerTicket::kRejected) return end_call(call);
  effect.set_payload_read(false);
  std::optional<AttemptResult> delivered;
  rt.attempt_inline(effect, begin_attempt(call, 1), &delivered);  // always delivered here
  finish_one_attempt(call, ticket, std::move(delivered));
}

Runtime::AttemptAwaiter Engine::one_attempt(Call& call) {
  return call.rt.run_attempt(call.effect, begin_attempt(call, 1));
}

void Engine::finish_one_attempt(Call& call, BreakerTicket ticket,
                                std::optional<AttemptResult>&& delivered) {
  AttemptVerdict verdict = judge_attempt(call, retry_policy(*call.policy), 1, std::move(delivered));
  settle(call, ticket, nullptr, std::move(*verdict.end));  // one attempt always ends it
  end_call(call);
}

// The layers of execute_here for a call that waits: one frame, which keeps little more than
// the Call and the attempt's awaiter across the wait (the work before and after it is done
// in plain functions), in place of the chain's and its attempts' frames.
Task<void> Engine::run_one_attempt(Call call) {
  CountUnsettled count_unsettled{*this, call};
  const BreakerTicket ticket = admit(call);
  if (ticket == BreakerTicket::kRejected) co_return end_call(call);
  call.effect.set_payload_read(call.step != nullptr);
  finish_one_attempt(call, ticket, co_await one_attempt(call));
}

// The chain is one coroutine, whose frame every pending call carries: what it keeps across
// a wait is the Call and a few words, and the rest of its work is done in plain functions.
Task<void> Engine::run_chain(Call call) {
  Runtime& rt = call.rt;
  const Request& request = call.request;
  CountUnsettled count_unsettled{*this, call};
  if (request.v != 1) {
    refuse_version(call);
    co_return end_call(call);
  }

  // Only a call whose target caches has a plan, kept off the frame of every other call.
  std::unique_ptr<CachePlan> plan = cache_plan(call);
  if (plan && plan->kind == CachePlan::Kind::kPersistent) {
    co_await rt.off_loop(plan->store->lane());  // the persistent cache lives in the journal
    if (serve_planned(call, *plan)) co_return end_call(call);
  } else if (plan && serve_planned(call, *plan)) {
    co_return end_call(call);
  }

  if (call.policy->rate) {
    if (const std::uint64_t wait = plan_throttle(call, *call.policy->rate)) co_await rt.sleep(wait);
  }

  const BreakerTicket ticket = admit(call);
  if (ticket == BreakerTicket::kRejected) co_return end_call(call);

  const RetryPolicy& retry = retry_policy(*call.policy);
  const bool polled = call.policy->poll && poll_applies(request);
  call.effect.set_payload_read(plan || polled || call.step);
  // One await for both, so that the frame keeps room for one task and its result: a
  // co_await inside a conditional expression is miscompiled by GCC 12 (a temporary is
  // destroyed twice), and two awaits take room for two.
  Task<Result<Json, OutcomeError>> attempts =
      polled ? run_poll_loop(call, retry, *call.policy->poll) : run_attempts(call, retry);
  settle(call, ticket, memory_key(plan.get()), co_await attempts);

  if (plan && plan->kind == CachePlan::Kind::kPersistent && call.outcome.ok &&
      call.outcome.payload) {
    co_await rt.off_loop(plan->store->lane());
    write_persistent(call, *plan);
  }
  co_return end_call(call);
}

void Engine::begin_call(Call& call) {
  std::uint64_t number;
  {
    // The one lookup of the call: its target's record, with the policy resolved in it.
    MutexLock lock(state_mu_);
    call.record = &state_.targets.find_or_add(call.request.target);
    ++call.record->metrics.calls;
    number = ++state_.call_counter;
    call.generation = state_.policy;
    call.policy = &state_.resolve(*call.record);
  }
  call.outcome.trace_id = trace_id_for(number);
  if (sink_) {
    std::uint64_t seq =
        sink_->emit(elapsed_ms(call.rt.now()),
                    events::CallStart{call.outcome.trace_id, call.request.target, call.request.op});
    call.trace = TraceRef{&sink_->run(), seq};
  }
}

void Engine::refuse_version(Call& call) {
  call.outcome.error =
      OutcomeError{ErrorCode::kUnsupportedVersion, ErrorClass::kOther, std::nullopt,
                   "unsupported envelope version " + std::to_string(call.request.v), std::nullopt};
  MutexLock lock(state_mu_);
  ++call.record->metrics.failures;
  call.settled = true;
}

std::unique_ptr<CachePlan> Engine::cache_plan(Call& call) {
  const ResolvedPolicy& policy = *call.policy;
  if (!policy.cache) return nullptr;
  // The store is only looked up for calls that could use the persistent cache.
  std::shared_ptr<CacheStore> store;
  if (policy.cache->scope == CacheScope::kPersistent) {
    MutexLock lock(state_mu_);
    store = cache_store_;
  }
  CachePlan plan = plan_cache(policy, call.request, std::move(store));
  if (plan.kind == CachePlan::Kind::kNone) return nullptr;
  return std::make_unique<CachePlan>(std::move(plan));
}

bool Engine::serve_planned(Call& call, const CachePlan& plan) {
  const bool persistent = plan.kind == CachePlan::Kind::kPersistent;
  const bool hit =
      persistent ? serve_from_persistent(call, plan) : serve_from_cache(call, plan.memory_key);
  emit_cache(call, persistent, hit);
  return hit;
}

void Engine::end_call(Call& call) {
  log_call_span(call.request, call.outcome);
  if (sink_) {
    const Outcome& outcome = call.outcome;
    sink_->emit(elapsed_ms(call.rt.now()),
                events::CallEnd{outcome.trace_id, call.request.target, outcome.ok ? "ok" : "error",
                                outcome.error ? std::optional(outcome.error->code) : std::nullopt,
                                outcome.attempts});
  }
}

std::uint64_t Engine::plan_throttle(Call& call, const Rate& rate) {
  const std::uint64_t now = elapsed_ms(call.rt.now());
  std::uint64_t wait;
  {
    MutexLock lock(state_mu_);
    wait = call.record->bucket.plan_admit(now, rate.count, rate.period_ms);
    if (wait > 0) ++call.record->metrics.throttled;
  }
  if (wait > 0) {
    call.outcome.throttled = true;
    call.outcome.throttle_wait_ms = wait;
    if (sink_) {
      sink_->emit(now, events::Throttle{call.outcome.trace_id, call.request.target, wait});
    }
  }
  return wait;
}

BreakerTicket Engine::admit(Call& call) {
  if (!call.policy->breaker) return BreakerTicket::kAdmit;
  const Instant now = call.rt.now();
  BreakerTicket ticket;
  {
    MutexLock lock(state_mu_);
    ticket = breaker_admit(call.record->breaker, now);
    if (ticket == BreakerTicket::kRejected) {
      ++call.record->metrics.failures;
      call.settled = true;
    }
  }
  if (ticket == BreakerTicket::kRejected) {
    std::string message =
        "breaker OPEN for " + call.request.target + ": failed fast, call not attempted";
    append_trace_ref(message, call.trace);
    call.outcome.error = OutcomeError{ErrorCode::kBreakerOpen, ErrorClass::kOther, std::nullopt,
                                      std::move(message), std::nullopt};
    call.outcome.breaker = BreakerState::kOpen;
    if (sink_) {
      sink_->emit(elapsed_ms(now),
                  events::BreakerReject{call.outcome.trace_id, call.request.target});
    }
  } else if (ticket == BreakerTicket::kProbe) {
    VORN_LOG(kEngine, kDebug, "breaker transition", {"target", call.request.target},
             {"transition", "half_open"});
    if (sink_) {
      sink_->emit(elapsed_ms(now),
                  events::BreakerHalfOpen{call.outcome.trace_id, call.request.target});
    }
  }
  return ticket;
}

void Engine::settle(Call& call, BreakerTicket ticket, const CacheKey* memory_key,
                    Result<Json, OutcomeError> result) {
  const Instant now = call.rt.now();
  Outcome& outcome = call.outcome;
  BreakerTransition transition = BreakerTransition::kNone;
  const BreakerPolicy* breaker_policy = call.policy->breaker ? &*call.policy->breaker : nullptr;
  Breaker& breaker = call.record->breaker;
  {
    MutexLock lock(state_mu_);
    call.settled = true;
    if (result.ok()) {
      ++call.record->metrics.successes;
      if (breaker_policy) transition = breaker_on_success(breaker, *breaker_policy, now);
      if (memory_key && call.policy->cache && call.policy->cache->ttl) {
        state_.store_cache(*memory_key, result.value(), now, *call.policy->cache->ttl);
      }
      outcome.ok = true;
      outcome.payload = std::move(result).value();
    } else {
      ++call.record->metrics.failures;
      if (breaker_policy) transition = breaker_on_failure(breaker, *breaker_policy, ticket, now);
      outcome.error = std::move(result).error();
    }
    outcome.breaker = breaker_is_open(breaker, now) ? BreakerState::kOpen : BreakerState::kClosed;
  }
  if (transition == BreakerTransition::kNone) return;
  const bool opened = transition == BreakerTransition::kOpened;
  VORN_LOG(kEngine, kDebug, "breaker transition", {"target", call.request.target},
           {"transition", opened ? "opened" : "closed"});
  if (!sink_) return;
  if (opened) {
    sink_->emit(elapsed_ms(now), events::BreakerOpen{outcome.trace_id, call.request.target,
                                                     breaker_policy->cooldown});
  } else {
    sink_->emit(elapsed_ms(now), events::BreakerClose{outcome.trace_id, call.request.target});
  }
}

}  // namespace vorn
