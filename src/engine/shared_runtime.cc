#include "engine/shared_runtime.h"

#include "api/fork_guard.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace vorn {

namespace {

constexpr const char* kThreadName = "vorn-async";
// A burst smaller than this leaves too little behind to be worth a trim.
constexpr std::size_t kTrimAfterBurstOf = 1000;
constexpr auto kTrimDelay = std::chrono::seconds(1);

// The runtime of one process. A child of fork() has none of its parent's threads, and
// its inherited lock may have been held by one of them: it starts afresh with a state of
// its own and leaves the inherited one untouched.
struct ProcessRuntime {
  explicit ProcessRuntime(std::uint64_t e) : epoch(e) {}
  std::mutex mu;
  std::shared_ptr<SharedRuntime> runtime;  // guarded by mu
  bool shut_down = false;                  // guarded by mu
  const std::uint64_t epoch;
};

std::atomic<ProcessRuntime*> g_process{nullptr};

ProcessRuntime& process_runtime() {
  const std::uint64_t epoch = fork_epoch();
  ProcessRuntime* p = g_process.load(std::memory_order_acquire);
  while (!p || p->epoch != epoch) {
    auto* fresh = new ProcessRuntime(epoch);
    if (g_process.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;
  }
  return *p;
}

thread_local const SharedRuntime* t_worker_of = nullptr;

std::size_t worker_count() {
  const unsigned hw = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(hw, 2, 4);
}

// A repeating timer; it stops when the context stops (its wait is then never completed).
struct Repeater : std::enable_shared_from_this<Repeater> {
  Repeater(asio::io_context& ctx, std::chrono::milliseconds period, std::function<void()> fn)
      : timer(ctx), period(period), fn(std::move(fn)) {}
  void arm() {
    timer.expires_after(period);
    timer.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (ec) return;
      self->fn();
      self->arm();
    });
  }
  asio::steady_timer timer;
  const std::chrono::milliseconds period;
  const std::function<void()> fn;
};

}  // namespace

std::shared_ptr<SharedRuntime> SharedRuntime::acquire() {
  ProcessRuntime& p = process_runtime();
  std::lock_guard lock(p.mu);
  if (!p.runtime && !p.shut_down) p.runtime.reset(new SharedRuntime());
  return p.runtime;
}

std::shared_ptr<SharedRuntime> SharedRuntime::shutdown() {
  ProcessRuntime& p = process_runtime();
  std::shared_ptr<SharedRuntime> runtime;
  {
    std::lock_guard lock(p.mu);
    p.shut_down = true;
    runtime = std::move(p.runtime);
  }
  if (runtime) runtime->stop_and_join();
  return runtime;
}

SharedRuntime::SharedRuntime()
    : epoch_(fork_epoch()), context_(std::make_unique<asio::io_context>()) {
  auto guard = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
      context_->get_executor());
  work_ = guard;
  const std::size_t n = worker_count();
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), kThreadName);
      t_worker_of = this;
      context_->run();
    });
  }
}

SharedRuntime::~SharedRuntime() {
  if (epoch_ != fork_epoch()) {
    // Inherited: its threads are not in this process, and the context's locks may have
    // been held by them. Nothing of it is touched again.
    (void)context_.release();
    new std::vector<std::thread>(std::move(threads_));
    new std::shared_ptr<void>(std::move(work_));
    return;
  }
  stop_and_join();
}

void SharedRuntime::stop_and_join() {
  if (threads_.empty()) return;
  work_.reset();
  context_->stop();
  for (std::thread& t : threads_) {
    // The last owner may let go on one of the runtime's own threads, which cannot wait
    // for itself; it returns to the stopped context's run loop and ends there, so that
    // context must outlive this object.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
      (void)context_.release();
    } else {
      t.join();
    }
  }
  threads_.clear();
}

void SharedRuntime::post(std::function<void()> fn) {
  if (epoch_ != fork_epoch()) return;  // inherited: its threads and locks are the parent's
  asio::post(*context_, std::move(fn));
}

void SharedRuntime::run_every(std::chrono::milliseconds period, std::function<void()> fn) {
  std::make_shared<Repeater>(*context_, period, std::move(fn))->arm();
}

void SharedRuntime::call_began() {
  const std::size_t now = in_flight_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::size_t peak = burst_peak_.load(std::memory_order_relaxed);
  while (now > peak && !burst_peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void SharedRuntime::call_ended() {
  if (in_flight_.fetch_sub(1, std::memory_order_acq_rel) != 1 || epoch_ != fork_epoch()) return;
  if (burst_peak_.load(std::memory_order_relaxed) < kTrimAfterBurstOf) return;
  burst_peak_.store(0, std::memory_order_relaxed);
  // A moment later, if the runtime is still idle: by then the caller has usually let go
  // of the burst's results too.
  auto timer = std::make_shared<asio::steady_timer>(*context_, kTrimDelay);
  timer->async_wait([this, timer](const std::error_code& ec) {
    if (!ec && in_flight_.load(std::memory_order_relaxed) == 0) malloc_trim(0);
  });
}

bool SharedRuntime::on_worker_thread() const {
  return t_worker_of == this;
}

}  // namespace vorn
