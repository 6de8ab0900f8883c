/*
 * Exercises PerProcess, a slot that holds at most one owned object per process. It covers lazy
 * creation through get_or_make, fallible creation through try_get_or_make, replacement through
 * reset, concurrent first use, and what a fork() child inherits. Counted tracks live instances in
 * a static atomic, so each test can check exactly which objects exist.
 */
#include "api/per_process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "api/result.h"

namespace vorn {
namespace {

// Counts live instances; the count is atomic because the racing test constructs objects from
// several threads.
struct Counted {
  explicit Counted(int v) : value(v) { ++alive; }
  ~Counted() { --alive; }
  int value;
  static inline std::atomic<int> alive{0};
};

TEST(PerProcessTest, MakesOnceAndDestroysWhatItMade) {
  {
    PerProcess<Counted> slot;
    EXPECT_EQ(slot.get(), nullptr);
    int makes = 0;
    auto make = [&] {
      ++makes;
      return std::make_unique<Counted>(7);
    };
    EXPECT_EQ(slot.get_or_make(make).value, 7);
    // The second call returns the same object without running the maker, so makes stays at 1.
    EXPECT_EQ(&slot.get_or_make(make), slot.get());
    EXPECT_EQ(makes, 1);
    // Replacing destroys the previous object, so only the new one is counted.
    slot.reset(std::make_unique<Counted>(8));
    EXPECT_EQ(slot.get()->value, 8);
    EXPECT_EQ(Counted::alive, 1);
  }
  // Destroying the slot destroys the object it held, bringing the count back to zero.
  EXPECT_EQ(Counted::alive, 0);
}

TEST(PerProcessTest, AFailedMakerLeavesTheSlotEmpty) {
  PerProcess<Counted> slot;
  using R = Result<Counted*, std::string>;
  // The maker's error comes back as the result's error and nothing is stored, so the next maker
  // still runs.
  R failed = slot.try_get_or_make<R>(
      [] { return Result<std::unique_ptr<Counted>, std::string>(std::string("no")); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no");
  EXPECT_EQ(slot.get(), nullptr);
  R made = slot.try_get_or_make<R>(
      [] { return Result<std::unique_ptr<Counted>, std::string>(std::make_unique<Counted>(3)); });
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made.value()->value, 3);
}

TEST(PerProcessTest, RacingMakersAgreeOnOneObject) {
  PerProcess<Counted> slot;
  // Each thread writes only its own index, so seen needs no lock.
  std::vector<Counted*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back(
        [&, i] { seen[i] = &slot.get_or_make([i] { return std::make_unique<Counted>(i); }); });
  }
  for (auto& t : threads) t.join();
  for (Counted* c : seen) EXPECT_EQ(c, seen[0]);
  // Eight makers race, yet only one object is alive afterwards.
  EXPECT_EQ(Counted::alive, 1);
}

// A child of fork() sees no object of its own, never destroys the inherited one, and makes
// a fresh one on first use; the parent's stays as it was.
TEST(PerProcessTest, AForkedChildLeavesTheInheritedObjectAndMakesItsOwn) {
  auto slot = std::make_unique<PerProcess<Counted>>(std::make_unique<Counted>(1));
  Counted* parents = slot->get();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The checks fold into ok and the exit status, because a gtest failure inside the child would
    // never reach the parent's report.
    bool ok = slot->get() == nullptr && slot->holds_inherited() && Counted::alive == 1;
    Counted& mine = slot->get_or_make([] { return std::make_unique<Counted>(2); });
    ok = ok && &mine != parents && mine.value == 2 && parents->value == 1 && Counted::alive == 2;
    slot.reset();  // destroys the child's object only
    ok = ok && Counted::alive == 1 && parents->value == 1;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Nothing the child did reaches the parent's slot.
  EXPECT_EQ(slot->get(), parents);
  EXPECT_FALSE(slot->holds_inherited());
}

}  // namespace
}  // namespace vorn
