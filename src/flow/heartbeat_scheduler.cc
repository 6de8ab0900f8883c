#include "flow/heartbeat_scheduler.h"

#include <pthread.h>

#include <condition_variable>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/mutex.h"

namespace vorn::flow {

class HeartbeatScheduler::Shared : public std::enable_shared_from_this<Shared> {
 public:
  explicit Shared(std::string thread_name) : thread_name_(std::move(thread_name)) {}

  Id schedule(std::chrono::milliseconds interval, std::function<void()> task);
  void cancel(Id id);
  std::size_t scheduled() const;
  // Drops every task and ends the thread: joins it, or, called on it, lets it end once
  // its run returns.
  void stop();

 private:
  struct Task {
    std::chrono::milliseconds interval;
    Instant due;
    std::shared_ptr<std::function<void()>> run;
  };

  bool start_thread() REQUIRES(mu_);
  void run_thread();
  // Waits for the next task that is due and takes it, or returns 0 once stopping.
  Id next_due(std::shared_ptr<std::function<void()>>* run);
  void finished(Id id);

  const std::string thread_name_;
  mutable Mutex mu_;  // a leaf (core/lock_order.h)
  std::condition_variable cv_;
  std::unordered_map<Id, Task> tasks_ GUARDED_BY(mu_);
  std::set<std::pair<Instant, Id>> queue_ GUARDED_BY(mu_);  // waiting tasks by due
  Id next_id_ GUARDED_BY(mu_) = 1;
  Id running_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);
  std::thread::id thread_id_ GUARDED_BY(mu_);
};

HeartbeatScheduler::HeartbeatScheduler(std::string thread_name)
    : shared_(std::make_shared<Shared>(std::move(thread_name))) {}

HeartbeatScheduler::~HeartbeatScheduler() {
  shared_->stop();
}

HeartbeatScheduler::Id HeartbeatScheduler::schedule(std::chrono::milliseconds interval,
                                                    std::function<void()> task) {
  return shared_->schedule(interval, std::move(task));
}

void HeartbeatScheduler::cancel(Id id) {
  shared_->cancel(id);
}

std::size_t HeartbeatScheduler::scheduled() const {
  return shared_->scheduled();
}

void HeartbeatScheduler::Shared::stop() {
  std::thread thread;
  std::vector<std::shared_ptr<std::function<void()>>> dropped;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    for (auto& [id, task] : tasks_) dropped.push_back(std::move(task.run));
    tasks_.clear();
    queue_.clear();
    thread = std::move(thread_);
  }
  cv_.notify_all();
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    // A task let go of the scheduler: the thread ends once that task returns, holding
    // its own reference to what it still uses.
    thread.detach();
  } else {
    thread.join();
  }
}

bool HeartbeatScheduler::Shared::start_thread() {
  try {
    thread_ = std::thread([self = shared_from_this()] { self->run_thread(); });
  } catch (const std::system_error&) {
    return false;
  }
  thread_id_ = thread_.get_id();
  // Named from here, so the name is in place as soon as a task is scheduled. A failure
  // only leaves the thread unnamed.
  const std::string os_name = thread_name_.substr(0, 15);
  pthread_setname_np(thread_.native_handle(), os_name.c_str());
  return true;
}

HeartbeatScheduler::Id HeartbeatScheduler::Shared::schedule(std::chrono::milliseconds interval,
                                                            std::function<void()> task) {
  Id id;
  bool sooner;
  {
    MutexLock lock(mu_);
    if (stopping_ || (!thread_.joinable() && !start_thread())) return 0;
    id = next_id_++;
    const Instant due = SteadyClock::now() + interval;
    // The thread already wakes in time for a task due no sooner than the next one.
    sooner = queue_.empty() || due < queue_.begin()->first;
    tasks_.emplace(id,
                   Task{interval, due, std::make_shared<std::function<void()>>(std::move(task))});
    queue_.emplace(due, id);
  }
  if (sooner) cv_.notify_all();
  return id;
}

void HeartbeatScheduler::Shared::cancel(Id id) {
  std::shared_ptr<std::function<void()>> dropped;  // destroyed outside the lock
  MutexLock lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  queue_.erase({it->second.due, id});
  dropped = std::move(it->second.run);
  tasks_.erase(it);
  if (std::this_thread::get_id() == thread_id_) return;
  lock.wait(cv_, [&] {
    mu_.assert_held();
    return running_ != id;
  });
}

std::size_t HeartbeatScheduler::Shared::scheduled() const {
  MutexLock lock(mu_);
  return tasks_.size();
}

HeartbeatScheduler::Id HeartbeatScheduler::Shared::next_due(
    std::shared_ptr<std::function<void()>>* run) {
  MutexLock lock(mu_);
  for (;;) {
    if (stopping_) return 0;
    if (queue_.empty()) {
      lock.wait(cv_, [&] {
        mu_.assert_held();
        return stopping_ || !queue_.empty();
      });
      continue;
    }
    const auto [due, id] = *queue_.begin();
    if (SteadyClock::now() < due) {
      // Woken early by a stop or by a task that is due sooner.
      (void)lock.wait_until(cv_, due, [&, due = due] {
        mu_.assert_held();
        return stopping_ || queue_.empty() || queue_.begin()->first < due;
      });
      continue;
    }
    queue_.erase(queue_.begin());
    running_ = id;
    *run = tasks_.at(id).run;
    return id;
  }
}

void HeartbeatScheduler::Shared::finished(Id id) {
  {
    MutexLock lock(mu_);
    running_ = 0;
    auto it = tasks_.find(id);
    if (it != tasks_.end()) {
      it->second.due = SteadyClock::now() + it->second.interval;
      queue_.emplace(it->second.due, id);
    }
  }
  cv_.notify_all();
}

void HeartbeatScheduler::Shared::run_thread() {
  for (;;) {
    std::shared_ptr<std::function<void()>> run;
    const Id id = next_due(&run);
    if (id == 0) return;
    (*run)();
    // Let go of the task before saying it ended: a canceller waiting for that may then
    // destroy everything the task uses.
    run.reset();
    finished(id);
  }
}

}  // namespace vorn::flow
