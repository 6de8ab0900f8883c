/*
 * Checks how the events feed settings are read from the environment and resolved.
 * `resolve_events_dir` takes a captured working directory and the `VORN_EVENTS` value, and returns
 * the feed directory or none. `EventsEnv::capture` copies the process environment and current
 * directory into that struct as raw text. `resolve_feed_limits` turns the two size variables into
 * `FeedLimits` and logs a warning for each value it rejects. Each directory test gets its own
 * fresh temporary directory, so `.vorn` exists only when that test creates it.
 */
#include "events/events_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "../support/log_capture.h"

namespace vorn::events {
namespace {

namespace fs = std::filesystem;

class ResolveEventsDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array
    // rather than a string literal; a null return stops the setup before `dir_` is set.
    char tmpl[] = "/tmp/vorn-events-env-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // remove_all deletes recursively, taking any `.vorn` tree a test created with it.
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(ResolveEventsDirTest, UnsetFollowsTheVornDirectory) {
  // With no variable, the feed is on only when `<cwd>/.vorn` is a directory; nothing exists yet,
  // so the result is none.
  EXPECT_EQ(resolve_events_dir({dir_, std::nullopt}), std::nullopt);
  EXPECT_FALSE(fs::exists(dir_ / ".vorn"));

  std::ofstream(dir_ / ".vorn").put('x');  // a regular file is not the directory
  EXPECT_EQ(resolve_events_dir({dir_, std::nullopt}), std::nullopt);
  fs::remove(dir_ / ".vorn");

  fs::create_directory(dir_ / ".vorn");
  // Once `.vorn` is a real directory the answer is `.vorn/events`, although `events` itself is
  // never made.
  EXPECT_EQ(resolve_events_dir({dir_, std::nullopt}), dir_ / ".vorn" / "events");
  EXPECT_FALSE(fs::exists(dir_ / ".vorn" / "events"));  // resolving creates nothing
}

TEST_F(ResolveEventsDirTest, VariableDecidesRegardlessOfTheDirectory) {
  struct Case {
    std::string value;
    bool on;
  };
  // Going by the cases, ASCII whitespace around the value is trimmed and "0", "off" and "false"
  // match in any case, as does empty or blank text; anything else turns the feed on, including
  // "00", "of f" and "falsey", which only resemble an off word.
  const Case cases[] = {
      {"", false},      {"   ", false},     {"0", false},
      {" OFF ", false}, {"\tOff\n", false}, {"False", false},
      {"FALSE", false}, {"off", false},     {"\xc2\xa0off", false},
      {"1", true},      {"on", true},       {"yes", true},
      {"true", true},   {"00", true},       {"of f", true},
      {"falsey", true},
  };
  // Every case runs twice, without and then with the `.vorn/events` tree, showing that a set
  // variable decides alone; the tree is created once and stays for the second pass.
  for (bool with_vorn_dir : {false, true}) {
    if (with_vorn_dir) fs::create_directories(dir_ / ".vorn" / "events");
    for (const Case& c : cases) {
      std::optional<fs::path> got = resolve_events_dir({dir_, c.value});
      if (c.on) {
        // The value is quoted in the failure message so leading and trailing whitespace stays
        // visible.
        EXPECT_EQ(got, dir_ / ".vorn" / "events") << '"' << c.value << '"';
      } else {
        EXPECT_EQ(got, std::nullopt) << '"' << c.value << '"';
      }
    }
  }
}

TEST(EventsEnvCapture, ReadsVariableAndDirectory) {
  // The last argument 1 lets setenv overwrite an earlier value; capture keeps the value untrimmed,
  // leading space included.
  ASSERT_EQ(setenv("VORN_EVENTS", " off", 1), 0);
  EventsEnv env = EventsEnv::capture();
  EXPECT_EQ(env.events_var, " off");
  EXPECT_EQ(env.cwd, fs::current_path());

  ASSERT_EQ(setenv("VORN_EVENTS", "o\xff", 1), 0);  // not UTF-8 counts as unset
  // Bytes that are not UTF-8 give the same nullopt as an unset variable, so resolution cannot tell
  // the two apart.
  EXPECT_EQ(EventsEnv::capture().events_var, std::nullopt);

  ASSERT_EQ(unsetenv("VORN_EVENTS"), 0);
  EXPECT_EQ(EventsEnv::capture().events_var, std::nullopt);

  // The size variables are also captured as raw text; parsing happens only in
  // `resolve_feed_limits`.
  ASSERT_EQ(setenv("VORN_EVENTS_MAX_BYTES", "4096", 1), 0);
  ASSERT_EQ(setenv("VORN_EVENTS_KEEP_BYTES", " 1e6", 1), 0);
  env = EventsEnv::capture();
  EXPECT_EQ(env.max_bytes_var, "4096");
  EXPECT_EQ(env.keep_bytes_var, " 1e6");
  // Both are unset again so later tests in this process see them absent.
  ASSERT_EQ(unsetenv("VORN_EVENTS_MAX_BYTES"), 0);
  ASSERT_EQ(unsetenv("VORN_EVENTS_KEEP_BYTES"), 0);
}

// Each limit is a positive whole number of bytes; anything else is named in a warning and
// the default holds. Unset is the default, without a word.
TEST(ResolveFeedLimits, TakesPositiveByteCountsAndWarnsOfAnythingElse) {
  constexpr std::uint64_t kMax = FeedLimits::kDefaultMaxBytes;
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint64_t> bytes;  // none: the default
  };
  // Accepted: decimal digits with surrounding whitespace and leading zeros, up to UINT64_MAX, so
  // "0067108864" gives 67108864. Rejected: zero, empty, a sign, a unit, a fraction, an exponent,
  // an inner space, and one past UINT64_MAX.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"1", 1},
      {" 4096\t", 4096},
      {"0067108864", 67108864},
      {"18446744073709551615", UINT64_MAX},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"64MiB", std::nullopt},
      {"1.5", std::nullopt},
      {"1e6", std::nullopt},
      {"1 000", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // The capture collects warnings from both resolve calls below, in the order they are made.
    vorn::testing::LogCapture log(log::Target::kEvents);
    // The value is passed first as the max variable only and then as the keep variable only, so
    // each is checked alone while the other keeps its default.
    const FeedLimits max = resolve_feed_limits({"/", "1", c.value, std::nullopt});
    EXPECT_EQ(max.max_bytes, c.bytes.value_or(kMax));
    EXPECT_EQ(max.keep_bytes, FeedLimits::kDefaultKeepBytes);
    const FeedLimits keep = resolve_feed_limits({"/", "1", std::nullopt, c.value});
    EXPECT_EQ(keep.keep_bytes, c.bytes.value_or(FeedLimits::kDefaultKeepBytes));

    const auto warnings = log.all();
    // Valid and unset values log nothing; every rejected value logs two warnings, one per call,
    // max first.
    if (c.bytes || !c.value) {
      EXPECT_TRUE(warnings.empty());
      continue;
    }
    ASSERT_EQ(warnings.size(), 2u);
    for (const auto& w : warnings) {
      EXPECT_EQ(w.level, log::Level::kWarn);
      EXPECT_EQ(w.message, "feed size limit ignored: not a positive number of bytes");
      EXPECT_EQ(w.fields.at("value"), *c.value);
    }
    EXPECT_EQ(warnings[0].fields.at("variable"), "VORN_EVENTS_MAX_BYTES");
    EXPECT_EQ(warnings[0].fields.at("default"), "67108864");
    EXPECT_EQ(warnings[1].fields.at("variable"), "VORN_EVENTS_KEEP_BYTES");
    EXPECT_EQ(warnings[1].fields.at("default"), "536870912");
  }
}

}  // namespace
}  // namespace vorn::events
