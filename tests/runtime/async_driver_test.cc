#include "runtime/async_driver.h"
#include "../support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorn {
namespace {

using ::vorn::testing::eventually;

using namespace std::chrono_literals;

// A driver whose attempts the test completes by hand; with a home thread when given one.
class ScriptedCall final : public AsyncDriver {
 public:
  explicit ScriptedCall(std::optional<std::thread::id> home = std::nullopt)
      : AsyncDriver(WorkerPool::acquire()), home_(home) {}

  std::vector<std::uint64_t> started() {
    std::lock_guard l(mu_);
    return started_;
  }
  std::vector<std::uint64_t> abandoned() {
    std::lock_guard l(mu_);
    return abandoned_;
  }
  // What each started attempt was told.
  std::vector<AttemptContext> told() {
    std::lock_guard l(mu_);
    return told_;
  }
  using AsyncDriver::step;
  // The ticket of the n-th started attempt, once it has started.
  std::uint64_t ticket(std::size_t n) {
    EXPECT_TRUE(eventually([&] { return started().size() >= n; }));
    return started().at(n - 1);
  }

 private:
  void start_attempt(const AttemptContext& context, std::uint64_t ticket) override {
    std::lock_guard l(mu_);
    started_.push_back(ticket);
    told_.push_back(context);
  }
  void abandon_attempt(std::uint64_t ticket) override {
    std::lock_guard l(mu_);
    abandoned_.push_back(ticket);
  }
  bool on_home_thread() const override { return home_ == std::this_thread::get_id(); }

  const std::optional<std::thread::id> home_;
  std::mutex mu_;
  std::vector<std::uint64_t> started_;    // guarded by mu_
  std::vector<std::uint64_t> abandoned_;  // guarded by mu_
  std::vector<AttemptContext> told_;      // guarded by mu_
};

struct NoEffect final : Effect {
  AttemptResult call(const AttemptContext&) override {
    return AttemptResult::failure(ErrorClass::kOther, "x");
  }
};

// What a root coroutine saw, shared with the test thread.
struct Record {
  std::mutex mu;
  std::vector<std::string> events;  // guarded by mu
  std::atomic<bool> finished{false};
  std::atomic<bool> destroyed{false};

