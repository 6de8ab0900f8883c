/*
 * Tests the policy literal parsers one grammar at a time: durations, rates, float literals,
 * schedule segments and whole schedules, retry conditions, journal locations and Unicode space
 * handling, plus how a ParseError renders. Accepted tables pair each text with its parsed value.
 * Rejected tables check that the error holds the input verbatim and the kind name, which text()
 * turns into a quoted, escaped message. A final randomized test sends generated and edited text
 * through every parser and through target resolution, checking that errors keep the input and that
 * nothing crashes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>

#include "api/policy/condition.h"
#include "api/policy/duration.h"
#include "api/policy/float_literal.h"
#include "api/policy/journal_location.h"
#include "api/policy/rate.h"
#include "api/policy/schedule.h"
#include "api/policy/target_resolution.h"
#include "api/policy/unicode_space.h"
#include "api/text.h"

namespace vorn {
namespace {

// Largest u64, used to show that parsers accept values right up to the type's limit.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(ParseErrorTest, DisplayForms) {
  // Without a detail the message says unparseable; with a detail it says invalid and appends the
  // detail after a dash.
  EXPECT_EQ(parse_error("30x", "duration").text(), "unparseable duration literal: \"30x\"");
  // Quoting escapes the double quote, the backslash and the newline found in the input.
  EXPECT_EQ(parse_error("a\"b\\\n", "rate").text(), "unparseable rate literal: \"a\\\"b\\\\\\n\"");
  ParseError with_detail{"0", "poll.interval", "must be a nonzero duration"};
  EXPECT_EQ(with_detail.text(),
            "invalid poll.interval literal: \"0\" \u2014 must be a nonzero duration");
}

TEST(DurationTest, Accepted) {
  struct Case {
    const char* text;
    DurationMs ms;
  };
  // Surrounding white space, including Unicode spaces, is trimmed, and leading zeros are allowed.
  // The hour case is the largest count that still fits: 5124095576030 × 3600000 =
  // 18446744073708000000, while one more hour would pass 18446744073709551615.
  const Case cases[] = {
      {"0ms", 0},
      {"250ms", 250},
      {"30s", 30000},
      {" 30s ", 30000},
      {"\t2m\n", 120000},
      {"\u00a0\u30001h\u2003", 3600000},
      {"007s", 7000},
      {"18446744073709551615ms", kMax},
      {"5124095576030h", 5124095576030ull * 3600000},
  };
  for (const Case& c : cases) {
    auto r = parse_duration(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, c.ms) << c.text;
  }
}

TEST(DurationTest, RejectedWithVerbatimInput) {
  // Refused: a bare number, a space or case change in the unit, a sign, a fraction, and units such
  // as d or sec. Overflow of the number itself is refused, and so is overflow after scaling, as in
  // 18446744073709552 × 1000, which exceeds the u64 maximum.
  const char* cases[] = {
      "0",
      "10 s",
      "10S",
      "1.5s",
      "+5s",
      "-5s",
      "5d",
      "",
      "  ",
      "ms",
      "s5",
      "5sec",
      "5 ms",
      "18446744073709551616ms",  // number does not fit
      "5124095576031h",          // product does not fit
      "18446744073709552s",
      "1s\u200b",  // zero-width space is not white space
  };
  for (const char* text : cases) {
    auto r = parse_duration(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), parse_error(text, "duration"));
  }
  // The message quotes the untrimmed input, spaces included.
  EXPECT_EQ(parse_duration(" 30x ").error().text(), "unparseable duration literal: \" 30x \"");
}

TEST(RateTest, AcceptedAndRejected) {
  struct Case {
    const char* text;
    std::uint64_t count, period;
  };
  // Spaces may surround the number, slash and unit, and a leading + is accepted. The unit gives
  // the period in milliseconds, so 100/min is 100 per 60000.
  const Case ok[] = {
      {"100/min", 100, 60000},
      {" 5 / sec ", 5, 1000},
      {"1/s", 1, 1000},
      {"2/h", 2, 3600000},
      {"3/hour", 3, 3600000},
      {"+7/s", 7, 1000},
      {"18446744073709551615/s", kMax, 1000},
  };
  for (const Case& c : ok) {
    auto r = parse_rate(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, (Rate{c.count, c.period})) << c.text;
  }
  // Refused: the short m unit, a zero count, a minus or doubled plus, hex, uppercase units, extra
  // tokens or slashes, a missing side, and a count past u64.
  const char* bad[] = {
      "100/m",  "0/s",    "100 per s", "100",   "/s",    "+/s",  "-1/s",
      "1/S",    "1/ s s", "1/",        "++1/s", "1 1/s", "1//s", "18446744073709551616/s",
      "1/min/", "0x1/s"};
  for (const char* text : bad) {
    auto r = parse_rate(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), parse_error(text, "rate"));
  }
}

TEST(FloatLiteralTest, DecimalGrammar) {
  struct Case {
    const char* text;
    double value;
  };
  // Sign, fraction and exponent are optional, and either side of the point may be empty.
  // Out-of-range exponents give infinity or zero instead of failing, and infinity is accepted in
  // several spellings.
  const Case ok[] = {
      {"2", 2},
      {"1.5", 1.5},
      {"+1.5", 1.5},
      {"-2", -2},
      {"1.", 1},
      {".5", 0.5},
      {"1e3", 1000},
      {"1E-3", 1e-3},
      {"1.5e+2", 150},
      {"0", 0},
      {"1e400", HUGE_VAL},
      {"-1e400", -HUGE_VAL},
      {"1e-400", 0},
      {"0.000e999999999999", 0},
      {"inf", HUGE_VAL},
      {"-Infinity", -HUGE_VAL},
      {"INF", HUGE_VAL},
  };
  for (const Case& c : ok) {
    auto v = parse_float_literal(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
  }
  // NaN parses but is checked with isnan, because NaN never compares equal to itself.
  auto nan = parse_float_literal("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
  // Refused: surrounding spaces, hex, digit separators, partial words and trailing text. A lone
  // sign or point has no digits, so it is refused too.
  const char* bad[] = {"",     ".",   "e5",  "1e",      "1e+",  " 1",    "1 ",
                       "0x10", "1_0", "--1", "infinit", "nan1", "1.2.3", "+"};
  for (const char* text : bad) EXPECT_FALSE(parse_float_literal(text).has_value()) << text;
}

TEST(SchedulePrimaryTest, Forms) {
  // exp takes a start duration and an x factor, then optional jitter and max parts. When max is
  // repeated, the last one wins.
  auto exp = parse_schedule_primary("exp(200ms, x2, jitter, max 1s)");
  ASSERT_TRUE(exp.ok());
  EXPECT_EQ(*exp, SchedulePrimary::exponential(200, 2.0, 1000, true));
  EXPECT_EQ(*parse_schedule_primary("exp(200ms, x2, max 1s, max 2s)"),
            SchedulePrimary::exponential(200, 2.0, 2000, false));
  EXPECT_EQ(*parse_schedule_primary(" exp( 1s ,x1.5 ,max  30s ) "),
            SchedulePrimary::exponential(1000, 1.5, 30000, false));
  // A factor below 1 is allowed. The two-argument factory must equal what the parser fills in when
  // max and jitter are absent.
  EXPECT_EQ(*parse_schedule_primary("exp(1s, x0.5)"), SchedulePrimary::exponential(1000, 0.5));
  EXPECT_EQ(*parse_schedule_primary("fixed(1s)"), SchedulePrimary::fixed_wait(1000));
  EXPECT_EQ(*parse_schedule_primary("fixed( 5ms )"), SchedulePrimary::fixed_wait(5));
  // Refused: a missing or bare factor, unknown option words, a space after x, open or empty
  // parentheses, fractional or unitless durations, wrong case and trailing text.
  const char* bad[] = {"exp(200ms)",
                       "exp(200ms, 2)",
                       "exp(200ms, x2, cap 1s)",
                       "exp(200ms, x 2)",
                       "exp()",
                       "exp(",
                       "exp(200ms, x2",
                       "exp(1.5s, x2)",
                       "exp(200ms, x2, max)",
                       "exp(200ms, x2, )",
                       "fixed()",
                       "fixed(1)",
                       "fixed(1s",
                       "fixed",
                       "Exp(1s, x2)",
                       "exp(200ms, x2, jitter, max 1s) x"};
  for (const char* text : bad) {
    auto r = parse_schedule_primary(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), parse_error(text, "schedule"));
  }
}

TEST(SchedulePrimaryTest, FactorsMustBeFiniteAndAboveZero) {
  // These errors carry a detail, so the message starts with invalid and ends with the reason.
  const std::string detail = " \u2014 the factor after `x` must be a finite number greater than 0";
  for (const char* text :
       {"exp(100ms, xnan)", "exp(100ms, xNaN, max 1s)", "exp(100ms, xinf)", "exp(100ms, x-inf)",
        "exp(100ms, x0)", "exp(100ms, x-0.0)", "exp(100ms, x-1)", "exp(1s, x1e999)"}) {
    auto primary = parse_schedule_primary(text);
    ASSERT_FALSE(primary.ok()) << text;
    EXPECT_EQ(primary.error().text(), "invalid schedule literal: " + quote(text) + detail);
    // The whole schedule reports the segment's reason, with the whole text.
    const std::string whole = std::string("fixed(1s) upTo 2s andThen ") + text;
    auto schedule = parse_schedule(whole);
    ASSERT_FALSE(schedule.ok()) << whole;
    EXPECT_EQ(schedule.error().text(), "invalid schedule literal: " + quote(whole) + detail);
  }
  // The limit is at zero: a tiny positive factor still passes.
  EXPECT_TRUE(parse_schedule_primary("exp(100ms, x1e-300)").ok());
}

TEST(ScheduleTest, SegmentsAndBounds) {
  // Every segment but the last is marked bounded and holds its upTo limit in milliseconds; the
  // last has false and 0.
  auto s = parse_schedule("fixed(500ms) upTo 5s andThen exp(1s, x2, max 1m)");
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s->segments.size(), 2u);
  EXPECT_EQ(s->segments[0], (ScheduleSegment{true, 5000, SchedulePrimary::fixed_wait(500)}));
  EXPECT_EQ(s->segments[1],
            (ScheduleSegment{false, 0, SchedulePrimary::exponential(1000, 2.0, 60000)}));
  // Extra white space inside or around the text does not change the result.
  EXPECT_EQ(*parse_schedule("exp(200ms,x2)"), *parse_schedule("  exp(200ms,   x2)\n"));
  // Spelling out the default in text gives the same value as default_schedule().
  EXPECT_EQ(*parse_schedule("exp(200ms, x2, max 30s, jitter)"), Schedule::default_schedule());
}

TEST(ScheduleTest, Rejected) {
  const std::string detail =
      "`upTo` must bound every segment except the last, and never the last (an unbounded "
      "segment never hands off; a bounded tail would leave attempts without a wait \u2014 cap "
      "total retrying with `attempts`)";
  struct Case {
    const char* text;
    bool with_detail;
  };
  // with_detail separates misuse of upTo and andThen, which gets the explanatory detail, from
  // plain syntax errors, which get none.
  const Case cases[] = {
      {"fixed(1s) upTo 10s", true},
      {"fixed(1s) andThen exp(1s, x2)", true},
      {"fixed(1s) upTo 1s andThen fixed(1s) andThen fixed(2s)", true},
      {"upTo 5s andThen fixed(1s)", false},
      {"fixed(1s) upTo 10s 20s andThen fixed(2s)", false},
      {"fixed(1s) upTo andThen fixed(2s)", false},
      {"fixed(1s) upTo 10x andThen fixed(2s)", false},
      {"andThen fixed(1s)", false},
      {"fixed(1s) upTo 1s andThen", false},
      {"fixed(1s) upTo 1s andThen andThen fixed(1s)", false},
      {"", false},
      {" \t ", false},
      {"exp(200ms, x 2)", false},
      {"fixed(1s) uptO 1s andThen fixed(1s)", false},
  };
  for (const Case& c : cases) {
    auto r = parse_schedule(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().input, c.text);
    EXPECT_EQ(r.error().kind, "schedule");
    EXPECT_EQ(r.error().detail.has_value(), c.with_detail) << c.text;
  }
  EXPECT_EQ(parse_schedule("exp(1s, x2) upTo 10s").error().text(),
            "invalid schedule literal: \"exp(1s, x2) upTo 10s\" \u2014 " + detail);
}

TEST(ConditionTest, AcceptedAndRejected) {
  using K = Condition::Kind;
  struct Case {
    const char* text;
    Condition c;
  };
  // Names are lowercase words, and numbers are exact status codes from 100 to 599; text() gives
  // back the input.
  const Case ok[] = {
      {"conn", Condition::of(K::kConn)},
      {"timeout", Condition::of(K::kTimeout)},
      {"cancelled", Condition::of(K::kCancelled)},
      {"other", Condition::of(K::kOther)},
      {"4xx", Condition::of(K::k4xx)},
      {"5xx", Condition::of(K::k5xx)},
      {"429", Condition::exact(429)},
      {"100", Condition::exact(100)},
      {"599", Condition::exact(599)},
  };
  for (const Case& c : ok) {
    auto r = parse_condition(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, c.c);
    EXPECT_EQ(r->text(), c.text);
  }
  // Refused: other cases, surrounding spaces, a leading zero, a sign, and numbers outside 100 to
  // 599 or of the wrong length.
  const char* bad[] = {"4XX", " 5xx", "5xx ", "099", "600", "42", "4290", "+42", "http", ""};
  for (const char* text : bad) {
    auto r = parse_condition(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), parse_error(text, "retry condition"));
  }
}

TEST(JournalLocationTest, AcceptedAndRejected) {
  // Accepted are file: with anything after it, even a single space, and postgres or postgresql
  // with a host part; the stored text is the input unchanged.
  for (const char* text :
       {"file:x", "file:.vorn/journal.db", "postgres://h/db", "postgresql://h/db", "file: "}) {
    auto r = parse_journal_location(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(r->text, text);
  }
  // Refused: bare paths, schemes in uppercase or after a space, and schemes with nothing after
  // them.
  for (const char* text : {"file:", "postgres://", "postgresql://", "/tmp/j.db", "FILE:x",
                           " file:x", "Postgres://h", ""}) {
    auto r = parse_journal_location(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), parse_error(text, "journal location"));
  }
  // A NUL would cut the text short where the journal is opened.
  using namespace std::string_view_literals;
  // The sv literals keep the embedded NUL inside the view, where a plain C string would stop at
  // it; the error uses the detailed form.
  for (std::string_view text : {"file:d/prod.db\0-staging.db"sv, "postgres://h/db\0"sv}) {
    auto r = parse_journal_location(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "invalid journal location literal: " + quote(text) +
                                    " \u2014 it contains a NUL character");
  }
  // A refused location is shown without its credentials.
  const std::pair<std::string_view, std::string_view> secret[] = {
      {"Postgres://u:PW@h/db", "unparseable journal location literal: \"Postgres://***@h/db\""},
      {"postgres://u:PW@h/db\0"sv,
       "invalid journal location literal: \"postgres://***@h/db\\0\" \u2014 it contains a NUL "
       "character"},
      {"postgres:/u:PW@h/db?password=PW",
       "unparseable journal location literal: \"postgres:***@h/db?password=***\""},
  };
  for (const auto& [text, message] : secret) {
    auto r = parse_journal_location(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), message);
  }
}

TEST(UnicodeSpaceTest, TrimAndSplit) {
  // Line separator, next line and no-break space count as space at either end, and inner spaces
  // stay.
  EXPECT_EQ(trim_space("\u2028 a b\u0085\u00a0"), "a b");
  EXPECT_EQ(trim_space("\xc2"), "\xc2");  // truncated sequence is not space
  // A non-space accented letter survives trimming untouched.
  EXPECT_EQ(trim_space("\u00e9"), "\u00e9");
  // Runs of mixed ASCII and Unicode spaces act as one separator, and a trailing space gives no
  // empty part.
  auto parts = split_space("a\u3000bc \t d\u2009");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "a");
  EXPECT_EQ(parts[1], "bc");
  EXPECT_EQ(parts[2], "d");
}

// Random byte strings and mutated valid texts must never crash or hang any parser.
TEST(GrammarFuzzTest, ArbitraryInputIsHandled) {
  // A fixed seed makes each run generate the same inputs, so a failure can be reproduced.
  std::mt19937_64 gen(20240611);
  const std::string seeds[] = {"exp(200ms, x2, max 30s, jitter)",
                               "fixed(500ms) upTo 5s andThen exp(1s, x2, max 1m)",
                               "100/min",
                               "30s",
                               "429",
                               "postgres://h/db",
                               "\u3000\u00a0"};
  // Mostly characters the grammars use, plus pieces of multibyte spaces, so random text often
  // lands near valid syntax.
  const char alphabet[] = "0123456789msh/+-.,()x upTonTheaxjitr\t\n\xc2\xa0\xe3\x80\x80*:e";
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // Four kinds of input: random bytes when i % 4 == 0, random alphabet characters when i % 4 ==
    // 2, each under 40 long. Odd i takes a seed with up to three random edits.
    if (i % 2 == 0) {
      std::size_t len = gen() % 40;
      for (std::size_t j = 0; j < len; ++j) {
        // sizeof alphabet - 1 leaves out the literal's terminating NUL.
        text += (i % 4 == 0) ? static_cast<char>(gen() & 0xFF)
                             : alphabet[gen() % (sizeof alphabet - 1)];
      }
    } else {
      text = seeds[gen() % std::size(seeds)];
      // The empty check stops the edits once deletions have used up the text, since gen() % 0
      // would be undefined.
      for (int m = 0; m < 3 && !text.empty(); ++m) {
        std::size_t pos = gen() % text.size();
        // Each edit is one of three: delete a byte, insert an alphabet character, or overwrite
        // with a random byte.
        switch (gen() % 3) {
          case 0:
            text.erase(pos, 1);
            break;
          case 1:
            text.insert(pos, 1, alphabet[gen() % (sizeof alphabet - 1)]);
            break;
          default:
            text[pos] = static_cast<char>(gen() & 0xFF);
        }
      }
    }
    // Every parser sees the same text. Only duration and schedule errors are checked for the
    // verbatim input; the rest only have to return.
    auto d = parse_duration(text);
    auto r = parse_rate(text);
    auto c = parse_condition(text);
    auto j = parse_journal_location(text);
    auto p = parse_schedule_primary(text);
    auto s = parse_schedule(text);
    if (!d.ok()) {
      EXPECT_EQ(d.error().input, text);
    }
    if (!s.ok()) {
      EXPECT_EQ(s.error().input, text);
    }
    if (s.ok()) {
      // A schedule that parses must compute waits for early and late attempt numbers.
      for (std::uint64_t n : {0ull, 1ull, 7ull, 100ull}) (void)s->wait_and_jitter(n);
    }
    (void)r;
    (void)c;
    (void)j;
    (void)p;
    (void)parse_float_literal(text);
    (void)is_bare_host_key(text);
    // A pattern cannot count more wildcards and literals than its key has characters.
    if (auto pattern = OutboundPattern::from_key(text)) {
      EXPECT_LE(pattern->wildcard_count + pattern->literal_count, text.size());
      (void)wildcard_match(pattern->host, text);
    }
    // One exact key and one key wrapped in stars give resolve_target odd patterns to match against
    // the same text.
    Policy policy;
    policy.target[text] = TargetPolicy{};
    policy.target["*" + text.substr(0, 5) + "*"] = TargetPolicy{};
    (void)policy.resolve_target(text.substr(0, 3), text, "https", std::nullopt, text);
  }
}

}  // namespace
}  // namespace vorn
