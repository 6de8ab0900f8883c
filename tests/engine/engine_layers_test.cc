// The layers of the call chain that the binding's tests reach only through Python: the
// response cache, response polling, the rate limiter and the report, each on a paused
// engine fixture (virtual clock).

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine_test_support.h"

namespace vorn {
namespace {

using testing::EngineFixture;
using testing::fail;
using testing::make_request;
using testing::ScriptedEffect;

// An effect that answers from a script and notes the engine's clock at every attempt.
class ClockedEffect final : public Effect {
 public:
  ClockedEffect(EngineFixture& f, std::vector<AttemptResult> script)
      : f_(f), inner_(std::move(script)) {}
  // The time is taken before the script answers, so at_ms lists when each attempt started, in ms
  // since the engine began.
  AttemptResult call(const AttemptContext& context) override {
    at_ms.push_back(f_.engine->elapsed_ms(f_.rt.now()));
    return inner_.call(context);
  }
  std::vector<std::uint64_t> at_ms;

 private:
  EngineFixture& f_;
  ScriptedEffect inner_;
};

AttemptResult ok(Json payload) {
  return AttemptResult::success(std::move(payload));
}

// A call the cache can key: its target and its argument hash.
Request keyed(std::string args_hash = "k") {
  Request r = make_request();
  r.args_hash = std::move(args_hash);
  return r;
}

// Reads a single target's counter row out of a fresh report taken at the fixture's current virtual
// time.
Json target_counters(EngineFixture& f, const std::string& target) {
  return f.engine->report(f.rt.now())["targets"][target];
}

TEST(EngineCache, MemoryEntryIsServedStrictlyBeforeItsExpiryAndSkipsEveryLayer) {
  EngineFixture f;
  // The rate of 1/h and the breaker that opens after one failure are there to show that a cache
  // hit goes through neither layer.
  f.configure(R"({"target": {"api": {"cache": {"ttl": "1s"}, "rate": "1/h",
                  "breaker": {"failures": 1, "cooldown": "1h"}}}})");
  struct Step {
    std::uint64_t advance_ms;
    int payload;
    bool from_cache;
    int served;  // the payload the call answers with
  };
  // With a 1s ttl: the live call at t=0 stores payload 1, the call at t=999 is still before expiry
  // and gets 1 from the cache, and the call at t=1000 has reached expiry, so it runs live and
  // answers 3.
  const Step steps[] = {{0, 1, false, 1}, {999, 2, true, 1}, {1, 3, false, 3}};
  std::uint64_t throttled_before = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.payload);
    f.rt.advance(s.advance_ms);
    ScriptedEffect effect({ok(s.payload)});
    Outcome o = f.run(keyed(), effect);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(*o.payload, Json(s.served));
    EXPECT_EQ(o.from_cache, s.from_cache);
    EXPECT_EQ(o.attempts, s.from_cache ? 0u : 1u);
    EXPECT_EQ(effect.calls.size(), s.from_cache ? 0u : 1u);
    // A hit takes no token: the next live call of a 1/h target is the one throttled.
    if (s.from_cache) {
      EXPECT_FALSE(o.throttled);
    }
    // The number of throttled live calls is only counted here, not predicted, and it must equal
    // the report's throttled counter at the end.
    throttled_before += o.throttled ? 1 : 0;
  }
  Json c = target_counters(f, "api");
  EXPECT_EQ(c["cache_hits"], 1);
  EXPECT_EQ(c["calls"], 3);
  EXPECT_EQ(c["successes"], 3);
  EXPECT_EQ(c["throttled"], throttled_before);
}

