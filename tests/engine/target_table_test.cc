#include "engine/target_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/json.h"
#include "api/policy/policy_reader.h"
#include "engine/policy_generation.h"

namespace vorn {
namespace {

// Keys that share a slot after growth, look alike, or are empty all stay distinct records,
// keep their addresses while the table grows, and number in the order made.
TEST(TargetTable, FindsEveryKeyItMadeAcrossGrowth) {
  TargetTable table;
  std::vector<std::string> keys = {"", "a", "A", "a ", "llm:openai", "api.example.com"};
  for (int i = 0; i < 5000; ++i) keys.push_back("t" + std::to_string(i));
  std::vector<TargetRecord*> made;
  for (const std::string& key : keys) {
    TargetRecord& r = table.find_or_add(key);
    EXPECT_EQ(r.key, key);
    EXPECT_EQ(r.metrics.calls, 0u);
    ++r.metrics.calls;
    made.push_back(&r);
  }
  ASSERT_EQ(table.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(&table.find_or_add(keys[i]), made[i]) << keys[i];
    EXPECT_EQ(&table.at(i), made[i]);
    EXPECT_EQ(made[i]->metrics.calls, 1u);
  }
  EXPECT_EQ(table.size(), keys.size());
}

Policy read(const char* text) {
  auto policy = read_policy(Json::parse(text));
  EXPECT_TRUE(policy.ok());
  return std::move(policy).value();
}

// The generation's resolution agrees with the policy's own for every kind of key, and keys
// without a block of their own share one resolution.
TEST(PolicyGeneration, ResolvesAsThePolicyDoes) {
  const Policy policy = read(R"json({
    "defaults": {"outbound": {"timeout": "1s", "retry": {"attempts": 2}},
                 "llm": {"timeout": "9s"}},
    "target": {"api": {"breaker": {"failures": 2}}, "llm:own": {"rate": "5/s"},
               "": {"timeout": "3s"}, "llm:": {"retry": {"attempts": 4}}}})json");
  const PolicyGeneration generation(policy, Json::object(), 7);
  EXPECT_EQ(generation.number(), 7u);
  for (const char* key : {"api", "other", "", "llm:", "llm:own", "llm:other", "llm", "ap"}) {
    EXPECT_EQ(generation.resolve(key), policy.resolve(key)) << key;
  }
  EXPECT_EQ(&generation.resolve("x"), &generation.resolve("y"));
  EXPECT_EQ(&generation.resolve("llm:x"), &generation.resolve("llm:y"));
  EXPECT_NE(&generation.resolve("x"), &generation.resolve("llm:x"));
}

}  // namespace
}  // namespace vorn
