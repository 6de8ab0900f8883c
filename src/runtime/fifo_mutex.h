#ifndef VORN_RUNTIME_FIFO_MUTEX_H_
#define VORN_RUNTIME_FIFO_MUTEX_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

#include "api/mutex.h"
#include "api/thread_annotations.h"

namespace vorn {

// A mutex that grants ownership strictly in the order it was requested, to plain threads
// and to asynchronous waiters alike, in one queue. A thread blocks in `lock`; an
// asynchronous waiter is queued by `lock_or_enqueue` and told through `Waiter::granted`
// when ownership passes to it, so it holds no thread while it waits.
//
//   state     event                         to
//   free      lock / lock_or_enqueue        held (by the caller)
//   held      lock / lock_or_enqueue        held; the caller queued last
//   held      unlock, queue empty           free
//   held      unlock, queue not empty       held by the oldest waiter (handed over directly,
//                                           so no later request can overtake it)
//   queued    withdraw                      no longer queued (before it was granted)
//
// Ownership is not tied to a thread: whoever owns it (the thread that locked it, or the
// code resumed by `granted`) may unlock it from any thread.
//
// A capability for clang's analysis: `lock`, `try_lock` and FifoLock are checked like any
// mutex. Ownership that arrives through `lock_or_enqueue` (a coroutine resumed holding a
// FifoMutexGuard) is declared to the analysis with `assert_held` where it is used.
class CAPABILITY("mutex") FifoMutex {
 public:
  // An asynchronous request for the mutex. It must stay alive, and must not be queued
  // twice, until it has been granted or withdrawn.
  class Waiter {
   public:
    // Called once ownership has passed to this waiter, from the thread that unlocked the
    // mutex, with no lock of the mutex held. It must not block; it typically schedules
    // the owner's continuation. The waiter may be destroyed as soon as it returns.
    virtual void granted() = 0;

   protected:
    ~Waiter() = default;

   private:
    friend class FifoMutex;
    Waiter* prev_ = nullptr;  // guarded by the mutex's queue lock
    Waiter* next_ = nullptr;  // guarded by the mutex's queue lock
    bool queued_ = false;     // guarded by the mutex's queue lock
    bool is_async_ = true;
  };

  FifoMutex() = default;
  FifoMutex(const FifoMutex&) = delete;
  FifoMutex& operator=(const FifoMutex&) = delete;

  // Blocks the calling thread until it owns the mutex.
  void lock() ACQUIRE();
  // As lock, running `check` at least every `period` while the thread waits. When `check`
  // throws, the request leaves the queue (or, granted meanwhile, the mutex is handed on)
  // and the exception ends the wait.
  void lock_checking(const std::function<void()>& check, std::chrono::milliseconds period)
      ACQUIRE();
  // Owns the mutex at once when it is free and nobody is queued.
  bool try_lock() TRY_ACQUIRE(true);
  // Passes ownership to the oldest waiter, or frees the mutex.
  void unlock() RELEASE();
  // Tells the analysis that the caller owns the mutex (it was granted to the caller's
  // coroutine, whose guard the analysis cannot follow across a suspension).
  void assert_held() const ASSERT_CAPABILITY(this) {}

  // Takes the mutex at once (true) or queues `w` (false); `w->granted()` then reports the
  // hand-over later.
  bool lock_or_enqueue(Waiter& w);
  // Removes a queued `w` (true). False when `w` is no longer queued: it has been granted
  // (its `granted` has run or is about to run), so its owner must unlock.
  bool withdraw(Waiter& w);

  // How many requests wait in the queue. A momentary reading, for diagnostics and tests.
  std::size_t queue_length() const;

  // Whether the calling thread owns the mutex through `lock` or `try_lock`. Only the owner
  // ever stores its own id, so no other thread can see itself here.
  bool held_by_this_thread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  // Whether the current owner took the mutex through `lock_or_enqueue` (an asynchronous
  // call), as opposed to a thread. A momentary reading.
  bool held_asynchronously() const { return held_async_.load(std::memory_order_acquire); }

 private:
  class ThreadWaiter;

  void take(bool async, std::thread::id owner) REQUIRES(queue_mu_);
  void enqueue(Waiter& w) REQUIRES(queue_mu_);
  Waiter* pop_front() REQUIRES(queue_mu_);

  mutable Mutex queue_mu_;
  bool held_ GUARDED_BY(queue_mu_) = false;
  Waiter* head_ GUARDED_BY(queue_mu_) = nullptr;  // the oldest waiter
  Waiter* tail_ GUARDED_BY(queue_mu_) = nullptr;
  std::atomic<bool> held_async_{false};  // written under queue_mu_; read lock-free
  // The owning thread, or no id while unowned or owned asynchronously. Written under
  // queue_mu_ (by the thread that takes ownership, or for it by the one handing it over);
  // read lock-free.
  std::atomic<std::thread::id> owner_;
};

// Holds a FifoMutex for a scope, blocking the thread until it is granted (running
// `check` meanwhile, when there is one: FifoMutex::lock_checking).
class SCOPED_CAPABILITY FifoLock {
 public:
  static constexpr std::chrono::milliseconds kCheckPeriod{20};

  explicit FifoLock(FifoMutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  FifoLock(FifoMutex& m, const std::function<void()>& check) ACQUIRE(m) : m_(m) {
    if (check) {
      m_.lock_checking(check, kCheckPeriod);
    } else {
      m_.lock();
    }
  }
  ~FifoLock() RELEASE() { m_.unlock(); }
  FifoLock(const FifoLock&) = delete;
  FifoLock& operator=(const FifoLock&) = delete;

 private:
  FifoMutex& m_;
};

// Unlocks a FifoMutex on destruction unless released; movable, so ownership can be
// handed to whoever finishes the work (possibly on another thread). The analysis does not
// follow it: code that uses what the mutex guards states `assert_held`.
class FifoMutexGuard {
 public:
  FifoMutexGuard() = default;
  explicit FifoMutexGuard(FifoMutex* m) : m_(m) {}
  FifoMutexGuard(FifoMutexGuard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
  FifoMutexGuard& operator=(FifoMutexGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      m_ = o.m_;
      o.m_ = nullptr;
    }
    return *this;
  }
  FifoMutexGuard(const FifoMutexGuard&) = delete;
  FifoMutexGuard& operator=(const FifoMutexGuard&) = delete;
  ~FifoMutexGuard() { unlock(); }

  bool owns() const { return m_ != nullptr; }
  // Gives up the guard without unlocking: the ownership passes to the caller, which
  // unlocks the mutex itself later.
  void release() { m_ = nullptr; }
  // Not followed by the analysis (ownership moves between guards and threads).
  void unlock() NO_THREAD_SAFETY_ANALYSIS {
    if (m_) {
      FifoMutex* m = m_;
      m_ = nullptr;
      m->unlock();
    }
  }

 private:
  FifoMutex* m_ = nullptr;
};

}  // namespace vorn

#endif  // VORN_RUNTIME_FIFO_MUTEX_H_
