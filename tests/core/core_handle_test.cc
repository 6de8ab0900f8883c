#include "core/core_handle.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/eventually.h"
#include "../support/temp_dir.h"
#include "core/core_flow.h"
#include "core/reentry.h"
#include "flow/heartbeat.h"
#include "runtime/async_driver.h"
#include "runtime/worker_pool.h"

namespace vorn::core {
namespace {

using ::vorn::testing::eventually;

using namespace std::chrono_literals;
using vorn::testing::TempDir;

Request step(std::string name, std::string target = "api") {
  Request r;
  r.target = std::move(target);
  r.op = "call";
  r.idempotent = true;
  r.args_hash = std::move(name);
  return r;
}

// An effect on the calling thread: succeeds, after `before` has run.
class SyncEffect final : public Effect {
 public:
  explicit SyncEffect(std::function<void()> before = nullptr,
                      AttemptResult result = AttemptResult::success(Json("ok")))
      : before_(std::move(before)), result_(std::move(result)) {}
  AttemptResult call(const AttemptContext&) override {
    ++calls;
    InEffectScope in_effect;  // as the binding marks a synchronous effect
    if (before_) before_();
    return result_;
  }
  std::atomic<int> calls{0};

 private:
  std::function<void()> before_;
  AttemptResult result_;
};

// An asynchronous call as the binding's bridge makes one: CoreHandle::call driven on the
// worker pool, its attempts answered from a pool thread.
class AsyncCall final : public AsyncDriver, public Effect {
 public:
  AsyncCall(std::shared_ptr<CoreHandle> core, std::shared_ptr<FlowSlot> slot, Request request)
      : AsyncDriver(WorkerPool::acquire()),
        core_(std::move(core)),
        slot_(std::move(slot)),
        request_(std::move(request)) {}

  void launch() { start(run()); }
  bool done() const { return done_.load(); }
  const Result<CallResult, VornError>& result() const { return *result_; }

  AttemptResult call(const AttemptContext&) override { return AttemptResult::success(nullptr); }

 private:
  RootTask run() {
    CallResult called;
    Status<VornError> done =
        co_await core_->call(*this, *slot_, request_, *this, std::nullopt, false, called);
    called.slot.unlock();
    if (done.ok()) {
      result_.emplace(std::move(called));
    } else {
      result_.emplace(std::move(done).error());
    }
    finished();
    done_ = true;
  }
  void start_attempt(const AttemptContext&, std::uint64_t ticket) override {
    auto self = std::static_pointer_cast<AsyncCall>(shared_from_this());
    WorkerPool::acquire()->post(
        [self, ticket] { self->attempt_done(ticket, AttemptResult::success(Json("async"))); });
  }
  void abandon_attempt(std::uint64_t) override {}

  std::shared_ptr<CoreHandle> core_;
  std::shared_ptr<FlowSlot> slot_;
  Request request_;
  std::optional<Result<CallResult, VornError>> result_;
  std::atomic<bool> done_{false};
};

// An awaited clock read as the binding's bridge makes one: journal_time_on driven on the
// worker pool.
class AsyncRead final : public AsyncDriver {
 public:
  AsyncRead(std::shared_ptr<FlowSlot> slot, std::int64_t now_ms)
      : AsyncDriver(WorkerPool::acquire()), slot_(std::move(slot)), now_ms_(now_ms) {}

  void launch() { start(run()); }
  bool done() const { return done_.load(); }
  // Absent when the slot held no flow.
  const std::optional<Result<std::int64_t, VornError>>& value() const { return value_; }

 private:
  RootTask run() {
    value_ = co_await CoreHandle::journal_time_on(*this, *slot_, "py:time#-", now_ms_);
    finished();
    done_ = true;
  }
  void start_attempt(const AttemptContext&, std::uint64_t) override {}
  void abandon_attempt(std::uint64_t) override {}

