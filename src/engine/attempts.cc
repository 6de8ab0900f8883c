/*
 * Runs a call's attempts against its retry policy. run_attempts loops up to retry.attempts times.
 * On each pass, begin_attempt counts the attempt, emits its start event and sets a deadline;
 * judge_attempt then turns the delivered result into a final value, a final error, or a wait
 * before the next try. Counters on the call record are bumped under state_mu_. Each judgement is
 * logged as a vorn.attempt debug span when that level is enabled.
 */
#include <string>

#include "api/log.h"
#include "api/policy/jitter.h"
#include "api/saturating.h"
#include "engine/attempt_error.h"
#include "engine/call.h"
#include "events/event_sink.h"

namespace vorn {

namespace {

void log_attempt_span(std::uint32_t n, const AttemptResult& r, std::optional<std::uint64_t> wait) {
  if (!log::enabled(log::Target::kEngine, log::Level::kDebug)) return;
  const bool failed = !r.ok;
  log::write(
      log::Target::kEngine, log::Level::kDebug, "vorn.attempt",
      {{"attempt", std::to_string(n)},
       {"result", failed ? "error" : "ok"},
       {"class", failed ? std::string(error_class_text(r.error.error_class)) : ""},
       {"http_status", failed && r.error.http_status ? std::to_string(*r.error.http_status) : ""},
       {"wait_ms", wait ? std::to_string(*wait) : ""}});
}

// A deadline bounds attempts only for calls that may be repeated.
std::optional<std::uint64_t> attempt_timeout(const Request& request, const ResolvedPolicy& policy) {
  // A request that is not idempotent gets no deadline.
  return request.idempotent ? policy.timeout : std::nullopt;
}

}  // namespace

// Only the loop waits; each attempt's bookkeeping is done in plain functions, so that the
// frame a pending call keeps holds little more than the attempt's awaiter.
Task<Result<Json, OutcomeError>> Engine::run_attempts(Call& call, const RetryPolicy& retry) {
  // judge_attempt always ends the call when n reaches retry.attempts, so the loop leaves only by
  // co_return.
  for (std::uint64_t i = 1; i <= retry.attempts; ++i) {
    const auto n = static_cast<std::uint32_t>(i);
    const AttemptContext context = begin_attempt(call, n);
    AttemptVerdict verdict =
        judge_attempt(call, retry, n, co_await call.rt.run_attempt(call.effect, context));
    if (verdict.end) co_return std::move(*verdict.end);
    co_await call.rt.sleep(verdict.wait);
  }
  throw InternalFault{
      "internal error: entered unreachable code: loop always returns by the final attempt"};
}

AttemptContext Engine::begin_attempt(Call& call, std::uint32_t n) {
  ++call.outcome.attempts;
  {
    MutexLock lock(state_mu_);
    ++call.record->metrics.attempts;
  }
  if (sink_) {
    sink_->emit(elapsed_ms(call.rt.now()),
                events::AttemptStart{call.outcome.trace_id, call.request.target, n});
  }
  AttemptContext context{n, std::nullopt, call.step};
  if (const std::optional<std::uint64_t> timeout = attempt_timeout(call.request, *call.policy)) {
    // A timeout past the end of the clock's range never ends the attempt.
    const Instant at = add_ms_saturating(call.rt.now(), *timeout);
    // Instant::max() marks a saturated sum, so that deadline is left unset.
    if (at != Instant::max()) context.deadline = at;
  }
  return context;
}

Engine::AttemptVerdict Engine::judge_attempt(Call& call, const RetryPolicy& retry, std::uint32_t n,
                                             std::optional<AttemptResult>&& delivered) {
  const Request& request = call.request;
  Outcome& outcome = call.outcome;
  const std::uint32_t max = retry.attempts;
  const bool timed_out = !delivered;
  // An absent result means the attempt's deadline passed. For example, a 5000 ms policy timeout
  // yields "no response within 5000ms".
  AttemptResult result =
      timed_out ? AttemptResult::failure(
                      ErrorClass::kTimeout,
                      "no response within " +
                          std::to_string(*attempt_timeout(call.request, *call.policy)) + "ms")
                : std::move(*delivered);
  if (result.ok) {
    log_attempt_span(n, result, std::nullopt);
    return {std::move(result.payload), 0};
  }

  const AttemptError& failure = result.error;
  if (sink_) {
    sink_->emit(elapsed_ms(call.rt.now()),
                events::AttemptError{outcome.trace_id, request.target, n, failure.error_class,
                                     failure.http_status});
  }

  // The checks run in order: a class that is not retryable ends the call at once, the last attempt
  // ends it as exhausted, and a request that is not idempotent is not retried. Only when none of
  // these applies is a wait scheduled.
  std::optional<ErrorCode> code;
  if (!retry.is_retryable(failure.error_class, failure.http_status)) {
    code = ErrorCode::kNotRetryable;
  } else if (n == max) {
    code = ErrorCode::kAttemptsExhausted;
  } else if (!request.idempotent) {
    code = ErrorCode::kNotIdempotent;
  }
  // A timeout becomes kAttemptTimedOut only when the call would end anyway, as not retryable or
  // exhausted.
  if (timed_out && (code == ErrorCode::kNotRetryable || code == ErrorCode::kAttemptsExhausted)) {
    code = ErrorCode::kAttemptTimedOut;
  }
  if (code) {
    log_attempt_span(n, result, std::nullopt);
    return {terminal_attempt_error(*code, std::move(result.error), request.op, n, max, call.trace),
            0};
  }

  auto [wait, jitter] = retry.schedule.wait_and_jitter(n);
  // Jitter applies only to a non-zero wait. For example, a scheduled wait of 200 ms passes through
  // apply_jitter, and a retry_after_ms of 1000 then raises the wait to 1000 ms.
  if (jitter && wait != 0) wait = apply_jitter(wait);
  // The server's hint is honoured even when the policy would wait less.
  if (failure.retry_after_ms && *failure.retry_after_ms > wait) wait = *failure.retry_after_ms;
  log_attempt_span(n, result, wait);
  outcome.waits_ms.push_back(wait);
  {
    MutexLock lock(state_mu_);
    ++call.record->metrics.retries;
  }
  if (sink_) {
    sink_->emit(elapsed_ms(call.rt.now()),
                events::Backoff{outcome.trace_id, request.target, n, wait});
  }
  return {std::nullopt, wait};
}

}  // namespace vorn
