#include "binding/loop_bridge.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>
#include <unordered_map>

#include "api/forced_unwind.h"
#include "api/mutex.h"
#include "api/per_process.h"
#include "binding/interpreter_exit.h"
#include "binding/py_callback.h"
#include "runtime/worker_pool.h"

namespace vorn::py {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A loop that has not drained its queue for this long is asked whether it was closed.
constexpr auto kStaleAfter = std::chrono::seconds(1);
constexpr auto kSweepPeriod = std::chrono::milliseconds(1000);
// How long one drain callback runs commands, taken from the queue this many at a time.
constexpr auto kDrainBudget = std::chrono::microseconds(500);
constexpr std::size_t kDrainChunk = 4;

struct Entry {
  std::shared_ptr<LoopBridge> bridge;
  Ref weakref;  // to the loop; its callback removes the entry
};

// The bridges of one process. A child of fork() shares its parent's eventfds and has none
// of its pool's threads: it starts with no bridges, leaving the inherited ones untouched
// (PerProcess).
struct Bridges {
  // By loop, guarded by the interpreter lock.
  std::unordered_map<PyObject*, Entry> by_loop;
  // The last loop looked up, the common case of one loop per program. Guarded by the
  // interpreter lock.
  PyObject* last_loop = nullptr;
  std::weak_ptr<LoopBridge> last_bridge;
  bool sweep_armed = false;  // guarded by the interpreter lock
  // Every bridge still alive, for the sweep, which runs without the interpreter lock.
  Mutex all_mu;
  std::vector<std::weak_ptr<LoopBridge>> all GUARDED_BY(all_mu);
};

// Made with the interpreter lock held; never freed. The sweep, which cannot take the
// interpreter lock, reads it too.
PerProcess<Bridges>& process_bridges() {
  static auto* b = new PerProcess<Bridges>();
  return *b;
}

// Requires the interpreter lock.
Bridges& bridges() {
  return process_bridges().get_or_make([] { return std::make_unique<Bridges>(); });
}

// This process's bridges, or null when it has made none.
Bridges* bridges_for_sweep() {
  return process_bridges().get();
}

// What the loop calls to drain its bridge: a traced callback, so that a loop dropped with
// commands queued is collected with the calls they hold.
class DrainTarget final : public TracedTarget {
 public:
  // Told its bridge once the bridge exists (the loop is given the callable first).
  void set_bridge(std::weak_ptr<LoopBridge> bridge) { bridge_ = std::move(bridge); }

  void on_callback(PyObject*) override {
    if (auto bridge = bridge_.lock()) bridge->drain();
  }
  int traverse(visitproc visit, void* arg) override {
    auto bridge = bridge_.lock();
    return bridge ? bridge->traverse_queue(visit, arg) : 0;
  }
  void clear() override {
    if (auto bridge = bridge_.lock()) bridge->abandon();
  }

 private:
  std::weak_ptr<LoopBridge> bridge_;  // written once, before the loop can call
};

PyObject* forget_loop(PyObject* capsule, PyObject*) {
  auto* key = PyCapsule_GetPointer(capsule, nullptr);
  Bridges& b = bridges();
  if (auto it = b.by_loop.find(static_cast<PyObject*>(key)); it != b.by_loop.end()) {
    // Moved out first: dropping the weak reference object runs no code of ours again.
    Entry gone = std::move(it->second);
    b.by_loop.erase(it);
    if (b.last_loop == key) {
      b.last_loop = nullptr;
      b.last_bridge.reset();
    }
    // The loop is about to be freed; work still pending may keep its bridge alive.
    gone.bridge->loop_gone();
  }
  PyErr_Clear();
  Py_RETURN_NONE;
}

PyMethodDef kForgetDef = {"_vorn_forget_loop", forget_loop, METH_O, nullptr};

}  // namespace

LoopBridge::LoopBridge(PyObject* loop, int fd, Wake wake) : loop_(loop), fd_(fd), wake_(wake) {}

