#ifndef VORN_API_FORK_GUARD_H_
#define VORN_API_FORK_GUARD_H_

#include <cstdint>

namespace vorn {

// fork() copies a process with only the thread that called it. What the other threads
// held or ran does not come along: their locks stay locked in the child, their threads
// do not exist there, and connections and files opened before the fork are shared with
// the parent. Two tools keep the core usable in the child:
//
// The fork epoch, a counter that the child of every fork increments. An object that must
// not be used across a fork (a database connection, a writer thread, a pool, a flow
// leased by the parent) remembers the epoch it was made in; finding another, it knows it
// was inherited and makes a fresh one in the child, leaving the inherited one untouched.
std::uint64_t fork_epoch();

// Locks guarded across fork: an object registered here has its locks taken by the forking
// thread just before fork() (pthread_atfork), so no other thread holds one of them at the
// moment of the fork; the parent then releases them, and the child makes them new (a
// reader-writer lock taken by the parent's thread cannot be released by the child's,
// whose thread id differs). Only for short critical sections that never wait while
// holding the lock (no thread may hold one of them while it waits for another).
class ForkGuarded {
 public:
  ForkGuarded();
  virtual ~ForkGuarded();
  ForkGuarded(const ForkGuarded&) = delete;
  ForkGuarded& operator=(const ForkGuarded&) = delete;

  virtual void lock_for_fork() = 0;
  virtual void unlock_in_parent() = 0;
  // In the child, with no other thread: the locks are replaced by fresh, unlocked ones.
  virtual void reset_in_child() = 0;

 private:
  friend struct ForkRegistry;
  ForkGuarded* prev_ = nullptr;  // guarded by the registry's lock
  ForkGuarded* next_ = nullptr;  // guarded by the registry's lock
};

}  // namespace vorn

#endif  // VORN_API_FORK_GUARD_H_