TEST(EngineCache, FailuresAreNotCachedAndArgumentsSeparateEntries) {
  EngineFixture f;
  f.configure(R"({"target": {"api": {"cache": {"ttl": "1h"}}}})");
  Request a = keyed("a"), b = keyed("b");
  // The conn failure runs first, so the next call for "a" can show that the failure stored
  // nothing.
  ScriptedEffect failing({fail(ErrorClass::kConn)});
  EXPECT_FALSE(f.run(a, failing).ok);
  ScriptedEffect live_a({ok("a")}), live_b({ok("b")}), never({ok("never")});
  EXPECT_FALSE(f.run(a, live_a).from_cache);  // the failure left no entry
  EXPECT_FALSE(f.run(b, live_b).from_cache);
  // The effect named never must not be called, since each argument hash finds its own stored
  // answer.
  EXPECT_EQ(*f.run(a, never).payload, Json("a"));
  EXPECT_EQ(*f.run(b, never).payload, Json("b"));
  EXPECT_TRUE(never.calls.empty());
}

Request job() {
  Request r = make_request("jobs");
  r.op = "GET /jobs/1";
  return r;
}

TEST(EnginePoll, ACallThatNeverFinishesEndsAtItsDeadline) {
  // With a 1s interval, a cycle runs at each whole second up to and including the deadline. 2500ms
  // allows cycles at 0, 1000 and 2000, while 3000ms also allows 3000. With 999ms or 0ms only the
  // first cycle runs.
  const struct {
    const char* deadline;
    std::uint64_t ms;
    std::vector<std::uint64_t> cycles_at;
  } cases[] = {
      {"2500ms", 2500, {0, 1000, 2000}},
      {"3000ms", 3000, {0, 1000, 2000, 3000}},
      {"999ms", 999, {0}},
      {"0ms", 0, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deadline);
    EngineFixture f;
    f.configure((R"({"target": {"jobs": {"poll": {"interval": "1s", "deadline": ")" +
                 std::string(c.deadline) +
                 R"(", "until": {"field": "state", "terminal": ["done", "failed"]}}}}})")
                    .c_str());
    ClockedEffect service(f, {ok(Json{{"state", "running"}})});
    Outcome o = f.run(job(), service);
    EXPECT_EQ(service.at_ms, c.cycles_at);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, ErrorCode::kPollDeadline);
    EXPECT_EQ(o.error->message, "GET /jobs/1 poll deadline exceeded: 'state' not terminal after " +
                                    std::to_string(c.ms) + "ms");
    // Every poll cycle counts as an attempt, and the gaps between cycles are not retry waits, so
    // waits_ms stays empty.
    EXPECT_EQ(o.attempts, c.cycles_at.size());
    EXPECT_TRUE(o.waits_ms.empty());
  }
}

TEST(EnginePoll, PollsUntilTerminalAndOnlyRepeatableReads) {
  EngineFixture f;
  f.configure(R"({"target": {"jobs": {"poll": {"interval": "1s", "deadline": "1m",
                  "until": {"field": "state", "terminal": ["done"]}}}}})");
  ClockedEffect service(f, {ok(Json{{"state", "running"}}), ok(Json{{"state", "running"}}),
                            ok(Json{{"state", "done"}})});
  Outcome o = f.run(job(), service);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(*o.payload, (Json{{"state", "done"}}));
  // Polling stops at the third answer because "done" is in the terminal list, and the cycles are
  // one interval apart.
  EXPECT_EQ(service.at_ms, (std::vector<std::uint64_t>{0, 1000, 2000}));
  // A write is not polled: its first answer is the outcome.
  Request post = job();
  post.op = "POST /jobs";
  ClockedEffect once(f, {ok(Json{{"state", "running"}})});
  EXPECT_TRUE(f.run(post, once).ok);
  EXPECT_EQ(once.at_ms.size(), 1u);
}

