/*
 * Tests the engine's call chain: how attempts are counted, the codes and messages of terminal
 * errors, the check of the envelope version, reconfiguring a running engine, the order of report
 * rows, and reports taken while other threads are calling. Most cases use EngineFixture on a
 * paused virtual clock with a ScriptedEffect. HangingRuntime wraps a CurrentThreadRuntime so that
 * attempts with a deadline never answer, and ReadingEffect records what the engine told the effect
 * about payload reads. One case runs each policy both through the chain's coroutine and through
 * execute_here and compares the two. The last test uses real threads and SteadyClock.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/attempt_error.h"
#include "engine_test_support.h"

namespace vorn {
namespace {

using testing::EngineFixture;
using testing::fail;
using testing::make_request;
using testing::ScriptedEffect;

// A paused runtime whose attempts never answer before their deadline, as an asynchronous
// effect that hangs would: an attempt with a deadline is abandoned when it passes.
class HangingRuntime final : public Runtime {
 public:
  // The clock, sleeps and resumption go straight to the inner runtime, so only attempts behave
  // differently from it.
  Instant now() const override { return inner.now(); }
  bool sleep_inline(std::uint64_t ms) override { return inner.sleep_inline(ms); }
  void resume_after(std::uint64_t ms, std::coroutine_handle<> h) override {
    inner.resume_after(ms, h);
  }
  bool attempt_inline(Effect& effect, const AttemptContext& context,
                      std::optional<AttemptResult>* out) override {
    // Attempts without a deadline run normally, which is why the call that is not idempotent below
    // succeeds.
    if (!context.deadline) return inner.attempt_inline(effect, context, out);
    // The inner virtual clock jumps to the deadline and out is left empty, which counts as no
    // answer. With a 50ms timeout each attempt costs exactly 50ms.
    inner.advance(whole_ms_between(inner.now(), *context.deadline));
    out->reset();
    return true;
  }
  void attempt_then_resume(Effect& effect, const AttemptContext& context,
                           std::optional<AttemptResult>* out, std::coroutine_handle<> h) override {
    // The attempt finishes synchronously and the coroutine resumes at once, so the whole task
    // completes inside task.start().
    attempt_inline(effect, context, out);
    h.resume();
  }
  CurrentThreadRuntime inner{true};
};

TEST(Engine, NoPolicyMakesOneAttempt) {
  EngineFixture f;
  ScriptedEffect ok({AttemptResult::success(Json{{"a", 1}})});
  Outcome o = f.run(make_request(), ok);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.attempts, 1u);
  EXPECT_EQ(*o.payload, (Json{{"a", 1}}));
  EXPECT_EQ(o.trace_id, "t-000001");

  ScriptedEffect conn({fail(ErrorClass::kConn, "refused")});
  o = f.run(make_request(), conn);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->code, ErrorCode::kAttemptsExhausted);
  EXPECT_EQ(o.error->message, "GET /x failed 1/1 attempts (last: conn). refused");
  EXPECT_EQ(o.trace_id, "t-000002");

  ScriptedEffect not_found({fail(ErrorClass::kHttp, "", 404)});
  o = f.run(make_request(), not_found);
  EXPECT_EQ(o.error->code, ErrorCode::kNotRetryable);
  EXPECT_EQ(o.error->message, "GET /x failed (http 404); error class is not retryable per policy.");
}

// An effect that answers from a script, as ScriptedEffect, and notes whether the engine
// told it that a layer reads the payload.
class ReadingEffect final : public Effect {
 public:
  explicit ReadingEffect(std::vector<AttemptResult> script) : script_(std::move(script)) {}
  AttemptResult call(const AttemptContext&) override {
    read.push_back(payload_read());
    // The index is clamped to the end of the script, so the last result repeats. A script of {ok}
    // answers ok on every call.
    return script_[std::min(read.size(), script_.size()) - 1];
  }
  std::vector<bool> read;

 private:
  std::vector<AttemptResult> script_;
};

// A synchronous call run here (execute_here: without the chain's frames when it asks for
// one plain attempt) ends exactly as the chain's coroutine ends it, counts the same, and
// tells its effect whether a layer reads the payload.
TEST(Engine, CallRunHereEndsAsTheChainEndsIt) {
  const AttemptResult ok = AttemptResult::success(Json{{"id", 7}});
  const AttemptResult conn = fail(ErrorClass::kConn, "refused");
  struct Case {
    const char* policy;
    std::uint32_t version;
    std::vector<AttemptResult> script;
    int calls;
    std::vector<bool> read;  // what the effect was told, attempt by attempt
  };
  // Each read vector has one entry per attempt across all calls. With version 2 the effect is
  // never called. With the breaker policy, the first call fails and opens the breaker for 1h, so
  // the next two calls make no attempt. With the cache, the second call is a hit, and the one
  // attempt is told that its payload is read.
  const std::vector<Case> cases = {
      {R"({})", 1, {ok}, 2, {false, false}},
      {R"({})", 1, {conn}, 1, {false}},
      {R"({})", 2, {ok}, 1, {}},
      {R"({"target": {"api": {"timeout": "1s"}}})", 1, {ok}, 1, {false}},
      {R"({"target": {"api": {"breaker": {"failures": 1, "cooldown": "1h"}}}})",
       1,
       {conn, ok},
       3,
       {false}},
      {R"j({"target": {"api": {"retry": {"attempts": 3, "schedule": "fixed(10ms)"}}}})j",
       1,
       {conn, conn, ok},
       1,
       {false, false, false}},
      {R"({"target": {"api": {"rate": "1/s"}}})", 1, {ok}, 2, {false, false}},
      {R"({"target": {"api": {"cache": {"ttl": "1m"}}}})", 1, {ok}, 2, {true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + " v" + std::to_string(c.version));
    EngineFixture chain, here;
    chain.configure(c.policy);
    here.configure(c.policy);
    ReadingEffect chain_effect(c.script), here_effect(c.script);
    Request request = make_request();
    request.v = c.version;
    request.args_hash = "a1";  // cacheable
    for (int i = 0; i < c.calls; ++i) {
      const Outcome expected = chain.run(request, chain_effect);
      Outcome outcome;
      // execute_here writes straight into outcome and returns no task, so nothing is started or
      // awaited here.
      here.engine->execute_here(here.rt, request, here_effect, outcome);
      EXPECT_EQ(outcome.ok, expected.ok);
      EXPECT_EQ(outcome.payload, expected.payload);
      EXPECT_EQ(outcome.error.has_value(), expected.error.has_value());
      if (outcome.error && expected.error) {
        EXPECT_EQ(outcome.error->code, expected.error->code);
        EXPECT_EQ(outcome.error->message, expected.error->message);
      }
      EXPECT_EQ(outcome.attempts, expected.attempts);
      EXPECT_EQ(outcome.from_cache, expected.from_cache);
      EXPECT_EQ(outcome.waits_ms, expected.waits_ms);
      EXPECT_EQ(outcome.throttle_wait_ms, expected.throttle_wait_ms);
      EXPECT_EQ(outcome.breaker, expected.breaker);
      EXPECT_EQ(outcome.trace_id, expected.trace_id);
    }
    // The counters must match as well as the outcomes, so both paths count calls, attempts and
    // settlements alike.
    EXPECT_EQ(here.engine->report(here.rt.now()), chain.engine->report(chain.rt.now()));
    EXPECT_EQ(here_effect.read, c.read);
    EXPECT_EQ(chain_effect.read, c.read);
  }
}

TEST(Engine, EnvelopeVersionIsCheckedBeforeAnything) {
  EngineFixture f;
  // A breaker that opens at one failure shows that the version rejection counts as a failure but
  // does not open it.
  f.configure(R"({"target": {"api": {"breaker": {"failures": 1}}}})");
  ScriptedEffect effect({AttemptResult::success(nullptr)});
  Request r = make_request();
  r.v = 0;
  Outcome o = f.run(r, effect);
  EXPECT_EQ(o.error->code, ErrorCode::kUnsupportedVersion);
  EXPECT_EQ(o.error->message, "unsupported envelope version 0");
  EXPECT_TRUE(effect.calls.empty());
  Json report = f.engine->report(f.rt.now());
  EXPECT_EQ(report["targets"]["api"]["calls"], 1);
  EXPECT_EQ(report["targets"]["api"]["failures"], 1);
  EXPECT_EQ(report["targets"]["api"]["breaker_opens"], 0);
}

// A target's resolved policy is kept with its state, so a new policy must still reach
// targets already seen, while their counters and breaker carry over.
TEST(Engine, NewPolicyReachesTargetsAlreadySeen) {
  EngineFixture f;
  f.configure(R"({"target": {"api": {"breaker": {"failures": 1, "cooldown": "1s"}}}})");
  ScriptedEffect failing({fail(ErrorClass::kConn, "refused"), fail(ErrorClass::kConn, "refused"),
                          AttemptResult::success(nullptr)});
  // The first call uses script entry one and opens the breaker, and the second call is rejected
  // without consuming an entry.
  EXPECT_EQ(f.run(make_request(), failing).error->code, ErrorCode::kAttemptsExhausted);
  EXPECT_EQ(f.run(make_request(), failing).error->code, ErrorCode::kBreakerOpen);
  f.configure(
      R"js({"defaults": {"outbound": {"retry": {"attempts": 2, "schedule": "fixed(0ms)"}}}})js");
  // No virtual time has passed, yet the call is not rejected under the new policy, which names no
  // breaker. It uses entries two and three, a conn failure and then success, so it makes two
  // attempts.
  Outcome o = f.run(make_request(), failing);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.attempts, 2u);
  f.configure("{}");
  ScriptedEffect once({fail(ErrorClass::kConn, "refused")});
  EXPECT_EQ(f.run(make_request(), once).attempts, 1u);
  Json api = f.engine->report(f.rt.now())["targets"]["api"];
  // There are four calls, and their attempts add up to four: 1 for the first, 0 for the rejection,
  // 2 for the retried call and 1 for the last. The breaker opened once and is still counted.
  EXPECT_EQ(api["calls"], 4);
  EXPECT_EQ(api["attempts"], 4);
  EXPECT_EQ(api["breaker_opens"], 1);
}

// Report rows are in byte-wise key order whatever order the targets were first seen in.
TEST(Engine, ReportListsTargetsInByteOrder) {
  EngineFixture f;
  // The keys include the empty string and a two-byte key that is not ASCII. In the expected order,
  // the empty key sorts first and the non-ASCII key last, because its first byte is above every
  // ASCII byte.
  const std::vector<std::string> keys = {"b", "B", "llm:z", "a.b", "\xc3\xa9", "a", ""};
  for (const std::string& key : keys) {
    ScriptedEffect ok({AttemptResult::success(nullptr)});
    Request r = make_request();
    r.target = key;
    f.run(r, ok);
  }
  const Json report = f.engine->report(f.rt.now());
  std::vector<std::string> listed;
  for (const auto& [key, row] : report["targets"].items()) listed.push_back(key);
  EXPECT_EQ(listed, (std::vector<std::string>{"", "B", "a", "a.b", "b", "llm:z", "\xc3\xa9"}));
}

TEST(Engine, TimedOutAttemptsEndWithE011) {
  HangingRuntime rt;
  // This engine runs without a fixture, so its start time is the hanging runtime's own virtual
  // now.
  Engine engine(rt.now(), nullptr);
  ASSERT_TRUE(engine
                  .configure(Json::parse(R"j({"target": {"api": {"timeout": "50ms",
                      "retry": {"attempts": 2, "schedule": "fixed(10ms)"}}}})j"))
                  .ok());
  ScriptedEffect effect({AttemptResult::success(nullptr)});
  const Request idempotent = make_request();
  Outcome o;
  Task<void> task = engine.execute(rt, idempotent, effect, o);
  task.start();
  ASSERT_TRUE(task.done());
  task.take();
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->code, ErrorCode::kAttemptTimedOut);
  EXPECT_EQ(o.error->error_class, ErrorClass::kTimeout);
  EXPECT_EQ(o.error->message,
            "GET /x exceeded its policy timeout on attempt 2/2. no response "
            "within 50ms");
  EXPECT_EQ(o.waits_ms, std::vector<std::uint64_t>{10});
  // 110 = a 50ms timeout on attempt one, plus the 10ms retry wait, plus a 50ms timeout on attempt
  // two.
  EXPECT_EQ(engine.elapsed_ms(rt.now()), 110u);

  // A request that is not idempotent gets no deadline at all.
  const Request not_idempotent = make_request("api", false);
  // Without a deadline, HangingRuntime hands the attempt to the inner runtime, so the scripted
  // success comes back.
  Outcome plain = [&] {
    Outcome o;
    Task<void> t = engine.execute(rt, not_idempotent, effect, o);
    t.start();
    t.take();
    return o;
  }();
  EXPECT_TRUE(plain.ok);
}

TEST(AttemptError, MessagesTrimTrailingUnicodeSpace) {
  AttemptError failure;
  failure.error_class = ErrorClass::kConn;
  failure.message = "reset \t\xe3\x80\x80\xc2\xa0";  // ends with U+3000 and U+00A0
  OutcomeError e =
      terminal_attempt_error(ErrorCode::kNotIdempotent, failure, "POST /x", 1, 3, std::nullopt);
  // The trailing tab and Unicode spaces are stripped, so the detail ends in "reset", after the
  // fixed not-idempotent sentence.
  EXPECT_EQ(e.message,
            "POST /x failed (conn). Not retried: call is not idempotent \xe2\x80\x94 observed, not "
            "retried. reset");
  std::string run = "abc";
  failure.message = "";
  // An empty message adds no detail, and a TraceRef adds a trace pointer built from the run string
  // and the number 7.
  e = terminal_attempt_error(ErrorCode::kAttemptsExhausted, failure, "op", 3, 3, TraceRef{&run, 7});
  EXPECT_EQ(e.message, "op failed 3/3 attempts (last: conn). trace: vorn trace abc#7");
}

TEST(Engine, IndependentEnginesCountTheirOwnCalls) {
  EngineFixture a, b;
  ScriptedEffect effect({AttemptResult::success(nullptr)});
  // Trace ids come from a counter in each engine, so engine b starts again at t-000001.
  EXPECT_EQ(a.run(make_request(), effect).trace_id, "t-000001");
  EXPECT_EQ(a.run(make_request(), effect).trace_id, "t-000002");
  EXPECT_EQ(b.run(make_request(), effect).trace_id, "t-000001");
}

// Reports taken while calls on new and old targets run on other threads: every row is one
// consistent reading of its target, rows come in key order, and once the calls are done the
// report holds every target with every call.
TEST(Engine, ReportsBesideRunningCallsAreConsistent) {
  constexpr int kThreads = 2;
  constexpr int kTargets = 1500;
  Engine engine(SteadyClock::now(), nullptr);
  ASSERT_TRUE(engine
                  .configure(Json::parse(R"({"defaults": {"outbound": {"rate": "1000000/s",
      "breaker": {"failures": 3}}}})"))
                  .ok());
  std::atomic<int> running{kThreads};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      ScriptedEffect ok({AttemptResult::success(nullptr)});
      for (int i = 0; i < kTargets; ++i) {
        // 7 and 1500 share no factor, so i*7 mod 1500 visits every target exactly once per thread.
        // With the offset t, the two threads meet each target at different times, and each target
        // ends with two calls.
        Request r = make_request("t" + std::to_string((i * 7 + t) % kTargets));
        CurrentThreadRuntime rt(false);
        Outcome o;
        rt.block_on(engine.execute(rt, r, ok, o));
      }
      --running;
    });
  }
  int reports = 0;
  // At least one report is always taken, even if both threads finish before the loop starts.
  while (running.load() > 0 || reports == 0) {
    const Json report = engine.report(SteadyClock::now());
    std::string previous;
    bool first = true;
    for (const auto& [key, row] : report["targets"].items()) {
      // Keys must strictly increase, so no target appears twice in one report.
      EXPECT_TRUE(first || previous < key);
      const auto count = [&row](const char* name) { return row[name].get<std::uint64_t>(); };
      // A call is counted, then attempted, then settled.
      EXPECT_LE(count("successes") + count("failures"), count("calls")) << key;
      EXPECT_LE(count("attempts"), count("calls")) << key;
      EXPECT_LE(count("successes"), count("attempts")) << key;
      EXPECT_EQ(count("failures"), 0u) << key;
      previous = key;
      first = false;
    }
    ++reports;
  }
  for (std::thread& c : callers) c.join();
  const Json report = engine.report(SteadyClock::now());
  // All 1500 targets appear, and at two calls each the total checked below is 3000.
  ASSERT_EQ(report["targets"].size(), static_cast<std::size_t>(kTargets));
  std::uint64_t calls = 0;
  for (const auto& [key, row] : report["targets"].items()) {
    EXPECT_EQ(row["calls"], row["successes"]) << key;
    EXPECT_EQ(row["calls"], row["attempts"]) << key;
    calls += row["calls"].get<std::uint64_t>();
  }
  EXPECT_EQ(calls, static_cast<std::uint64_t>(kThreads * kTargets));
}

}  // namespace
}  // namespace vorn