LoopBridge::~LoopBridge() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<LoopBridge> LoopBridge::for_loop(PyObject* loop) {
  Bridges& b = bridges();
  if (loop == b.last_loop) {
    if (auto bridge = b.last_bridge.lock()) return bridge;
  }
  auto& map = b.by_loop;
  if (auto it = map.find(loop); it != map.end()) {
    b.last_loop = loop;
    b.last_bridge = it->second.bridge;
    return it->second.bridge;
  }

  auto pool = WorkerPool::acquire();
  if (!pool) {
    PyErr_SetString(PyExc_RuntimeError, "the vorn async runtime has shut down");
    return nullptr;
  }
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Out of descriptors is the caller's resource error (binding/errors.h), not an OSError.
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  Wake wake = Wake::kEventFd;
  auto target = std::make_shared<DrainTarget>();
  Ref drainer = make_traced_callback(target);
  if (!drainer) {
    ::close(fd);
    return nullptr;
  }
  Ref added = Ref::steal(PyObject_CallMethod(loop, "add_reader", "iO", fd, drainer.get()));
  if (!added) {
    if (!PyErr_ExceptionMatches(PyExc_NotImplementedError)) {
      ::close(fd);
      return nullptr;
    }
    // A loop without file-descriptor watching (a proactor loop, say).
    PyErr_Clear();
    ::close(fd);
    fd = -1;
    wake = Wake::kThreadsafeCall;
  }
  std::shared_ptr<LoopBridge> bridge(new LoopBridge(loop, fd, wake));
  if (wake == Wake::kThreadsafeCall) bridge->drainer_ = std::move(drainer);
  target->set_bridge(bridge);

  Entry entry{bridge, Ref()};
  Ref key = Ref::steal(PyCapsule_New(loop, nullptr, nullptr));
  Ref forget = key ? Ref::steal(PyCFunction_New(&kForgetDef, key.get())) : Ref();
  if (forget) entry.weakref = Ref::steal(PyWeakref_NewRef(loop, forget.get()));
  // A loop that cannot be weakly referenced keeps its bridge, and the bridge the loop, for
  // the rest of the process: nothing would tell the bridge that the loop went.
  if (!entry.weakref) bridge->held_loop_ = Ref::borrow(loop);
  PyErr_Clear();
  map.emplace(loop, std::move(entry));
  {
    MutexLock lock(b.all_mu);
    b.all.push_back(bridge);
  }
  if (!b.sweep_armed) {
    b.sweep_armed = true;
    pool->run_every(kSweepPeriod, &LoopBridge::sweep);
  }
  b.last_loop = loop;
  b.last_bridge = bridge;
  return bridge;
}

void LoopBridge::post(Command command) {
  bool send_wake = false;
  {
    MutexLock lock(mu_);
    queue_.push_back(std::move(command));
    if (!wake_pending_ && !dead_) {
      wake_pending_ = true;
      waiting_since_ = SteadyClock::now();
      send_wake = true;
    }
  }
  if (send_wake) wake();
}

void LoopBridge::wake() {
  if (wake_ == Wake::kEventFd) {
    const std::uint64_t one = 1;
    // EAGAIN means the counter is already non-zero: the loop will wake anyway.
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    return;
  }
  GilIfAlive gil;
  if (!gil) return;
  {
    // Read with the interpreter lock, which the loop's freeing holds to mark the bridge dead.
    MutexLock lock(mu_);
    if (dead_) return;
  }
  Ref done = Ref::steal(PyObject_CallMethod(loop_, "call_soon_threadsafe", "O", drainer_.get()));
  // A closed loop refuses; the sweep notices it and gives its work up.
  if (!done) PyErr_Clear();
}

std::vector<LoopBridge::Command> LoopBridge::take_commands(std::size_t max) {
  std::vector<Command> batch;
  MutexLock lock(mu_);
  if (queue_.empty()) {
    wake_pending_ = false;
    return batch;
  }
  const std::size_t n = std::min(max, queue_.size());
  batch.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return batch;
}

void LoopBridge::wake_again() {
  {
    MutexLock lock(mu_);
    if (queue_.empty()) {
      // Nothing left after all: the next command wakes the loop itself.
      wake_pending_ = false;
      return;
    }
    if (dead_) return;
    waiting_since_ = SteadyClock::now();
  }
  wake();
}

void LoopBridge::mark_active() {
  MutexLock lock(mu_);
  last_active_ = SteadyClock::now();
}

void LoopBridge::attach(const std::shared_ptr<LoopWork>& work) {
  attached_work_.emplace(work.get(), work);
  MutexLock lock(mu_);
  attached_ = attached_work_.size();
  last_active_ = SteadyClock::now();
}

