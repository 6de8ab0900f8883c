#ifndef VORN_ENGINE_SHARED_RUNTIME_H_
#define VORN_ENGINE_SHARED_RUNTIME_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace asio {
class io_context;
}

namespace vorn {

// The process-wide pool of worker threads that runs asynchronous calls: a fixed, small
// number of threads named "vorn-async", started on first use. Work posted here must never
// block for long (calls wait for timers, effects and the flow slot without holding a
// thread); journal operations are the one exception.
//
//   state     event                 to
//   (none)    acquire()             running (threads started)
//   running   shutdown()            stopped (threads joined; queued work is destroyed unrun
//                                   when the last reference to the runtime goes)
//   stopped   acquire()             stopped: acquire() returns null from then on
//
// A child of fork() has none of these threads: its first acquire() starts a runtime of
// its own, and work handed to an inherited one is dropped.
class SharedRuntime {
 public:
  // The running runtime, started on the first call; null once it has been shut down.
  static std::shared_ptr<SharedRuntime> acquire();
  // Stops the runtime and joins its threads. Work not yet run stays queued, unrun, until
  // the returned runtime (null if none was running) is dropped, so the caller chooses the
  // thread and the locks under which it is destroyed. Must not be called from one of the
  // runtime's threads. Idempotent.
  static std::shared_ptr<SharedRuntime> shutdown();

  ~SharedRuntime();
  SharedRuntime(const SharedRuntime&) = delete;
  SharedRuntime& operator=(const SharedRuntime&) = delete;

  // Runs `fn` on one of the threads, soon.
  void post(std::function<void()> fn);
  // Runs `fn` on one of the threads every `period` until shutdown.
  void run_every(std::chrono::milliseconds period, std::function<void()> fn);

  std::size_t thread_count() const { return threads_.size(); }

  // Counts the calls in flight. When a burst of many calls has drained completely, the
  // memory their frames took is handed back to the system on a runtime thread: freed by
  // different threads in a different order than it was taken, it would otherwise stay
  // with the allocator, scattered, for the life of the process.
  void call_began();
  void call_ended();
  // Whether the calling thread is one of this runtime's.
  bool on_worker_thread() const;

  // For timers of the calls driven here.
  asio::io_context& context() { return *context_; }

 private:
  SharedRuntime();
  void stop_and_join();

  const std::uint64_t epoch_;  // the fork epoch of the process that runs it
  std::unique_ptr<asio::io_context> context_;
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<std::size_t> burst_peak_{0};  // the most calls in flight since the last trim
  std::shared_ptr<void> work_;              // keeps the threads waiting while idle
  std::vector<std::thread> threads_;
};

}  // namespace vorn

#endif  // VORN_ENGINE_SHARED_RUNTIME_H_