  std::shared_ptr<FlowSlot> slot_;
  std::int64_t now_ms_;
  std::optional<Result<std::int64_t, VornError>> value_;
  std::atomic<bool> done_{false};
};

#if !defined(__SANITIZE_THREAD__)
// Takes and releases a slot across a fork, as a call running at that moment would; the
// analysis does not follow a lock held over a process's life.
void hold(FifoMutex& m) NO_THREAD_SAFETY_ANALYSIS {
  m.lock();
}
void release(FifoMutex& m) NO_THREAD_SAFETY_ANALYSIS {
  m.unlock();
}
#endif

struct Fixture {
  explicit Fixture(bool paused = true) {
    CoreHandle::Options options;
    options.paused = paused;
    options.journal_path = (dir.path() / "journal.db").string();
    auto created = CoreHandle::create(std::move(options));
    EXPECT_TRUE(created.ok());
    core = std::move(created).value();
  }

  FlowEntry entry(std::string args_hash) const {
    FlowEntry e;
    e.entrypoint = "py:jobs:main";
    e.args_hash = std::move(args_hash);
    return e;
  }

  std::shared_ptr<CoreFlow> open(std::string args_hash) {
    auto flow = core->open_flow(entry(std::move(args_hash)));
    EXPECT_TRUE(flow.ok()) << (flow.ok() ? "" : flow.error().message);
    return flow.ok() ? std::move(flow).value() : nullptr;
  }

  // The effect steps recorded for `flow_id`, as "{seq}:{step key}".
  std::vector<std::string> steps(const journal::FlowId& flow_id) {
    std::vector<std::string> out;
    auto rows = core->steps_for_flow(flow_id);
    EXPECT_TRUE(rows.ok());
    for (const auto& s : rows.value()) {
      if (s.outcome.kind == journal::StepKind::kEffect) out.push_back(s.step_key);
    }
    return out;
  }

