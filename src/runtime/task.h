#ifndef VORN_RUNTIME_TASK_H_
#define VORN_RUNTIME_TASK_H_

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

#include "api/forced_unwind.h"

namespace vorn {

namespace task_internal {

// Where a Task's promise keeps what it produces: one T, or nothing for Task<void>.
template <class T>
struct Produced {
  std::optional<T> value;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T&& produced() { return std::move(*value); }
};

template <>
struct Produced<void> {
  void return_void() {}
  void produced() {}
};

}  // namespace task_internal

// A lazily started coroutine producing one T (Task<void>: nothing but its end). Awaiting a
// Task starts it and resumes the awaiter when it finishes (symmetric transfer, so deep
// chains do not grow the stack).
// A runtime drives a top-level Task with `start` and reads `result` once `done`.
//
// The engine is written once over this type: a runtime whose awaiters complete inline
// (the handle's current-thread runtime) runs a whole call without ever suspending, while
// a runtime whose awaiters suspend (a multi-threaded one) resumes the chain from its
// timers and effect completions.
template <class T>
class [[nodiscard]] Task {
 public:
  struct promise_type : task_internal::Produced<T> {
    std::exception_ptr error;
    std::coroutine_handle<> continuation = std::noop_coroutine();

    Task get_return_object() { return Task(Handle::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct FinalAwaiter {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        return h.promise().continuation;
      }
      void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    // Keeps the exception for the awaiter; the unwinding by which a host ends a thread
    // (pthread_exit) goes straight on to the resumer instead, since it must not stop here.
    void unhandled_exception() {
      rethrow_if_forced_unwind();
      error = std::current_exception();
    }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (h_) h_.destroy();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  // Awaiting from another coroutine. The result is a reference into the finished task,
  // which lives until the end of the awaiting full-expression: an awaiter that keeps it
  // moves it into a value there (`T x = co_await task;`), so that no second copy of it
  // takes room in the awaiting coroutine's frame.
  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
    h_.promise().continuation = awaiter;
    return h_;
  }
  // T&& (void for Task<void>).
  decltype(auto) await_resume() {
    auto& p = h_.promise();
    if (p.error) std::rethrow_exception(p.error);
    return p.produced();
  }

  // Driving from a runtime: start it, and once done() take the result.
  void start() { h_.resume(); }
  bool done() const { return h_.done(); }
  // The produced value; rethrows an exception that escaped the coroutine.
  T take() {
    auto& p = h_.promise();
    if (p.error) std::rethrow_exception(p.error);
    return p.produced();
  }

 private:
  explicit Task(Handle h) : h_(h) {}
  Handle h_;
};

}  // namespace vorn

#endif  // VORN_RUNTIME_TASK_H_
