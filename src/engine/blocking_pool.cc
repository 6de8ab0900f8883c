#include "engine/blocking_pool.h"

#include <pthread.h>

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
  bool start_thread = false;
  Job refused{};  // destroyed outside the lock
  std::exception_ptr error;
  {
    MutexLock lock(mu_);
    if (stopped_) return;  // destroyed unrun, outside the lock
    queue_.push_back(Job{lane, std::move(fn)});
    // A thread for every queued job, up to the limit: an idle one, or a new one (counted
    // idle at once, so that the next post does not start another for this job).
    if (queue_.size() > idle_ && threads_.size() < max_threads_) {
      start_thread = true;
      ++idle_;
      try {
        threads_.emplace_back([this] { run_thread(); });
      } catch (...) {
        // Out of threads: the threads there are run the job in turn; with none, it is
        // not taken.
        --idle_;
        start_thread = false;
        if (threads_.empty()) {
          refused = std::move(queue_.back());
          queue_.pop_back();
          error = std::current_exception();
        }
      }
    }
  }
  if (error) std::rethrow_exception(error);
  if (!start_thread) cv_.notify_one();
}

void BlockingPool::start_thread() {
  MutexLock lock(mu_);
  if (stopped_ || !threads_.empty()) return;
  threads_.emplace_back([this] { run_thread(); });
  ++idle_;
}

bool BlockingPool::running_lane(const void* lane) {
  return t_running.active && t_running.lane == lane;
}

bool BlockingPool::take(Job& job) {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    std::size_t& running = running_[it->lane];
    if (running >= per_lane_) continue;
    ++running;
    job = std::move(*it);
    queue_.erase(it);
    return true;
  }
  return false;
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
    return stopped_ || take(job);
  });
  if (!job.fn) return false;  // stopped
  --idle_;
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
  return threads_.size();
}

}  // namespace vorn