void LoopBridge::detach(LoopWork* work) {
  // Moved out first: the work may hold the last reference to this bridge.
  std::shared_ptr<LoopWork> keep;
  if (auto it = attached_work_.find(work); it != attached_work_.end()) {
    keep = std::move(it->second);
    attached_work_.erase(it);
  }
  auto self = shared_from_this();
  MutexLock lock(mu_);
  attached_ = attached_work_.size();
  last_active_ = SteadyClock::now();
}

void LoopBridge::drain() {
  mark_active();
  if (fd_ >= 0) {
    std::uint64_t count;
    while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
  }
  const auto until = SteadyClock::now() + kDrainBudget;
  for (;;) {
    if (SteadyClock::now() >= until) {
      wake_again();
      return;
    }
    std::vector<Command> batch = take_commands(kDrainChunk);
    if (batch.empty()) return;
    for (Command& c : batch) {
      try {
        c.work->run_on_loop(c.op, c.ticket, c.attempt);
      } catch (...) {
        rethrow_if_forced_unwind();
        // A command that failed inside the core gives up its call's work; the others go on.
        c.work->abandon_on_dead_loop(c.op);
      }
      if (PyErr_Occurred()) PyErr_Clear();
    }
  }
}

int LoopBridge::traverse_queue(visitproc visit, void* arg) {
  // Commands queued during a collection (by the runtime's threads) are seen by its later
  // passes only: what they hold then counts as reachable, never the other way round.
  // Each work is visited once, through its first queued command.
  MutexLock lock(mu_);
  const std::uint64_t traversal = ++traversals_;
  for (const Command& c : queue_) {
    if (c.work->traversal_ == traversal) continue;
    c.work->traversal_ = traversal;
    if (int r = c.work->traverse_queued(visit, arg)) return r;
  }
  return 0;
}

bool LoopBridge::stale(SteadyClock::time_point now) const {
  MutexLock lock(mu_);
  if (!queue_.empty()) return dead_ || (wake_pending_ && now - waiting_since_ >= kStaleAfter);
  return attached_ > 0 && (dead_ || now - last_active_ >= kStaleAfter);
}

void LoopBridge::loop_gone() {
  MutexLock lock(mu_);
  dead_ = true;
}

void LoopBridge::check_closed() {
  bool dead;
  {
    MutexLock lock(mu_);
    dead = dead_;
  }
  // A dead bridge's loop may be freed already: it is never asked.
  if (!dead) {
    Ref closed = Ref::steal(PyObject_CallMethod(loop_, "is_closed", nullptr));
    if (!closed) PyErr_Clear();
    if (closed.get() != Py_True) return;
  }
  abandon();
}

void LoopBridge::abandon() {
  auto self = shared_from_this();
  std::vector<Command> batch;
  {
    MutexLock lock(mu_);
    dead_ = true;
    batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    attached_ = 0;
  }
  auto attached = std::move(attached_work_);
  attached_work_.clear();
  for (Command& c : batch) c.work->abandon_on_dead_loop(c.op);
  for (auto& [ptr, work] : attached) work->abandon_on_dead_loop(LoopWork::kAttachedWork);
}

void LoopBridge::sweep() {
  const auto now = SteadyClock::now();
  Bridges* b = bridges_for_sweep();
  if (!b) return;
  std::vector<std::shared_ptr<LoopBridge>> suspects;
  {
    MutexLock lock(b->all_mu);
    auto& all = b->all;
    std::erase_if(all, [](const std::weak_ptr<LoopBridge>& w) { return w.expired(); });
    for (const auto& w : all) {
      if (auto b = w.lock(); b && b->stale(now)) suspects.push_back(std::move(b));
    }
  }
  if (suspects.empty()) return;
  GilIfAlive gil;
  if (!gil) return;
  for (auto& b : suspects) b->check_closed();
  // Dropped with the interpreter lock held: a bridge's last owner may be here.
  suspects.clear();
}

void LoopBridge::abandon_all() {
  Bridges& b = bridges();
  std::vector<std::shared_ptr<LoopBridge>> alive;
  {
    MutexLock lock(b.all_mu);
    for (const auto& w : b.all) {
      if (auto bridge = w.lock()) alive.push_back(std::move(bridge));
    }
  }
  for (auto& bridge : alive) bridge->abandon();
}

}  // namespace vorn::py
