#ifndef VORN_TESTS_SUPPORT_EVENTUALLY_H_
#define VORN_TESTS_SUPPORT_EVENTUALLY_H_

#include <chrono>
#include <thread>

namespace vorn::testing {

// Polls `done` on the real clock until it holds, for at most `limit`: what other threads
// do is awaited without a fixed sleep, and a hang becomes a failed expectation instead of
// a stuck test. Returns whether `done` held.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

}  // namespace vorn::testing

#endif  // VORN_TESTS_SUPPORT_EVENTUALLY_H_
