#include "runtime/fifo_mutex.h"

#include <condition_variable>
#include <mutex>

namespace vorn {

// A thread blocked in lock(). It is woken while the queue lock is held, and reads its flag
// under that lock, so the unlocking thread is done with it before it can return and go.
class FifoMutex::ThreadWaiter final : public Waiter {
 public:
  ThreadWaiter() { is_async_ = false; }
  void granted() override {}

  const std::thread::id id = std::this_thread::get_id();
  std::condition_variable cv;
  bool owner = false;  // guarded by the mutex's queue lock
};

void FifoMutex::take(bool async, std::thread::id owner) {
  held_ = true;
  held_async_.store(async, std::memory_order_release);
  owner_.store(owner, std::memory_order_relaxed);
}

// The capability is this object; its bookkeeping lock is what the analysis sees taken here.
void FifoMutex::lock() NO_THREAD_SAFETY_ANALYSIS {
  MutexLock l(queue_mu_);
  if (!held_) {
    take(false, std::this_thread::get_id());
    return;
  }
  ThreadWaiter w;
  enqueue(w);
  l.wait(w.cv, [&] { return w.owner; });
}

void FifoMutex::lock_checking(const std::function<void()>& check,
                              std::chrono::milliseconds period) NO_THREAD_SAFETY_ANALYSIS {
  ThreadWaiter w;
  {
    MutexLock l(queue_mu_);
    if (!held_) {
      take(false, std::this_thread::get_id());
      return;
    }
    enqueue(w);
  }
  for (;;) {
    {
      MutexLock l(queue_mu_);
      if (l.wait_until(w.cv, std::chrono::steady_clock::now() + period, [&] { return w.owner; })) {
        return;
      }
    }
    try {
      check();
    } catch (...) {
      if (!withdraw(w)) unlock();  // granted meanwhile: hand it on
      throw;
    }
  }
}

bool FifoMutex::try_lock() NO_THREAD_SAFETY_ANALYSIS {
  MutexLock l(queue_mu_);
  if (held_) return false;
  take(false, std::this_thread::get_id());
  return true;
}

void FifoMutex::unlock() NO_THREAD_SAFETY_ANALYSIS {
  Waiter* next;
  {
    MutexLock l(queue_mu_);
    next = pop_front();
    if (!next) {
      take(false, std::thread::id());
      held_ = false;
      return;
    }
    if (!next->is_async_) {
      auto* t = static_cast<ThreadWaiter*>(next);
      take(false, t->id);
      t->owner = true;
      t->cv.notify_one();
      return;
    }
    take(true, std::thread::id());
  }
  next->granted();
}

bool FifoMutex::lock_or_enqueue(Waiter& w) {
  MutexLock l(queue_mu_);
  if (!held_) {
    take(true, std::thread::id());
    return true;
  }
  enqueue(w);
  return false;
}

bool FifoMutex::withdraw(Waiter& w) {
  MutexLock l(queue_mu_);
  if (!w.queued_) return false;
  (w.prev_ ? w.prev_->next_ : head_) = w.next_;
  (w.next_ ? w.next_->prev_ : tail_) = w.prev_;
  w.prev_ = w.next_ = nullptr;
  w.queued_ = false;
  return true;
}

std::size_t FifoMutex::queue_length() const {
  MutexLock l(queue_mu_);
  std::size_t n = 0;
  for (const Waiter* w = head_; w; w = w->next_) ++n;
  return n;
}

void FifoMutex::enqueue(Waiter& w) {
  w.prev_ = tail_;
  w.next_ = nullptr;
  (tail_ ? tail_->next_ : head_) = &w;
  tail_ = &w;
  w.queued_ = true;
}

FifoMutex::Waiter* FifoMutex::pop_front() {
  Waiter* w = head_;
  if (!w) return nullptr;
  head_ = w->next_;
  (head_ ? head_->prev_ : tail_) = nullptr;
  w->next_ = nullptr;
  w->queued_ = false;
  return w;
}

}  // namespace vorn