TEST(EngineRateLimit, BurstThenSpacingAndRefillCappedAtTheBurst) {
  EngineFixture f;
  f.configure(R"({"target": {"api": {"rate": "2/s"}}})");
  // Makes n calls in a row and records, for each one, whether it was throttled and how long it
  // waited for a token.
  auto throttling = [&](int n) {
    std::vector<std::pair<bool, std::uint64_t>> out;
    for (int i = 0; i < n; ++i) {
      ScriptedEffect effect({ok(1)});
      Outcome o = f.run(make_request(), effect);
      out.emplace_back(o.throttled, o.throttle_wait_ms);
    }
    return out;
  };
  using W = std::vector<std::pair<bool, std::uint64_t>>;
  // The burst of two goes at once, the third waits for its token, the fourth (arriving at
  // t=500) for the next one.
  EXPECT_EQ(throttling(4), (W{{false, 0}, {false, 0}, {true, 500}, {true, 500}}));
  // Both throttled calls waited 500ms, and each wait moves the virtual clock forward, so t=500
  // plus 500 gives 1000.
  EXPECT_EQ(f.engine->report(f.rt.now())["clock_ms"], 1000);
  EXPECT_EQ(target_counters(f, "api")["throttled"], 2);
  // A minute of idle time would be 120 tokens at 2/s, but only the burst of two is available
  // afterwards, so the third call waits 500ms again.
  f.rt.advance(60'000);  // a long idle period refills at most the burst
  EXPECT_EQ(throttling(3), (W{{false, 0}, {false, 0}, {true, 500}}));
}

TEST(EngineReport, CountersFollowTheCallChainInKeyOrder) {
  EngineFixture f;
  // Before any call, the report holds only its version, the clock and an empty target map.
  EXPECT_EQ(f.engine->report(f.rt.now()),
            (Json{{"v", 1}, {"clock_ms", 0}, {"targets", Json::object()}}));
  f.configure(R"js({"target": {"api": {"retry": {"attempts": 3, "schedule": "fixed(1s)"},
                    "breaker": {"failures": 2, "cooldown": "1m"}, "cache": {"ttl": "1h"},
                    "rate": "1/s"}}})js");
  Request cached = keyed("h");
  ScriptedEffect flaky({fail(ErrorClass::kConn), fail(ErrorClass::kConn), ok("x")});
  // fixed(1s) puts a 1000ms wait before each retry, so two failures give waits of 1000 and 1000
  // before the third attempt succeeds.
  Outcome o = f.run(cached, flaky);
  EXPECT_EQ(o.attempts, 3u);
  EXPECT_EQ(o.waits_ms, (std::vector<std::uint64_t>{1000, 1000}));
  ScriptedEffect never({ok("never")});
  EXPECT_TRUE(f.run(cached, never).from_cache);
  Request other = keyed("other");
  ScriptedEffect down({fail(ErrorClass::kConn)});
  // Each call fails three times, and with failures 2 the breaker opens after the second failed
  // call, so the third call is rejected without an attempt.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(f.run(other, down).ok);
  Outcome rejected = f.run(other, down);
  EXPECT_EQ(rejected.error->code, ErrorCode::kBreakerOpen);
  Json c = target_counters(f, "api");
  // The counter keys come out in alphabetical order, whatever order the layers run in.
  const std::vector<std::string> keys = {"attempts",   "breaker_opens", "breaker_state",
                                         "cache_hits", "calls",         "failures",
                                         "retries",    "successes",     "throttled"};
  std::vector<std::string> seen;
  for (auto it = c.begin(); it != c.end(); ++it) seen.push_back(it.key());
  EXPECT_EQ(seen, keys);
  // There are five calls: the flaky call, the cache hit, two failing calls and the rejection. The
  // flaky call and the hit are the two successes, and the two failing calls plus the rejection are
  // the three failures.
  EXPECT_EQ(c["calls"], 5);
  EXPECT_EQ(c["cache_hits"], 1);
  EXPECT_EQ(c["successes"], 2);
  EXPECT_EQ(c["failures"], 3);
  EXPECT_EQ(c["breaker_opens"], 1);
  EXPECT_EQ(c["breaker_state"], "open");
  EXPECT_EQ(c["retries"], 2 + 2 * 2);  // each failing call retried twice as well
}

}  // namespace
}  // namespace vorn
