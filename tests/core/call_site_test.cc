/*
 * Checks that a call site serves a kept plan back only for the handle, policy number and epoch it
 * was kept under, and that a newer policy hides the plan until a new one is kept.
 */
#include "core/call_site.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/core_handle.h"

namespace vorn::core {
namespace {

std::shared_ptr<CoreHandle> new_handle() {
  CoreHandle::Options options;
  options.paused = true;
  auto created = CoreHandle::create(std::move(options));
  EXPECT_TRUE(created.ok());
  return std::move(created).value();
}

TEST(CallSite, APlanServesItsPolicyAndEpochOnly) {
  auto core = new_handle();
  auto other = new_handle();
  CallSite site("CALL fetch", true);
  EXPECT_EQ(site.current(*core, 0), nullptr);  // none made yet

  // The kept plan's request is version 1, with the site's op text and idempotent flag, the given
  // target and no args hash.
  auto kept = site.keep(core->policy()->number(), 3, "py:orders", false);
  EXPECT_EQ(kept->request.v, 1u);
  EXPECT_EQ(kept->request.target, "py:orders");
  EXPECT_EQ(kept->request.op, "CALL fetch");
  EXPECT_TRUE(kept->request.idempotent);
  EXPECT_FALSE(kept->request.args_hash.has_value());

  struct Case {
    const char* what;
    CoreHandle* handle;
    std::uint64_t epoch;
    bool served;
  };
  // Only the first case matches on every key; a plan kept through one handle is not served to
  // another handle at the same epoch.
  const Case cases[] = {
      {"same handle, policy and epoch", core.get(), 3, true},
      {"another epoch", core.get(), 4, false},
      {"another handle", other.get(), 3, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(site.current(*c.handle, c.epoch), c.served ? kept : nullptr) << c.what;
  }

  // Configuring replaces the handle's policy, so the plan kept under the old policy number is no
  // longer current.
  ASSERT_TRUE(core->configure(Json::parse(R"({"target": {"py:orders": {}}})")).ok());
  EXPECT_EQ(site.current(*core, 3), nullptr) << "a new policy";
  // A plan made after it replaces the old one whole.
  auto cached = site.keep(core->policy()->number(), 3, "py:orders", true);
  EXPECT_EQ(site.current(*core, 3), cached);
  EXPECT_TRUE(cached->cached);
}

}  // namespace
}  // namespace vorn::core
