/*
 * Checks the conversions between stored journal text and the journal's enum types, the display
 * texts of journal errors, and the conversion of raw step and flow rows into typed records. Each
 * enum's text function and its from_db parser are run as a round trip, and unknown texts are shown
 * to become kCorrupt errors whose text names the column and quotes the value. Row conversion is
 * shown to check fields in a fixed order and report only the first bad one, and to bound the
 * attempt count. The last test covers unsigned-to-signed conversion and saturating millisecond
 * addition.
 */
#include "journal/records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "api/result.h"
#include "api/saturating.h"
#include "journal/error.h"
#include "journal/types.h"

namespace vorn::journal {
namespace {

// Upper bound for the arithmetic test: to_i64 accepts exactly this value, and add_ms_saturating
// clamps to it.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Builds the exact text every kCorrupt error is expected to carry; callers pass the value already
// quoted, so any escaping inside the quotes is spelled out by each test.
std::string corrupt_text(const std::string& column, const std::string& quoted) {
  return "journal column `" + column + "` holds a value outside the schema contract: " + quoted;
}

// Every listed enumerator must come back unchanged through text and parse; the literal checks
// after the loops pin the stored spelling, which a round trip alone would not.
TEST(JournalEnumTest, StoredTextsRoundTrip) {
  for (auto s :
       {FlowStatus::kRunning, FlowStatus::kCompleted, FlowStatus::kFailed, FlowStatus::kDead}) {
    auto back = flow_status_from_db(flow_status_text(s));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, s);
  }
  for (auto s : {StepStatus::kOk, StepStatus::kError, StepStatus::kRunning}) {
    auto back = step_status_from_db(step_status_text(s));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, s);
  }
  for (auto k : {StepKind::kEffect, StepKind::kTime, StepKind::kRandom, StepKind::kSubprocess,
                 StepKind::kMarker}) {
    auto back = step_kind_from_db(step_kind_text(k));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, k);
  }
  EXPECT_EQ(flow_status_text(FlowStatus::kCompleted), "completed");
  EXPECT_EQ(step_status_text(StepStatus::kOk), "ok");
  EXPECT_EQ(step_kind_text(StepKind::kSubprocess), "subprocess");
  // ErrorClass is checked here only by parsing one stored text.
  auto c = error_class_from_db("cancelled");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, ErrorClass::kCancelled);
}

// Parsing is exact: a different case, empty text, a trailing space and a word that belongs to
// another enum are all rejected.
TEST(JournalEnumTest, UnknownTextIsCorruptNamingColumn) {
  struct Case {
    std::function<Status<Error>(std::string_view)> from_db;
    std::string text;
    std::string expected;
  };
  // Turns each parser's own result type into a Status<Error> so that all parsers fit in one Case
  // table; a successful parse becomes an ok Status and its value is dropped.
  auto wrap = [](auto fn) {
    return [fn](std::string_view t) -> Status<Error> {
      auto r = fn(t);
      if (r.ok()) return {};
      return r.error();
    };
  };
  const Case cases[] = {
      {wrap(flow_status_from_db), "Running", corrupt_text("flows.status", "\"Running\"")},
      {wrap(flow_status_from_db), "", corrupt_text("flows.status", "\"\"")},
      {wrap(step_status_from_db), "failed", corrupt_text("steps.outcome", "\"failed\"")},
      {wrap(step_kind_from_db), "effect ", corrupt_text("steps.kind", "\"effect \"")},
      {wrap(error_class_from_db), "CONN", corrupt_text("steps.error_class", "\"CONN\"")},
  };
  for (const auto& c : cases) {
    auto s = c.from_db(c.text);
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.error().kind(), Error::Kind::kCorrupt);
    EXPECT_EQ(s.error().text(), c.expected);
  }
}