  void add(std::string e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> seen() {
    std::lock_guard l(mu);
    return events;
  }
};

// Marks the record when the frame holding it goes, finished or dropped.
struct FrameProbe {
  Record* r;
  ~FrameProbe() { r->destroyed = true; }
};

std::string text(const std::optional<AttemptResult>& r) {
  if (!r) return "timeout";
  return r->ok ? "ok:" + r->payload.get<std::string>() : "error";
}

RootTask two_attempts_with_a_sleep(ScriptedCall& d, std::optional<Instant> deadline, Record* r) {
  FrameProbe probe{r};
  NoEffect effect;
  r->add(text(co_await d.run_attempt(effect, {1, deadline})));
  co_await d.sleep(1);
  r->add("slept");
  r->add(text(co_await d.run_attempt(effect, {2, std::nullopt})));
  r->finished = true;
  d.finished();
}

// One attempt, as the engine starts it for a call that runs as `step` (null: outside a
// flow), the step kept in the frame as a flow's call keeps it.
RootTask one_attempt(ScriptedCall& d, std::optional<StepIdentity> step, Instant deadline,
                     Record* r) {
  FrameProbe probe{r};
  NoEffect effect;
  r->add(text(co_await d.run_attempt(effect, {3, deadline, step ? &*step : nullptr})));
  r->finished = true;
  d.finished();
}

RootTask locked_section(ScriptedCall& d, FifoMutex& m, std::string name, Record* r,
                        bool cancel_inside) {
  FrameProbe probe{r};
  FifoMutexGuard held = co_await d.lock(m);
  r->add(name);
  if (cancel_inside) {
    d.cancel();  // arrives while the call runs: dropped at its next wait
    co_await d.sleep(3'600'000);
    r->add("after the sleep");  // never reached
  }
  r->finished = true;
  d.finished();
}

// Where each part of the call ran: "home" or "pool".
RootTask placed(ScriptedCall& d, FifoMutex& m, std::thread::id home, Record* r) {
  FrameProbe probe{r};
  NoEffect effect;
  auto where = [&] { return std::this_thread::get_id() == home ? "home" : "pool"; };
  {
    FifoMutexGuard held = co_await d.lock(m);
    r->add(std::string("locked:") + where());
  }
  (void)co_await d.run_attempt(effect, {1, std::nullopt});
  r->add(std::string("attempt 1:") + where());
  const int journal = 0;
  co_await d.off_loop(&journal);
  r->add(std::string("off the loop:") + where());
  (void)co_await d.run_attempt(effect, {2, std::nullopt});
  r->add(std::string("attempt 2:") + where());
  r->finished = true;
  d.finished();
}

TEST(AsyncDriverTest, OnItsHomeThreadACallRunsInPlaceUntilBlockingWorkMovesIt) {
  FifoMutex m;
  const std::thread::id home = std::this_thread::get_id();
  auto d = std::make_shared<ScriptedCall>(home);
  Record r;
  d->start(placed(*d, m, home, &r));
  // The free mutex and the attempt's start both happened inside start().
  EXPECT_EQ(r.seen(), std::vector<std::string>{"locked:home"});
  ASSERT_EQ(d->started().size(), 1u);
  d->attempt_done(d->started()[0], AttemptResult::success(Json("a")));
  // Delivered on the home thread, the result continued the call before attempt_done
  // returned; off_loop then moved it to the blocking pool, and off its home thread for
  // good.
  const std::uint64_t second = d->ticket(2);
  d->attempt_done(second, AttemptResult::success(Json("b")));
  ASSERT_TRUE(eventually([&] { return r.destroyed.load(); }));
  EXPECT_EQ(r.seen(), (std::vector<std::string>{"locked:home", "attempt 1:home",
                                                "off the loop:pool", "attempt 2:pool"}));
}

TEST(AsyncDriverTest, AttemptsSleepsAndLateCompletions) {
  auto d = std::make_shared<ScriptedCall>();
  Record r;
  d->start(two_attempts_with_a_sleep(*d, std::nullopt, &r));
  const std::uint64_t first = d->ticket(1);
  d->attempt_done(first, AttemptResult::success(Json("a")));
  const std::uint64_t second = d->ticket(2);
  d->attempt_done(first, AttemptResult::success(Json("late")));  // stale: ignored
  d->attempt_done(second, AttemptResult::success(Json("b")));
  ASSERT_TRUE(eventually([&] { return r.destroyed.load(); }));
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.seen(), (std::vector<std::string>{"ok:a", "slept", "ok:b"}));
  EXPECT_TRUE(d->abandoned().empty());
}

TEST(AsyncDriverTest, AnAttemptPastItsDeadlineIsAbandonedAndResumesAsATimeout) {
  auto d = std::make_shared<ScriptedCall>();
  Record r;
  d->start(two_attempts_with_a_sleep(*d, SteadyClock::now() + 5ms, &r));
  const std::uint64_t first = d->ticket(1);
  const std::uint64_t second = d->ticket(2);
  EXPECT_EQ(d->abandoned(), std::vector<std::uint64_t>{first});
  d->attempt_done(first, AttemptResult::success(Json("too late")));
  d->attempt_done(second, AttemptResult::success(Json("b")));
  ASSERT_TRUE(eventually([&] { return r.destroyed.load(); }));
  EXPECT_EQ(r.seen(), (std::vector<std::string>{"timeout", "slept", "ok:b"}));
}

TEST(AsyncDriverTest, AnAttemptIsToldItsContextItsStepCopiedForTheDriversLife) {
  const StepIdentity step{"api#a", "k1"};
  for (const std::optional<StepIdentity>& in :
       {std::optional(step), std::optional<StepIdentity>()}) {
    SCOPED_TRACE(in ? "a flow step" : "outside a flow");
    auto d = std::make_shared<ScriptedCall>();
    Record r;
    const Instant deadline = SteadyClock::now() + 1h;
    d->start(one_attempt(*d, in, deadline, &r));
    d->ticket(1);
    // Cancelled while its attempt runs: the call's frame goes, and the step in it...
    d->cancel();
    ASSERT_TRUE(eventually([&] { return r.destroyed.load(); }));
    // ...but not what the attempt was told, which names the driver's own copy.
    const AttemptContext told = d->told().at(0);
    EXPECT_EQ(told.attempt, 3u);
    EXPECT_EQ(told.deadline, std::optional(deadline));
    EXPECT_EQ(told.step, d->step());
    ASSERT_EQ(told.step != nullptr, in.has_value());
    if (told.step) {
      EXPECT_EQ(told.step->step_key, "api#a");
      EXPECT_EQ(told.step->idempotency_key, std::optional<std::string>("k1"));
    }
  }
}

TEST(AsyncDriverTest, CancellingDropsTheCallAtItsWait) {
  struct Case {
    const char* name;
    bool during_sleep;
  };
  for (const Case c : {Case{"waiting for an attempt", false}, Case{"sleeping", true}}) {
    SCOPED_TRACE(c.name);
    auto d = std::make_shared<ScriptedCall>();
    Record r;
    d->start(two_attempts_with_a_sleep(*d, std::nullopt, &r));
    const std::uint64_t first = d->ticket(1);
    if (c.during_sleep) {
      // Completing the first attempt sends the call into its one-millisecond sleep; a
      // cancellation then either finds it sleeping or waiting for attempt 2.
      d->attempt_done(first, AttemptResult::success(Json("a")));
    }
    d->cancel();
    EXPECT_TRUE(d->cancelled());
    ASSERT_TRUE(eventually([&] { return r.destroyed.load(); }));
    EXPECT_FALSE(r.finished);
    if (!c.during_sleep) {
      EXPECT_EQ(d->abandoned(), std::vector<std::uint64_t>{first});
      d->attempt_done(first, AttemptResult::success(Json("ignored")));
    }
  }
}

TEST(AsyncDriverTest, MutexWaitersAreAdmittedInOrderAndACancelledOneLeavesTheQueue) {
  FifoMutex m;
  m.lock();  // held by the test, so every call queues
  std::vector<std::shared_ptr<ScriptedCall>> calls;
  std::vector<std::unique_ptr<Record>> records;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::make_shared<ScriptedCall>());
    records.push_back(std::make_unique<Record>());
    calls[i]->start(
        locked_section(*calls[i], m, "call" + std::to_string(i), records[i].get(), false));
  }
  EXPECT_EQ(m.queue_length(), 4u);
  calls[1]->cancel();
  ASSERT_TRUE(eventually([&] { return records[1]->destroyed.load(); }));
  EXPECT_EQ(m.queue_length(), 3u);
  m.unlock();
  for (int i : {0, 2, 3}) {
    ASSERT_TRUE(eventually([&] { return records[i]->destroyed.load(); }));
    EXPECT_TRUE(records[i]->finished);
  }
  EXPECT_FALSE(records[1]->finished);
  EXPECT_TRUE(m.try_lock());  // the last one's guard released it with its frame
  m.unlock();
}

TEST(AsyncDriverTest, ACallCancelledWhileRunningReleasesWhatItHolds) {
  FifoMutex m;
  auto d = std::make_shared<ScriptedCall>();
  Record r;
  d->start(locked_section(*d, m, "inside", &r, true));
  ASSERT_TRUE(eventually([&] { return r.destroyed.load(); }));
  EXPECT_EQ(r.seen(), std::vector<std::string>{"inside"});
  EXPECT_FALSE(r.finished);
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

}  // namespace
}  // namespace vorn
