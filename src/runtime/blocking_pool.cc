#include "runtime/blocking_pool.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace vorn {

namespace {

constexpr const char* kThreadName = "vorn-journal";

struct RunningJob {
  bool active = false;
  const void* lane = nullptr;
};
thread_local RunningJob t_running;

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::size_t per_lane)
    : max_threads_(max_threads), per_lane_(per_lane) {}

BlockingPool::~BlockingPool() {
  (void)stop_and_join();
}

void BlockingPool::post(const void* lane, std::function<void()> fn) {
  Job refused{};  // destroyed outside the lock
  std::exception_ptr error;
  std::vector<std::thread> ended;
  {
    MutexLock lock(mu_);
    if (stopped_) return;  // destroyed unrun, outside the lock
    ended = take_ended();
    queue_.push_back(Job{lane, std::move(fn)});
    if (live_ == 0) {
      error = start_thread();
      if (error) {
        // Out of threads with none at all: the job is not taken.
        refused = std::move(queue_.back());
        queue_.pop_back();
      }
    } else {
      start_thread_if_needed();
    }
  }
  for (std::thread& t : ended) t.join();
  if (error) std::rethrow_exception(error);
  cv_.notify_all();
}

std::exception_ptr BlockingPool::start_thread() {
  try {
    threads_.emplace_back([this] { run_thread(); });
  } catch (...) {
    return std::current_exception();  // the threads there are run the job in turn
  }
  ++live_;
  ++idle_;  // so that the next post does not start another for the same job
  return nullptr;
}

void BlockingPool::start_thread_if_needed() {
  if (queue_.size() > idle_ && live_ < max_threads_) {
    (void)start_thread();
    return;
  }
  if (idle_ > 0) return;  // an idle thread takes a starved lane's job first
  for (const Job& job : queue_) {
    if (running_.contains(job.lane) || rescued_.contains(job.lane)) continue;
    if (!start_thread()) rescued_.insert(job.lane);
    return;
  }
}

std::vector<std::thread> BlockingPool::take_ended() {
  std::vector<std::thread> ended;
  for (std::thread::id id : ended_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [id](const std::thread& t) { return t.get_id() == id; });
    if (it == threads_.end()) continue;
    ended.push_back(std::move(*it));
    threads_.erase(it);
  }
  ended_.clear();
  return ended;
}

void BlockingPool::start_first_thread() {
  MutexLock lock(mu_);
  if (stopped_ || live_ > 0) return;
  if (std::exception_ptr error = start_thread()) std::rethrow_exception(error);
}

bool BlockingPool::running_lane(const void* lane) {
  return t_running.active && t_running.lane == lane;
}

bool BlockingPool::take(Job& job) {
  auto chosen = queue_.end();
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    auto running = running_.find(it->lane);
    if (running == running_.end()) {
      chosen = it;  // a lane with nothing running goes first
      break;
    }
    if (running->second < per_lane_ && chosen == queue_.end()) chosen = it;
  }
  if (chosen == queue_.end()) return false;
  ++running_[chosen->lane];
  rescued_.erase(chosen->lane);
  job = std::move(*chosen);
  queue_.erase(chosen);
  return true;
}

void BlockingPool::run_thread() {
  pthread_setname_np(pthread_self(), kThreadName);
  Job job;
  while (next(job)) {
    t_running = RunningJob{true, job.lane};
    job.fn();
    t_running = RunningJob{};
    job.fn = nullptr;  // what it held goes before its lane has room again
    finished(job.lane);
  }
}

bool BlockingPool::next(Job& job) {
  MutexLock lock(mu_);
  lock.wait(cv_, [&] {
    mu_.assert_held();
    // A surplus thread that finds nothing to do ends, leaving the pool's count at once.
    return stopped_ || take(job) || live_ > max_threads_;
  });
  --idle_;
  if (!job.fn) {
    if (!stopped_) {
      --live_;
      ended_.push_back(std::this_thread::get_id());
    }
    return false;
  }
  // Taking this job may leave another lane's job without a thread to take it.
  start_thread_if_needed();
  return true;
}

void BlockingPool::finished(const void* lane) {
  {
    MutexLock lock(mu_);
    ++idle_;
    if (--running_[lane] == 0) running_.erase(lane);
  }
  // The lane has room again: a job of it that was passed over may start now.
  cv_.notify_all();
}

bool BlockingPool::stop_and_join() {
  std::vector<std::thread> threads;
  std::deque<Job> unrun;
  {
    MutexLock lock(mu_);
    stopped_ = true;
    threads.swap(threads_);
    unrun.swap(queue_);
  }
  cv_.notify_all();
  bool joined_all = true;
  for (std::thread& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
      joined_all = false;
    } else {
      t.join();
    }
  }
  // `unrun` goes here, outside the lock: its jobs may hold what posts again.
  return joined_all;
}

std::size_t BlockingPool::thread_count() const {
  MutexLock lock(mu_);
  return live_;
}

}  // namespace vorn
