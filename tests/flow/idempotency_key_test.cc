#include "flow/idempotency_key.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vorn::flow {
namespace {

struct Vector {
  std::string flow_id;
  std::string step_key;
  std::uint64_t occurrence;
  std::string key;
};

// Computed with the formula runs begun by earlier versions derived their keys by:
//   "vorn-" + sha256(f"{flow_id}\0{step_key}\0{n}".encode("utf-8", "surrogateescape"))
//             .hexdigest()[:32]
// A resumed run must derive exactly these again.
const std::vector<Vector> kVectors = {
    {"py:shop.checkout#0123456789abcdef0123456789abcdef#",
     "https://api.shop.test#fedcba9876543210fedcba9876543210", 0,
     "vorn-d37311a7a9665c99c42cf871be75cc57"},
    {"py:shop.checkout#0123456789abcdef0123456789abcdef#",
     "https://api.shop.test#fedcba9876543210fedcba9876543210", 1,
     "vorn-9f6ae4c79187eacc7fd557ab43cd3fe9"},
    {"py:shop.checkout#0123456789abcdef0123456789abcdef#order-7",
     "https://api.shop.test#fedcba9876543210fedcba9876543210", 12,
     "vorn-deb7d4bbeff9f5097e0c183771d51a11"},
    // Non-ASCII text is hashed as its UTF-8 bytes.
    {"py:caf\xc3\xa9.flow#h#cl\xc3\xa9",
     "https://b\xc3\xbc"
     "cher.example#\xc3\xbc-hash",
     0, "vorn-eb7526824b56526b92b4f08dd2edad77"},
    {"py:m.f#h#", "t#-", 18446744073709551615u, "vorn-3b006531d9524d60fbe6e82ad8ce12a4"},
    {"", "", 0, "vorn-eadb6c511e574df8ca19d1b205a972ea"},
    // A byte that is not UTF-8 ("\udcff" escaped by surrogateescape) is hashed as itself.
    {"py:m.f#h#k\xff", "t#h", 3, "vorn-38aa57ad88a4ba3d29c01283d36df0e2"},
};

TEST(IdempotencyKeyTest, DerivesTheKeysEarlierRunsDerived) {
  for (const Vector& v : kVectors) {
    auto key = derived_idempotency_key(v.flow_id, v.step_key, v.occurrence);
    ASSERT_TRUE(key.ok()) << key.error().message;
    EXPECT_EQ(*key, v.key) << v.flow_id << " / " << v.step_key << " / " << v.occurrence;
  }
}

TEST(IdempotencyKeyTest, CountsEachStepKeysRequestsApart) {
  const Vector& first = kVectors[0];
  IdempotencyKeys keys(first.flow_id);
  EXPECT_EQ(*keys.next(first.step_key), first.key);
  EXPECT_EQ(*keys.next("other#x"), *derived_idempotency_key(first.flow_id, "other#x", 0));
  EXPECT_EQ(*keys.next(first.step_key), kVectors[1].key);
  // Another run of the flow counts from 0 again.
  IdempotencyKeys again(first.flow_id);
  EXPECT_EQ(*again.next(first.step_key), first.key);
}

TEST(IdempotencyKeyTest, RequestsOnManyThreadsEachGetAnOccurrenceOfTheirOwn) {
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  IdempotencyKeys keys("py:m.f#h#");
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(*keys.next("t#h"));
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> seen, expected;
  for (const auto& keys_of_thread : got) seen.insert(keys_of_thread.begin(), keys_of_thread.end());
  for (int n = 0; n < kThreads * kEach; ++n) {
    expected.insert(*derived_idempotency_key("py:m.f#h#", "t#h", static_cast<std::uint64_t>(n)));
  }
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace vorn::flow
