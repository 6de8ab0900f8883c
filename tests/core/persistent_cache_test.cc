// The persistent cache scope in the handle's journal, shared by the handles that use it.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../support/temp_dir.h"
#include "core/core_handle.h"

namespace vorn::core {
namespace {

using vorn::testing::TempDir;

std::shared_ptr<CoreHandle> make_core(std::string journal_path = "") {
  CoreHandle::Options options;
  options.journal_path = std::move(journal_path);
  auto core = CoreHandle::create(std::move(options));
  EXPECT_TRUE(core.ok());
  return core.ok() ? *core : nullptr;
}

// An effect that answers with a fixed result and counts its calls.
class CountingEffect final : public Effect {
 public:
  explicit CountingEffect(Json payload) : payload_(std::move(payload)) {}
  AttemptResult call(const AttemptContext&) override {
    ++calls;
    return AttemptResult::success(payload_);
  }
  int calls = 0;

 private:
  Json payload_;
};

Outcome run(CoreHandle& core, Effect& effect) {
  Request request;
  request.target = "api";
  request.op = "GET /x";
  request.idempotent = true;
  request.args_hash = "k";
  auto result = core.execute(*core.active_slot(), request, effect, std::nullopt);
  EXPECT_TRUE(result.ok());
  return result.ok() ? result->outcome : Outcome{};
}

TEST(CoreJournal, PersistentEntryOutlivesTheHandleInItsJournal) {
  TempDir dir;
  const std::string path = (dir.path() / "j.db").string();
  const Json policy =
      Json::parse(R"({"target": {"api": {"cache": {"ttl": "1h", "scope": "persistent"}}}})");
  {
    auto first = make_core(path);
    ASSERT_TRUE(first && first->configure(policy).ok());
    CountingEffect live(Json{{"n", 1}});
    EXPECT_FALSE(run(*first, live).from_cache);
  }
  auto second = make_core(path);
  ASSERT_TRUE(second && second->configure(policy).ok());
  CountingEffect never("never");
  Outcome o = run(*second, never);
  EXPECT_TRUE(o.from_cache);
  EXPECT_EQ(*o.payload, (Json{{"n", 1}}));
  EXPECT_EQ(never.calls, 0);
  // Without a journal the persistent scope is a memory cache of the handle's own.
  auto in_memory = make_core();
  ASSERT_TRUE(in_memory && in_memory->configure(policy).ok());
  CountingEffect live(2);
  EXPECT_FALSE(run(*in_memory, live).from_cache);
  EXPECT_TRUE(run(*in_memory, live).from_cache);
  EXPECT_EQ(live.calls, 1);
  // A policy naming another journal moves the cache there: the entry is not in it.
  ASSERT_TRUE(second
                  ->configure(Json{{"journal", "file:" + (dir.path() / "other.db").string()},
                                   {"target", policy["target"]}})
                  .ok());
  CountingEffect moved(3);
  EXPECT_FALSE(run(*second, moved).from_cache);
  EXPECT_EQ(moved.calls, 1);
}

}  // namespace
}  // namespace vorn::core