  TempDir dir;
  std::shared_ptr<CoreHandle> core;
};

TEST(CoreHandle, CallsOutsideAFlowGoToTheEngineAndShareItsState) {
  Fixture f;
  ASSERT_TRUE(
      f.core->configure(Json::parse(R"({"target": {"api": {"breaker": {"failures": 1}}}})")).ok());
  SyncEffect failing(nullptr, AttemptResult::failure(ErrorClass::kConn, "down"));
  auto first = f.core->execute(*f.core->active_slot(), step("a"), failing, std::nullopt);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->replayed);
  EXPECT_FALSE(first->slot.owns());
  // Opened by the handle's call, the breaker rejects a flow's call to the same target.
  auto flow = f.open("one");
  SyncEffect ok;
  auto rejected = f.core->execute(*flow->slot(), step("b"), ok, std::nullopt);
  ASSERT_TRUE(rejected.ok());
  ASSERT_TRUE(rejected->outcome.error);
  EXPECT_EQ(rejected->outcome.error->code, ErrorCode::kBreakerOpen);
  EXPECT_EQ(rejected->replayed, std::optional<bool>(false));
  EXPECT_EQ(ok.calls, 0);
}

// Mixed callers of one flow are admitted, numbered and journaled in the order they asked:
// a synchronous step holds the slot while an asynchronous call, a thread and another
// asynchronous call queue behind it.
TEST(CoreHandle, MixedSyncAndAsyncCallersAreAdmittedInArrivalOrder) {
  Fixture f(/*paused=*/false);
  auto flow = f.open("mixed");
  std::shared_ptr<FlowSlot> slot = flow->slot();

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> first_running{false};
  SyncEffect holding([&] {
    first_running = true;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  std::thread first([&] { (void)f.core->execute(*slot, step("first"), holding, std::nullopt); });
  ASSERT_TRUE(eventually([&] { return first_running.load(); }));

  // The first step's effect is still running: the next calls are admitted, numbered and
  // run meanwhile, in the order they came.
  auto a = std::make_shared<AsyncCall>(f.core, slot, step("async-a"));
  a->launch();
  ASSERT_TRUE(eventually([&] { return a->done(); }));
  SyncEffect plain;
  std::thread sync_b([&] { (void)f.core->execute(*slot, step("sync-b"), plain, std::nullopt); });
  sync_b.join();
  auto c = std::make_shared<AsyncCall>(f.core, slot, step("async-c"));
  c->launch();
  ASSERT_TRUE(eventually([&] { return c->done(); }));
  EXPECT_TRUE(first_running.load());

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_EQ(a->result()->replayed, std::optional<bool>(false));
  EXPECT_EQ(f.steps(flow->flow_id()),
            (std::vector<std::string>{"api#first", "api#async-a", "api#sync-b", "api#async-c"}));
  ASSERT_TRUE(flow->exit(journal::FlowStatus::kCompleted).ok());
}

// Code that a running call reaches on its own thread would wait for that call: it is
// recognised, on this thread only, for the clock box and for the call's slot.
TEST(CoreHandle, ACallMadeFromInsideAnEffectIsRecognisedAsNested) {
  for (bool paused : {true, false}) {
    SCOPED_TRACE(paused ? "paused" : "real clock");
    Fixture f(paused);
    auto flow = f.open("outer");
    std::shared_ptr<FlowSlot> own = flow->slot();
    std::shared_ptr<FlowSlot> active = f.core->active_slot();
    bool nested_own = false, nested_other_slot = false, without_mark = true;
    std::atomic<bool> other_thread{true};
    SyncEffect effect([&] {
      nested_own = f.core->nested_on_this_thread(*own);
      nested_other_slot = f.core->nested_on_this_thread(*active);
      std::thread([&] { other_thread = f.core->nested_on_this_thread(*own); }).join();
    });
    ASSERT_TRUE(f.core->execute(*own, step("s"), effect, std::nullopt).ok());
    EXPECT_TRUE(nested_own);
    EXPECT_TRUE(nested_other_slot);  // the effect marks its thread, whichever slot is asked
    EXPECT_FALSE(other_thread);
    // Outside any call, without the mark, nothing is nested.
    without_mark = f.core->nested_on_this_thread(*own);
    EXPECT_FALSE(without_mark);
    // A read of the flow waits for its slot; from inside a step of another flow it does
    // not wait for itself (the slots are independent).
    auto other = f.open("other");
    std::optional<Result<std::int64_t, VornError>> read;
    SyncEffect reading([&] { read = f.core->journal_time(*other->slot(), "py:time#-", 7); });
    ASSERT_TRUE(f.core->execute(*own, step("t"), reading, std::nullopt).ok());
    ASSERT_TRUE(read && read->ok());
    EXPECT_EQ(read->value(), 7);
  }
}

TEST(CoreHandle, SeveralFlowsRunConcurrentlyEachJournalingItsOwnSteps) {
  Fixture f(/*paused=*/false);
  constexpr int kFlows = 12, kSteps = 5, kThreads = 4;
  std::vector<std::shared_ptr<CoreFlow>> flows;
  for (int i = 0; i < kFlows; ++i) flows.push_back(f.open("f" + std::to_string(i)));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kFlows; i += kThreads) {
        for (int s = 0; s < kSteps; ++s) {
          SyncEffect ok;
          auto r = f.core->execute(*flows[i]->slot(),
                                   step("f" + std::to_string(i) + "-s" + std::to_string(s)), ok,
                                   std::nullopt);
          EXPECT_TRUE(r.ok() && r->outcome.ok);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kFlows; ++i) {
    std::vector<std::string> want;
    for (int s = 0; s < kSteps; ++s) {
      want.push_back("api#f" + std::to_string(i) + "-s" + std::to_string(s));
    }
    EXPECT_EQ(f.steps(flows[i]->flow_id()), want);
    ASSERT_TRUE(flows[i]->exit(journal::FlowStatus::kCompleted).ok());
  }
  EXPECT_EQ(f.core->report()["targets"]["api"]["calls"], kFlows * kSteps);
}

TEST(CoreHandle, AFlowIsOpenOnceInTheProcess) {
  Fixture f;
  Fixture other;  // a second handle on another journal: the rule is process-wide
  const std::string id = "py:jobs:main#same#";
  const std::string already = "flow " + id + " is already open in this process (VORN-E030)";
  auto flow = f.open("same");
  ASSERT_TRUE(flow);

  struct Case {
    const char* name;
    std::function<Result<FlowInfo, VornError>()> open;
  };
  auto as_info = [](Result<std::shared_ptr<CoreFlow>, VornError> r) -> Result<FlowInfo, VornError> {
    if (!r.ok()) return std::move(r).error();
    return r.value()->info();
  };
  const Case refused[] = {
      {"open_flow again", [&] { return as_info(f.core->open_flow(f.entry("same"))); }},
      {"open_flow on another handle",
       [&] { return as_info(other.core->open_flow(other.entry("same"))); }},
      {"enter_flow", [&] { return f.core->enter_flow(f.entry("same")); }},
      {"enter_flow on another handle", [&] { return other.core->enter_flow(other.entry("same")); }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = c.open();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, ErrorCode::kFlowLeased);
    EXPECT_EQ(r.error().message, already);
  }

  // Closed, the flow may be opened again, as the active flow of one handle, which may enter
  // it again (replacing it) while it keeps every other opener out.
  ASSERT_TRUE(flow->exit(journal::FlowStatus::kFailed).ok());
  EXPECT_FALSE(flow->slot());
  ASSERT_TRUE(f.core->enter_flow(f.entry("same")).ok());
  ASSERT_TRUE(f.core->enter_flow(f.entry("same")).ok());
  CoreHandle::Options same_journal;
  same_journal.paused = true;
  same_journal.journal_path = (f.dir.path() / "journal.db").string();
  auto twin = CoreHandle::create(std::move(same_journal));
  ASSERT_TRUE(twin.ok());
  const Case twin_enters{"enter_flow on another handle of the same journal",
                         [&] { return (*twin)->enter_flow(f.entry("same")); }};
  for (const Case& c : {refused[0], refused[1], refused[3], twin_enters}) {
    SCOPED_TRACE(std::string("while active: ") + c.name);
    auto r = c.open();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, already);
  }
  ASSERT_TRUE(f.core->exit_flow(journal::FlowStatus::kCompleted).ok());
  ASSERT_TRUE(other.core->enter_flow(other.entry("same")).ok());
  EXPECT_FALSE(f.core->enter_flow(f.entry("same")).ok());  // now the other handle's
  ASSERT_TRUE(other.core->exit_flow(journal::FlowStatus::kCompleted).ok());
  auto reopened = f.open("same");
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->info().replay);  // completed as the active flow
}

// An awaited read queues for the flow's slot when it starts, like a step, and is journaled
// in that place, after the step started before it, without waiting for that step's effect;
// on a closed flow it finds no flow.
TEST(CoreHandle, AnAwaitedReadTakesItsPlaceAmongTheFlowsSteps) {
  Fixture f(/*paused=*/false);
  auto flow = f.open("reads");
  std::shared_ptr<FlowSlot> slot = flow->slot();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> first_running{false};
  SyncEffect holding([&] {
    first_running = true;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  std::thread first([&] { (void)f.core->execute(*slot, step("first"), holding, std::nullopt); });
  ASSERT_TRUE(eventually([&] { return first_running.load(); }));

  auto read = std::make_shared<AsyncRead>(slot, 1000);
  {
    // Behind a step's bookkeeping (the slot held) it waits in the queue.
    FifoLock bookkeeping(slot->mu);
    read->launch();
    ASSERT_TRUE(eventually([&] { return slot->mu.queue_length() == 1; }));
    EXPECT_FALSE(read->done());
  }
  ASSERT_TRUE(eventually([&] { return read->done(); }));
  EXPECT_TRUE(first_running.load());  // the first step is still in flight
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  ASSERT_TRUE(read->value() && read->value()->ok());
  EXPECT_EQ(read->value()->value(), 1000);
  auto rows = f.core->steps_for_flow(flow->flow_id());
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> keys;
  for (const auto& s : rows.value()) keys.push_back(s.step_key);
  EXPECT_EQ(keys, (std::vector<std::string>{"flow:attempt", "api#first", "py:time#-"}));

  ASSERT_TRUE(flow->exit(journal::FlowStatus::kCompleted).ok());
  auto late = std::make_shared<AsyncRead>(slot, 5);
  late->launch();
  ASSERT_TRUE(eventually([&] { return late->done(); }));
  EXPECT_FALSE(late->value());
}

TEST(CoreHandle, AClosedFlowRefusesCallsAndExitIsANoOp) {
  Fixture f;
  auto flow = f.open("closing");
  std::shared_ptr<FlowSlot> slot = flow->slot();  // kept by a caller across the exit
  ASSERT_TRUE(flow->exit(journal::FlowStatus::kCompleted).ok());
  SyncEffect ok;
  auto refused = f.core->execute(*slot, step("late"), ok, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, ErrorCode::kOperationFailed);
  EXPECT_EQ(refused.error().message, "flow py:jobs:main#closing# is closed");
  EXPECT_EQ(ok.calls, 0);
  EXPECT_FALSE(f.core->journal_time(*slot, "k", 1));
  EXPECT_TRUE(flow->exit(journal::FlowStatus::kFailed).ok());  // nothing happens
  auto rows = f.core->flows_by_entrypoint("py:jobs:main");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().status, journal::FlowStatus::kCompleted);
}

// The ids of this process's lease heartbeat threads.
std::set<std::string> heartbeat_threads() {
  std::set<std::string> tids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == flow::kHeartbeatThreadName.substr(0, 15)) tids.insert(task.path().filename());
  }
  return tids;
}

