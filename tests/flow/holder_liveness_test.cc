/*
 * Checks the text a process uses to name itself as a lease holder (pid, host, and a tag of lineage
 * plus start ticks), the lineage hash, the parsing of a stat line, and holder_has_ended. ours()
 * parses this process's own holder text. Tests that need a second process use HolderChild, which
 * forks a child that builds its own holder text and writes it back over a pipe. The liveness cases
 * are built around a reaped child, whose pid is known to be free, and then changed one part at a
 * time.
 */
#include "flow/holder_liveness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "flow/process_holder.h"
#include "flow/process_stat.h"
#include "holder_child.h"

namespace vorn::flow::testing {
namespace {

// A parse failure is recorded, but the test keeps going with default parts, so later expectations
// fail rather than dereference an empty optional.
HolderParts ours() {
  auto parts = parse_holder(process_holder());
  if (!parts) ADD_FAILURE() << "this process has no lineage: " << process_holder();
  return parts.value_or(HolderParts{});
}

// Builds the tag that holder_text appends: the lineage, a dash, then the start in decimal, so
// lineage "0a1b2c3d" with start 987 gives "0a1b2c3d-987".
std::string tag(std::string_view lineage, std::uint64_t start) {
  return std::string(lineage) + "-" + std::to_string(start);
}

TEST(ProcessHolderTest, NamesThisProcessItsLineageAndItsStart) {
  const HolderParts parts = ours();
  EXPECT_EQ(parts.pid, ::getpid());
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(parts.host, host);
  EXPECT_EQ(parts.start_ticks, read_process_stat(0)->start_ticks);
  EXPECT_EQ(process_holder(),
            holder_text(parts.pid, parts.host, tag(parts.lineage, parts.start_ticks)));

  // The child's pid and start differ from ours, but the lineage must match because both run on the
  // same boot and in the same namespace.
  HolderChild child;  // a forked child has its own, of the same lineage
  const auto theirs = parse_holder(child.holder());
  ASSERT_TRUE(theirs.has_value()) << child.holder();
  EXPECT_EQ(theirs->pid, child.pid());
  EXPECT_EQ(theirs->lineage, parts.lineage);
  EXPECT_EQ(theirs->start_ticks, read_process_stat(child.pid())->start_ticks);
}

// The lineage is eight characters and the same inputs always give the same lineage. Changing
// either input changes it. Where the two inputs meet also counts, so ("ab", "c") and ("a", "bc")
// differ. Either input empty gives no lineage at all.
TEST(ProcessHolderTest, LineageHashesTheBootAndTheNamespaceApart) {
  const auto a = lineage_of("boot-1", "pid:[4026531836]");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->size(), 8u);
  EXPECT_EQ(a, lineage_of("boot-1", "pid:[4026531836]"));
  EXPECT_NE(a, lineage_of("boot-2", "pid:[4026531836]"));
  EXPECT_NE(a, lineage_of("boot-1", "pid:[4026532001]"));
  EXPECT_NE(lineage_of("ab", "c"), lineage_of("a", "bc"));
  EXPECT_EQ(lineage_of("", "pid:[1]"), std::nullopt);
  EXPECT_EQ(lineage_of("boot", ""), std::nullopt);
}

// Each case checks that fields are counted from the last ')', so a name holding spaces or
// parentheses cannot shift them. The state must be one letter, and the start must be a whole
// decimal up to 2^64-1.
TEST(ProcessStatTest, ReadsStateAndStartAfterTheLastParenthesis) {
  // Fields 4 to 21 as zeros, then the start time (field 22) and more.
  const std::string middle = " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 ";
  struct Case {
    std::string line;
    std::optional<char> state;
    std::uint64_t start = 0;
  };
  const std::vector<Case> cases = {
      {"42 (python3) S" + middle + "987654 1 2 3\n", 'S', 987654},
      {"42 (a) b (c)) Z" + middle + "17 0", 'Z', 17},  // a name with spaces and parentheses
      {"42 (x) R" + middle + "18446744073709551615", 'R', 18446744073709551615u},
      {"42 (x) R" + middle, std::nullopt},          // cut short before the start
      {"42 (x) R" + middle + "12x", std::nullopt},  // not a number
      {"42 (x) RR" + middle + "12", std::nullopt},  // not a state letter
      {"42 x R" + middle + "12", std::nullopt},     // no name in parentheses
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto stat = parse_process_stat(c.line);
    // Whether a result exists must match before any value is compared; rejected lines stop here.
    ASSERT_EQ(stat.has_value(), c.state.has_value());
    if (!stat) continue;
    EXPECT_EQ(stat->state, *c.state);
    EXPECT_EQ(stat->start_ticks, c.start);
  }
}

// Ended is reported only for a holder text that parses, has this host and this lineage, and whose
// pid is gone or was started at another time. Text that is unparseable, malformed or from another
// host or lineage is never reported as ended.
TEST(HolderLivenessTest, OnlyAHolderOfThisLineageWhoseProcessIsGoneHasEnded) {
  const HolderParts self = ours();
  HolderChild live;
  HolderChild reaped;
  const std::string reaped_holder = reaped.holder();
  reaped.reap();
  const auto gone = parse_holder(reaped_holder);
  ASSERT_TRUE(gone.has_value());
  // Any lineage other than ours will do; the two fixed values guarantee a difference.
  const std::string other_lineage = self.lineage == "00000000" ? "00000001" : "00000000";
  const std::string pid = std::to_string(gone->pid);

  struct Case {
    const char* name;
    std::string holder;
    bool ended;
  };
  const std::vector<Case> cases = {
      {"this process", process_holder(), false},
      {"a live child", live.holder(), false},
      {"a reaped child", reaped_holder, true},
      {"this pid with another start (a reused pid)",
       holder_text(self.pid, self.host, tag(self.lineage, self.start_ticks + 1)), true},
      {"a reaped child on another host",
       holder_text(gone->pid, "elsewhere", tag(self.lineage, gone->start_ticks)), false},
      {"a reaped child of another lineage",
       holder_text(gone->pid, self.host, tag(other_lineage, gone->start_ticks)), false},
      {"the bare pid of a reaped child", "pid-" + pid, false},
      {"a random tag, earlier shape", "pid-" + pid + "@" + std::string(self.host) + ":0badf00d",
       false},
      {"empty", "", false},
      {"garbage", "not a holder", false},
      {"pid 0", holder_text(0, self.host, tag(self.lineage, 1)), false},
      {"negative pid", "pid--5@" + std::string(self.host) + ":" + tag(self.lineage, 1), false},
      {"pid beyond range",
       "pid-99999999999999999999@" + std::string(self.host) + ":" + tag(self.lineage, 1), false},
      {"uppercase lineage", "pid-" + pid + "@" + std::string(self.host) + ":ABCDEF01-1", false},
      {"no start",
       "pid-" + pid + "@" + std::string(self.host) + ":" + std::string(self.lineage) + "-", false},
      {"no host", "pid-" + pid + "@:" + tag(self.lineage, gone->start_ticks), false},
  };
  // Each case is checked on its own so that every mismatch is reported with its name.
  for (const Case& c : cases) {
    EXPECT_EQ(holder_has_ended(c.holder), c.ended) << c.name << ": " << c.holder;
  }
}

TEST(HolderLivenessTest, AKilledChildHasEndedBeforeItIsReaped) {
  HolderChild child;
  EXPECT_FALSE(holder_has_ended(child.holder()));
  child.kill();
  // The killed child is now a zombie, so kill(pid, 0) still succeeds yet the holder must count as
  // ended. That means the decision cannot rest on whether kill(pid, 0) succeeds.
  child.wait_until_ended();  // a zombie: its pid still answers kill(pid, 0)
  EXPECT_EQ(::kill(child.pid(), 0), 0);
  EXPECT_TRUE(holder_has_ended(child.holder()));
  // After reaping frees the pid, the answer must stay the same.
  child.reap();
  EXPECT_TRUE(holder_has_ended(child.holder()));
}

}  // namespace
}  // namespace vorn::flow::testing