TEST(JournalErrorTest, DisplayTexts) {
  EXPECT_EQ(Error::sqlite(5, "database is locked").text(),
            "journal storage error: database is locked");
  EXPECT_EQ(Error::postgres("connection refused").text(),
            "journal storage error: connection refused");
  EXPECT_EQ(Error::worker_gone().text(), "journal connection worker thread is no longer running");
  EXPECT_EQ(Error::worker_spawn("Resource temporarily unavailable").text(),
            "could not spawn a journal connection worker thread: Resource temporarily unavailable");
  // The stored value a"b\c comes back inside double quotes, with its quote and its backslash each
  // escaped by a backslash; numeric values are quoted the same way.
  EXPECT_EQ(Error::corrupt("flows.status", "a\"b\\c").text(),
            corrupt_text("flows.status", R"("a\"b\\c")"));
  EXPECT_EQ(Error::corrupt("seq", std::uint64_t{18446744073709551615u}).text(),
            corrupt_text("seq", "\"18446744073709551615\""));
}

TEST(JournalErrorTest, SqliteBusyAndLockedAreRecognisedByPrimaryCode) {
  EXPECT_TRUE(Error::sqlite(5, "busy").is_busy_or_locked());                 // SQLITE_BUSY
  EXPECT_TRUE(Error::sqlite(6, "locked").is_busy_or_locked());               // SQLITE_LOCKED
  // Only the low byte of the SQLite code is compared, so extended code 5 | (2 << 8) = 517 still
  // counts as busy, while 14 and non-SQLite errors do not.
  EXPECT_TRUE(Error::sqlite(5 | (2 << 8), "snapshot").is_busy_or_locked());  // BUSY_SNAPSHOT
  EXPECT_FALSE(Error::sqlite(14, "cantopen").is_busy_or_locked());
  EXPECT_FALSE(Error::corrupt("seq", "5").is_busy_or_locked());
  Status<Error> placeholder;  // default-constructible for Status
  EXPECT_TRUE(placeholder.ok());
}

// A row that converts cleanly; tests change fields of a copy. Fields follow StepRowData order:
// kind, attempt, outcome, output bytes, error class, then two integers.
StepRowData good_step_row() {
  return StepRowData{"effect", 2, "error", Bytes{1, 2}, std::string("http"), 10, 20};
}

TEST(StepFromRowTest, ConvertsAGoodRow) {
  auto step = step_from_row(good_step_row());
  ASSERT_TRUE(step.ok());
  EXPECT_EQ(*step, (StepOutcome{StepKind::kEffect, 2, StepStatus::kError, Bytes{1, 2},
                                ErrorClass::kHttp, 10, 20}));
}

// Starts with every checked field bad and repairs one per pass; each failure names the next field,
// proving the order error_class, kind, attempt, outcome and that only the first failure is
// reported.
TEST(StepFromRowTest, ChecksInOrderErrorClassKindAttemptOutcome) {
  StepRowData row{"bogus", -1, "done", std::nullopt, std::string("weird"), 0, std::nullopt};
  const std::string expected[] = {
      corrupt_text("steps.error_class", "\"weird\""),
      corrupt_text("steps.kind", "\"bogus\""),
      corrupt_text("steps.attempt", "\"-1\""),
      corrupt_text("steps.outcome", "\"done\""),
  };
  for (int fixed = 0; fixed < 4; ++fixed) {
    auto step = step_from_row(row);
    ASSERT_FALSE(step.ok());
    EXPECT_EQ(step.error().text(), expected[fixed]);
    switch (fixed) {
      case 0:
        row.error_class.reset();
        break;
      case 1:
        row.kind = "time";
        break;
      case 2:
        row.attempt = 0;
        break;
      case 3:
        row.outcome = "ok";
        break;
    }
  }
  // After the fourth pass all four fields are repaired, so conversion succeeds.
  EXPECT_TRUE(step_from_row(row).ok());
}

// attempt arrives as a signed 64-bit value but must fit in 32 unsigned bits: 4294967295 (2^32 - 1)
// is kept and 2^32 is reported as corrupt.
TEST(StepFromRowTest, AttemptRange) {
  StepRowData row = good_step_row();
  row.attempt = 4294967295;
  auto top = step_from_row(row);
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->attempt, 4294967295u);
  row.attempt = 4294967296;
  auto over = step_from_row(row);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), corrupt_text("steps.attempt", "\"4294967296\""));
}

// Only status is parsed; the other fields are copied into the descriptor unchanged, so a bad
// status alone fails the conversion.
TEST(FlowFromRowTest, ConvertsStatusAndKeepsTheRest) {
  FlowRowData row{"f", "py:m:main", "h", std::nullopt, "dead", std::string("pid-1"), 99, 1, 2};
  auto flow = flow_from_row(row);
  ASSERT_TRUE(flow.ok());
  EXPECT_EQ(*flow, (FlowDescriptor{"f", "py:m:main", "h", std::nullopt, FlowStatus::kDead,
                                   std::string("pid-1"), 99, 1, 2}));
  row.status = "DEAD";
  auto bad = flow_from_row(row);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), corrupt_text("flows.status", "\"DEAD\""));
}

// to_i64 takes the column name for its error text; kI64Max + 1 = 9223372036854775808 no longer
// fits and becomes kCorrupt. add_ms_saturating adds an unsigned duration to a signed instant,
// clamping at kI64Max instead of wrapping, and still handles negative instants: -10 + 4 = -6.
TEST(JournalArithmeticTest, ToI64AndSaturatingAdd) {
  auto top = to_i64("seq", static_cast<std::uint64_t>(kI64Max));
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(*top, kI64Max);
  auto over = to_i64("seq", static_cast<std::uint64_t>(kI64Max) + 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), corrupt_text("seq", "\"9223372036854775808\""));

  EXPECT_EQ(add_ms_saturating(1000, 500), 1500);
  EXPECT_EQ(add_ms_saturating(kI64Max - 1, 5), kI64Max);
  EXPECT_EQ(add_ms_saturating(1000, std::numeric_limits<std::uint64_t>::max()), kI64Max);
  EXPECT_EQ(add_ms_saturating(-10, 4), -6);
}

}  // namespace
}  // namespace vorn::journal
