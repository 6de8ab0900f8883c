#include "runtime/worker_pool.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <string>
#include <system_error>

#include "api/mutex.h"
#include "runtime/blocking_pool.h"

namespace vorn {

namespace {

constexpr const char* kThreadName = "vorn-async";
constexpr const char* kTimerThreadName = "vorn-timers";
// A burst smaller than this leaves too little behind to be worth a trim.
constexpr std::size_t kTrimAfterBurstOf = 1000;
constexpr auto kTrimDelay = std::chrono::seconds(1);
// Threads for journal work, and how many of them one journal may hold: as many as a
// journal can use at once, so that the writes of concurrent asynchronous flows reach a
// journal together and it can commit them together (a PostgreSQL journal batches the
// writes that find its connections busy; fewer threads would keep them apart).
constexpr std::size_t kBlockingThreads = 32;
constexpr std::size_t kBlockingPerJournal = 16;

// Which pool acquire() hands out in this process.
struct PoolSlot {
  Mutex mu;
  std::shared_ptr<WorkerPool> pool GUARDED_BY(mu);
  bool shut_down GUARDED_BY(mu) = false;
};

// Never destroyed: pools may be released during the process's exit.
PerProcess<PoolSlot>& pool_slot() {
  static auto* slot = new PerProcess<PoolSlot>();
  return *slot;
}

thread_local const WorkerPool* t_worker_of = nullptr;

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

// asio reports a failed system call in an error category of its own; the pool's callers
// tell what ran out by the standard one (the same errno values).
[[noreturn]] void rethrow_in_system_category(const std::system_error& e) {
  const std::error_category& category = e.code().category();
  if (category == std::system_category() || category == std::generic_category()) throw;
  // asio's text is "{what failed}: {message}"; the standard error appends the message.
  std::string what = e.what();
  const std::string message = ": " + e.code().message();
  if (what.ends_with(message)) what.resize(what.size() - message.size());
  throw std::system_error(e.code().value(), std::system_category(), what);
}

// Makes `ctx`'s reactor (an epoll instance, its wake-up eventfd and a timerfd), which asio
// otherwise makes with the context's first timer.
void start_reactor(asio::io_context& ctx) {
  asio::steady_timer first(ctx);
}

}  // namespace

struct WorkerPool::Threads {
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

  explicit Threads(const WorkerPool* owner)
      : context(std::make_unique<asio::io_context>()),
        timers(std::make_unique<asio::io_context>(1)),
        work(std::make_shared<WorkGuard>(context->get_executor())),
        timer_work(std::make_shared<WorkGuard>(timers->get_executor())),
        blocking(std::make_unique<BlockingPool>(kBlockingThreads, kBlockingPerJournal)) {
    // Every descriptor the pool needs is taken here, before any thread starts, so that
    // running out of them fails the start and not a call's first sleep or deadline.
    start_reactor(*context);
    start_reactor(*timers);
    const std::size_t n = worker_count();
    threads.reserve(n + 1);
    try {
      // A journal thread first, so that journal work always finds a thread later on.
      blocking->start_first_thread();
      for (std::size_t i = 0; i < n; ++i) {
        threads.emplace_back([this, owner] {
          pthread_setname_np(pthread_self(), kThreadName);
          t_worker_of = owner;
          context->run();
        });
      }
      threads.emplace_back([this] {
        pthread_setname_np(pthread_self(), kTimerThreadName);
        timers->run();
      });
    } catch (...) {
      // Out of threads part-way: the ones started are stopped and joined.
      stop_and_join();
      throw;
    }
  }
  ~Threads() {
    stop_and_join();
    // Stopped on one of its own threads, the blocking pool is left to that thread.
    if (blocking_kept_by_its_thread) (void)blocking.release();
  }

