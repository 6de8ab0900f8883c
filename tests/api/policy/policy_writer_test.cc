// The policy written back: the grammars' canonical texts and a target's effective policy
// as a target block, each read back to what it was written from.

#include "api/policy/policy_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "api/policy/policy_reader.h"

namespace vorn {
namespace {

TEST(PolicyWriterTest, GrammarTextsAreCanonicalAndReadBack) {
  constexpr DurationMs kMax = std::numeric_limits<DurationMs>::max();
  const std::pair<DurationMs, const char*> durations[] = {
      {0, "0ms"},         {1, "1ms"},        {1500, "1500ms"},
      {30'000, "30s"},    {60'000, "1m"},    {90'000, "90s"},
      {5'400'000, "90m"}, {7'200'000, "2h"}, {kMax, "18446744073709551615ms"},
  };
  for (const auto& [ms, text] : durations) {
    EXPECT_EQ(format_duration(ms), text);
    EXPECT_EQ(parse_duration(format_duration(ms)).value(), ms) << text;
  }
  for (const auto& [rate, text] : {std::pair<Rate, const char*>{{10, 1000}, "10/s"},
                                   {{100, 60'000}, "100/min"},
                                   {{1, 3'600'000}, "1/h"}}) {
    EXPECT_EQ(format_rate(rate), text);
    EXPECT_EQ(parse_rate(format_rate(rate)).value(), rate) << text;
  }
  // Written as the grammar's own texts; factors in their shortest decimal form, `max` only
  // below the largest value (an unbounded cap written out reads back as none).
  const std::pair<const char*, const char*> schedules[] = {
      {"exp(200ms, x2, max 30s, jitter)", "exp(200ms, x2, max 30s, jitter)"},
      {"exp( 1000ms ,x1.50)", "exp(1s, x1.5)"},
      {"exp(1s, x0.000001, max 18446744073709551615ms)", "exp(1s, x0.000001)"},
      {"exp(1s, x1e20, jitter, max 2h)", "exp(1s, x100000000000000000000, max 2h, jitter)"},
      {"fixed(1s) upTo 3s andThen exp(2s, x2)", "fixed(1s) upTo 3s andThen exp(2s, x2)"},
      {"fixed(0ms)   upTo   60000ms  andThen fixed(5m) upTo 1h andThen fixed(1h)",
       "fixed(0ms) upTo 1m andThen fixed(5m) upTo 1h andThen fixed(1h)"},
  };
  for (const auto& [given, written] : schedules) {
    const Schedule schedule = parse_schedule(given).value();
    EXPECT_EQ(format_schedule(schedule), written) << given;
    EXPECT_EQ(parse_schedule(format_schedule(schedule)).value(), schedule) << given;
  }
}

TEST(PolicyWriterTest, TargetBlockIsTheEffectivePolicyAndReadsBackToIt) {
  const Json document = Json::parse(R"js({
    "defaults": {
      "outbound": {"timeout": "30s", "breaker": {"failures": 2}, "fallback": ["b"],
                   "retry": {"attempts": 5, "schedule": "fixed(1s)", "on": ["503", "conn"]}},
      "llm": {"rate": " 100/min ", "budget": "5usd",
              "cache": {"ttl": "1h", "scope": "persistent", "mode": "dev", "key": {"url": null}}}
    },
    "target": {
      "z": {"breaker": {"window": "60s", "failure_rate": 0.25, "min_calls": 4},
            "idempotency": {"header": "X-Key"}, "timeout": null},
      "a": {"retry": {"attempts": 2}, "cache": {"mode": "off"},
            "poll": {"interval": "2s", "deadline": "1m",
                     "until": {"field": "status", "terminal": ["done", "failed"]}}}
    }
  })js");
  const Policy policy = read_policy(document).value();

  // "z": its own breaker and header; a null timeout is no setting, so the default's shows.
  EXPECT_EQ(target_block_json(policy.resolve("z")), Json::parse(R"js({
    "timeout": "30s",
    "retry": {"attempts": 5, "schedule": "fixed(1s)", "on": ["503", "conn"]},
    "breaker": {"cooldown": "15s", "window": "1m", "failure_rate": 0.25, "min_calls": 4},
    "idempotency": {"header": "X-Key"},
    "fallback": ["b"]
  })js"));
  // "a": its retry block whole, defaults written out; a cache switched off is still a block.
  EXPECT_EQ(target_block_json(policy.resolve("a")), Json::parse(R"js({
    "timeout": "30s",
    "retry": {"attempts": 2, "schedule": "exp(200ms, x2, max 30s, jitter)",
              "on": ["conn", "timeout", "429", "5xx"]},
    "breaker": {"cooldown": "15s", "failures": 2},
    "cache": {"scope": "memory", "mode": "off", "key": "args"},
    "poll": {"interval": "2s", "deadline": "1m",
             "until": {"field": "status", "terminal": ["done", "failed"]}},
    "fallback": ["b"]
  })js"));
  // An "llm:" key without a block: the LLM defaults ahead of the outbound ones.
  EXPECT_EQ(target_block_json(policy.resolve("llm:x")), Json::parse(R"js({
    "timeout": "30s",
    "retry": {"attempts": 5, "schedule": "fixed(1s)", "on": ["503", "conn"]},
    "breaker": {"cooldown": "15s", "failures": 2},
    "rate": "100/min",
    "cache": {"ttl": "1h", "scope": "persistent", "mode": "dev", "key": "url"},
    "fallback": ["b"],
    "budget": "5usd"
  })js"));
  EXPECT_EQ(target_block_json(Policy{}.resolve("api")), Json::object());

  // Each block, read back as a target's own, resolves to what it was written from.
  for (const char* key : {"z", "a", "llm:x", "other"}) {
    const ResolvedPolicy resolved = policy.resolve(key);
    const Json again{{"target", {{key, target_block_json(resolved)}}}};
    EXPECT_EQ(read_policy(again).value().resolve(key), resolved) << key;
  }
}

}  // namespace
}  // namespace vorn