TEST(CoreHandle, KeepsItsJournalsHeartbeatThreadFromFlowToFlowAndJoinsItWhenItGoes) {
  auto f = std::make_unique<Fixture>();
  std::set<std::string> first;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto flow = f->open("f" + std::to_string(i));
    ASSERT_TRUE(flow);
    ASSERT_TRUE(flow->exit(journal::FlowStatus::kCompleted).ok());
    ASSERT_TRUE(f->core->enter_flow(f->entry("active" + std::to_string(i))).ok());
    ASSERT_TRUE(f->core->exit_flow(journal::FlowStatus::kCompleted).ok());
    if (i == 0) first = heartbeat_threads();
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(heartbeat_threads(), first);  // one thread, not one per flow
  }
  f.reset();
  EXPECT_TRUE(eventually([] { return heartbeat_threads().empty(); }));
}

// A forked child never touches what its parent has open: inherited flows are closed
// there, the active flow is not the child's, and the clock box is made anew.
TEST(CoreHandle, AForkedChildClosesInheritedFlowsAndMakesItsOwnClock) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot run a multi-threaded process's forked child";
#else
  Fixture f;
  auto flow = f.open("forked");
  ASSERT_TRUE(f.core->enter_flow(f.entry("active")).ok());
  // The parent holds its flow's slot and its clock box at the fork, as a running call would.
  std::shared_ptr<FlowSlot> slot = flow->slot();
  hold(slot->mu);
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    int failures = 0;
    auto check = [&](bool ok) { failures += ok ? 0 : 1; };
    check(!flow->slot());
    check(flow->exit(journal::FlowStatus::kCompleted).ok());
    SyncEffect ok;
    // The active slot is empty here: the call goes to the engine, on a fresh clock box.
    auto r = f.core->execute(*f.core->active_slot(), step("child"), ok, std::nullopt);
    check(r.ok() && !r->replayed && r->outcome.ok);
    // Nothing is open in the child: the inherited claims do not count here.
    auto again = f.core->open_flow(f.entry("forked"));
    check(!again.ok() && again.error().code == ErrorCode::kFlowLeased);  // leased by the parent
    check(again.ok() ||
          again.error().message.find("leased by another holder") != std::string::npos);
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  release(slot->mu);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's flow is untouched by the child.
  SyncEffect ok;
  auto r = f.core->execute(*flow->slot(), step("parent"), ok, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(f.steps(flow->flow_id()), std::vector<std::string>{"api#parent"});
  ASSERT_TRUE(flow->exit(journal::FlowStatus::kCompleted).ok());
#endif
}

}  // namespace
}  // namespace vorn::core