  void stop_and_join() {
    if (!blocking->stop_and_join()) blocking_kept_by_its_thread = true;
    if (threads.empty()) return;
    work.reset();
    timer_work.reset();
    context->stop();
    timers->stop();
    for (std::thread& t : threads) {
      // The last owner may let go on one of the pool's own threads, which cannot wait for
      // itself; it returns to its stopped context's run loop and ends there, so that
      // context must outlive this object.
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
        (void)context.release();
        (void)timers.release();
      } else {
        t.join();
      }
    }
    threads.clear();
  }

  std::unique_ptr<asio::io_context> context;
  std::unique_ptr<asio::io_context> timers;
  std::shared_ptr<void> work;        // keeps the workers waiting while idle
  std::shared_ptr<void> timer_work;  // and the timer thread
  std::vector<std::thread> threads;  // the workers, then the timer thread
  std::unique_ptr<BlockingPool> blocking;
  std::atomic<bool> blocking_kept_by_its_thread{false};
};

std::shared_ptr<WorkerPool> WorkerPool::acquire() {
  PoolSlot& p = pool_slot().get_or_make([] { return std::make_unique<PoolSlot>(); });
  MutexLock lock(p.mu);
  if (!p.pool && !p.shut_down) {
    try {
      p.pool.reset(new WorkerPool());
    } catch (const std::system_error& e) {
      // Nothing of the pool is left: the next acquire() starts it anew.
      rethrow_in_system_category(e);
    }
  }
  return p.pool;
}

std::shared_ptr<WorkerPool> WorkerPool::shutdown() {
  PoolSlot& p = pool_slot().get_or_make([] { return std::make_unique<PoolSlot>(); });
  std::shared_ptr<WorkerPool> pool;
  {
    MutexLock lock(p.mu);
    p.shut_down = true;
    pool = std::move(p.pool);
  }
  if (pool) {
    if (Threads* t = pool->threads_.get()) t->stop_and_join();
  }
  return pool;
}

WorkerPool::WorkerPool()
    : threads_(std::make_unique<Threads>(this)),
      context_(threads_.get()->context.get()),
      timers_(threads_.get()->timers.get()) {}

WorkerPool::~WorkerPool() = default;

asio::io_context& WorkerPool::context() {
  return *timers_;
}

std::size_t WorkerPool::thread_count() const {
  const Threads* t = threads_.get();
  return t ? t->threads.size() : 0;
}

void WorkerPool::post(std::function<void()> fn) {
  if (!threads_.get()) return;  // inherited: its threads and locks are the parent's
  asio::post(*context_, std::move(fn));
}

void WorkerPool::post_blocking(const void* lane, std::function<void()> fn) {
  Threads* t = threads_.get();
  if (!t) return;  // inherited: its threads and locks are the parent's
  t->blocking->post(lane, std::move(fn));
}

void WorkerPool::run_every(std::chrono::milliseconds period, std::function<void()> fn) {
  if (!threads_.get()) return;
  // On the workers: a periodic task may block (the loop sweep takes the interpreter lock).
  std::make_shared<Repeater>(*context_, period, std::move(fn))->arm();
}

void WorkerPool::call_began() {
  const std::size_t now = in_flight_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::size_t peak = burst_peak_.load(std::memory_order_relaxed);
  while (now > peak && !burst_peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void WorkerPool::call_ended() {
  if (in_flight_.fetch_sub(1, std::memory_order_acq_rel) != 1 || !threads_.get()) return;
  if (burst_peak_.load(std::memory_order_relaxed) < kTrimAfterBurstOf) return;
  burst_peak_.store(0, std::memory_order_relaxed);
  // A moment later, if the pool is still idle: by then the caller has usually let go of
  // the burst's results too.
  auto timer = std::make_shared<asio::steady_timer>(*timers_, kTrimDelay);
  timer->async_wait([this, timer](const std::error_code& ec) {
    if (!ec && in_flight_.load(std::memory_order_relaxed) == 0) malloc_trim(0);
  });
}

bool WorkerPool::on_worker_thread() const {
  return t_worker_of == this;
}

}  // namespace vorn
