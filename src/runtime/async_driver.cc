#include "runtime/async_driver.h"

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <limits>

#include "runtime/blocking_pool.h"

namespace vorn {

struct AsyncDriver::Timer {
  explicit Timer(asio::io_context& ctx) : timer(ctx) {}
  asio::steady_timer timer;
};

namespace {

// Far enough to never end in practice, near enough for the timer's arithmetic.
constexpr std::uint64_t kMaxWaitMs = std::numeric_limits<std::int64_t>::max() / 1'000'000 / 2;

}  // namespace

AsyncDriver::AsyncDriver(std::shared_ptr<WorkerPool> runtime) : runtime_(std::move(runtime)) {
  runtime_->call_began();
}

AsyncDriver::~AsyncDriver() {
  // Nothing can resume the root any more (every scheduled resumption holds a reference to
  // this driver), so a root still here is suspended and can be destroyed.
  if (root_) root_.destroy();
  runtime_->call_ended();
}

AsyncDriver::Timer& AsyncDriver::timer() {
  if (!timer_) timer_ = std::make_unique<Timer>(runtime_->context());
  return *timer_;
}

void AsyncDriver::start(RootTask root) {
  std::coroutine_handle<> h;
  {
    MutexLock lock(mu_);
    h = root_ = root.release();
  }
  h.resume();
}

void AsyncDriver::finished() {
  MutexLock lock(mu_);
  root_ = nullptr;
}

void AsyncDriver::cancel() {
  std::optional<std::uint64_t> abandoned;
  {
    MutexLock lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    if (!suspended_) return;  // running: dropped at its next wait, unless it finishes first
    if (cancellation_holds_ > 0) {
      // Its wait goes on, and it is dropped at one after the hold. Its caller may let go of
      // it meanwhile (a queued request holds no reference): it holds itself until the wait
      // ends.
      held_self_ = shared_from_this();
      return;
    }
    switch (wait_) {
      case Wait::kLock:
        // A request already granted cannot be withdrawn: its resumption is on the way and
        // drops the call when it sees the cancellation.
        if (!lock_mutex_->withdraw(*lock_waiter_)) return;
        break;
      case Wait::kSleep:
        timer_->timer.cancel();
        break;
      case Wait::kAttempt:
        if (timer_) timer_->timer.cancel();
        abandoned = ticket_;
        break;
      case Wait::kNone:
        return;
    }
    end_wait(ticket_);
    drop_root_later();
  }
  if (abandoned) abandon_attempt(*abandoned);
}

bool AsyncDriver::cancelled() const {
  MutexLock lock(mu_);
  return cancelled_;
}

std::uint64_t AsyncDriver::begin_wait(std::coroutine_handle<> h, Wait kind) {
  if (dropping()) {
    drop_root_later();
    return 0;
  }
  if (cancelled_) held_self_ = shared_from_this();  // cancelled under a hold (see cancel)
  suspended_ = h;
  wait_ = kind;
  return ++ticket_;
}

std::coroutine_handle<> AsyncDriver::end_wait(std::uint64_t ticket) {
  if (ticket != ticket_ || !suspended_) return nullptr;
  std::coroutine_handle<> h = suspended_;
  suspended_ = nullptr;
  wait_ = Wait::kNone;
  attempt_out_ = nullptr;
  lock_waiter_ = nullptr;
  lock_mutex_ = nullptr;
  ++ticket_;  // a late completion of this wait finds another ticket and is ignored
  return h;
}

void AsyncDriver::drop_root_later() {
  std::coroutine_handle<> root = root_;
  root_ = nullptr;
  if (!root) return;
  // Destroyed on a runtime thread once the current wait has fully suspended.
  runtime_->post([self = shared_from_this(), root] { root.destroy(); });
}

void AsyncDriver::resume_later(std::coroutine_handle<> h) {
  runtime_->post([self = shared_from_this(), h] { h.resume(); });
}

void AsyncDriver::resume(std::coroutine_handle<> h, bool here) {
  if (here) {
    h.resume();
  } else {
    resume_later(h);
  }
}

Instant AsyncDriver::now() const {
  return SteadyClock::now();
}

bool AsyncDriver::sleep_inline(std::uint64_t ms) {
  return ms == 0;
}

void AsyncDriver::resume_after(std::uint64_t ms, std::coroutine_handle<> resume_later) {
  auto self = shared_from_this();
  MutexLock lock(mu_);
  const std::uint64_t ticket = begin_wait(resume_later, Wait::kSleep);
  if (!ticket) return;
  Timer& t = timer();
  t.timer.expires_after(Millis(std::min(ms, kMaxWaitMs)));
  t.timer.async_wait([self, ticket](const std::error_code& ec) {
    if (!ec) self->on_timer(ticket);
  });
}

bool AsyncDriver::attempt_inline(Effect&, const AttemptContext&, std::optional<AttemptResult>*) {
  return false;
}

void AsyncDriver::attempt_then_resume(Effect&, const AttemptContext& context,
                                      std::optional<AttemptResult>* out,
                                      std::coroutine_handle<> resume_later) {
  auto self = shared_from_this();
  // Once the wait has begun, a cancellation may drop the call's frame, and with it what
  // `context` points to: the attempt starts with copies the driver holds.
  AttemptContext started = context;
  if (context.step) {
    if (!step_) step_.emplace(*context.step);
    started.step = &*step_;
  }
  std::uint64_t ticket;
  {
    MutexLock lock(mu_);
    ticket = begin_wait(resume_later, Wait::kAttempt);
    if (!ticket) return;
    attempt_out_ = out;
    if (context.deadline) {
      Timer& t = timer();
      t.timer.expires_at(*context.deadline);
      t.timer.async_wait([self, ticket](const std::error_code& ec) {
        if (!ec) self->on_timer(ticket);
      });
    }
  }
  start_attempt(started, ticket);
}

void AsyncDriver::attempt_done(std::uint64_t ticket, AttemptResult result) {
  std::coroutine_handle<> h;
  std::shared_ptr<AsyncDriver> held;  // let go of after the resumption
  {
    MutexLock lock(mu_);
    if (ticket != ticket_ || wait_ != Wait::kAttempt) return;
    attempt_out_->emplace(std::move(result));
    if (timer_) timer_->timer.cancel();
    h = end_wait(ticket);
    if (h) held = std::move(held_self_);
  }
  if (h) resume(h, runs_in_place());
}

void AsyncDriver::on_timer(std::uint64_t ticket) {
  std::coroutine_handle<> h;
  bool attempt_timed_out;
  std::shared_ptr<AsyncDriver> held;  // let go of after the resumption
  {
    MutexLock lock(mu_);
    attempt_timed_out = wait_ == Wait::kAttempt;
    // An attempt whose deadline passed resumes with no result: the engine reads that as
    // a timeout.
    h = end_wait(ticket);
    if (h) held = std::move(held_self_);
  }
  if (!h) return;
  if (attempt_timed_out) abandon_attempt(ticket);
  // On the timer thread, which must never block: a call that does blocking work carries
  // on on the workers.
  resume(h, !off_loop_.load(std::memory_order_acquire));
}

void AsyncDriver::on_granted(std::uint64_t ticket, bool in_place) {
  std::coroutine_handle<> h;
  std::shared_ptr<AsyncDriver> held;  // let go of after the resumption
  {
    MutexLock lock(mu_);
    h = end_wait(ticket);
    if (h) held = std::move(held_self_);
    if (h && dropping()) {
      drop_root_later();
      return;
    }
  }
  if (h) resume(h, in_place);
}

void AsyncDriver::hold_cancellation() {
  MutexLock lock(mu_);
  ++cancellation_holds_;
}

void AsyncDriver::release_cancellation() {
  MutexLock lock(mu_);
  --cancellation_holds_;
}

bool AsyncDriver::lock_inline(FifoMutex&) {
  return false;
}

void AsyncDriver::lock_then_resume(LockAwaiter& waiter, std::coroutine_handle<> resume_later) {
  {
    MutexLock lock(mu_);
    waiter.ticket = begin_wait(resume_later, Wait::kLock);
    if (!waiter.ticket) return;  // stays suspended; the root is being dropped
    lock_waiter_ = &waiter;
    lock_mutex_ = &waiter.mutex();
  }
  // The request takes its place in the queue here, on the caller's thread, so calls are
  // admitted in the order they asked. Granted at once on the home thread, the call carries
  // on in place; otherwise on a pool thread.
  if (!waiter.mutex().lock_or_enqueue(waiter)) return;
  if (runs_in_place()) {
    waiter.own();
    on_granted(waiter.ticket, true);
    return;
  }
  waiter.granted();
}

void AsyncDriver::lock_granted(LockAwaiter& waiter) {
  // Read before the resumption is scheduled: the waiter lives in the frame it resumes.
  const std::uint64_t ticket = waiter.ticket;
  auto keep = shared_from_this();
  on_granted(ticket, false);
}

bool AsyncDriver::off_loop_inline(const void* lane) {
  off_loop_.store(true, std::memory_order_release);
  return BlockingPool::running_lane(lane);
}

void AsyncDriver::resume_off_loop(const void* lane, std::coroutine_handle<> resume_later) {
  runtime_->post_blocking(lane,
                          [self = shared_from_this(), resume_later] { resume_later.resume(); });
}

}  // namespace vorn
