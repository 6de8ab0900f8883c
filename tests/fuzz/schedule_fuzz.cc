// Retry schedules: rejections carry the whole text; accepted schedules keep their
// segment invariant, read the same with white space runs changed, read back from a
// canonical rendering, and yield the waits of a step-by-step model of the walk; jittered
// waits stay in [w/2, w].

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "api/policy/jitter.h"
#include "api/policy/schedule.h"
#include "api/text.h"
#include "fuzz_support.h"

namespace vorn::fuzz {
namespace {

constexpr std::uint64_t kMaxN = 4096;

bool same_primary(const SchedulePrimary& a, const SchedulePrimary& b) {
  if (a.form != b.form) return false;
  if (a.form == SchedulePrimary::Form::kFixed) return a.fixed == b.fixed;
  bool factor = std::isnan(a.factor) ? std::isnan(b.factor) : same_double(a.factor, b.factor);
  return factor && a.initial == b.initial && a.max == b.max && a.jitter == b.jitter;
}

bool same_schedule(const Schedule& a, const Schedule& b) {
  if (a.segments.size() != b.segments.size()) return false;
  for (std::size_t i = 0; i < a.segments.size(); ++i) {
    const ScheduleSegment& x = a.segments[i];
    const ScheduleSegment& y = b.segments[i];
    if (x.bounded != y.bounded || (x.bounded && x.bound != y.bound)) return false;
    if (!same_primary(x.primary, y.primary)) return false;
  }
  return true;
}

std::string render(const Schedule& s) {
  std::string out;
  for (std::size_t i = 0; i < s.segments.size(); ++i) {
    const ScheduleSegment& seg = s.segments[i];
    if (i > 0) out += " andThen ";
    const SchedulePrimary& p = seg.primary;
    if (p.form == SchedulePrimary::Form::kFixed) {
      out += "fixed(" + std::to_string(p.fixed) + "ms)";
    } else {
      char factor[64];
      auto r = std::to_chars(factor, factor + sizeof factor, p.factor);
      out += "exp(" + std::to_string(p.initial) + "ms, x" + std::string(factor, r.ptr) + ", max " +
             std::to_string(p.max) + "ms" + (p.jitter ? ", jitter)" : ")");
    }
    if (seg.bounded) out += " upTo " + std::to_string(seg.bound) + "ms";
  }
  return out;
}

// The walk exactly as described: one retry at a time from the first segment, with no
// shortcuts.
std::vector<std::pair<std::uint64_t, bool>> model_waits(const Schedule& s, std::uint64_t count) {
  std::vector<std::pair<std::uint64_t, bool>> out;
  std::size_t seg = 0;
  std::uint64_t k = 1, cum = 0;
  // The k-th wait of one form is SchedulePrimary::wait's business (unit-tested on its
  // own); what is modelled here is the walk across segments.
  auto kth = [&](std::size_t i, std::uint64_t k) { return s.segments[i].primary.wait(k); };
  auto hands_off = [&](std::size_t i) {
    return s.segments[i].bounded && i + 1 < s.segments.size() && cum > s.segments[i].bound;
  };
  for (std::uint64_t r = 1; r <= count; ++r) {
    std::uint64_t w = kth(seg, k);
    cum = cum > UINT64_MAX - w ? UINT64_MAX : cum + w;
    while (hands_off(seg)) {
      ++seg;
      k = 1;
      w = kth(seg, 1);
      cum = w;
    }
    const SchedulePrimary& p = s.segments[seg].primary;
    out.emplace_back(w, p.form == SchedulePrimary::Form::kExponential && p.jitter);
    ++k;
  }
  return out;
}

}  // namespace
}  // namespace vorn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  using namespace vorn::fuzz;
  std::string_view text = as_text(data, size);
  auto parsed = parse_schedule(text);

  // Every run of white space separates tokens, whatever it is made of.
  std::string spaced;
  for (char c : text) {
    if (c == ' ') {
      spaced += " \t ";
    } else {
      spaced += c;
    }
  }
  auto respaced = parse_schedule(spaced);
  FUZZ_CHECK(parsed.ok() == respaced.ok());

  if (!parsed.ok()) {
    const ParseError& e = parsed.error();
    FUZZ_CHECK(e.input == text && e.kind == "schedule");
    FUZZ_CHECK(respaced.error().detail.has_value() == e.detail.has_value());
    std::string want =
        (e.detail ? "invalid schedule literal: " : "unparseable schedule literal: ") + quote(text);
    FUZZ_CHECK(e.text().starts_with(want));
    if (well_formed_utf8(text)) FUZZ_CHECK(well_formed_utf8(e.text()));
    return 0;
  }
  const Schedule& schedule = *parsed;
  FUZZ_CHECK(same_schedule(schedule, *respaced));
  FUZZ_CHECK(!schedule.segments.empty());
  for (std::size_t i = 0; i < schedule.segments.size(); ++i) {
    FUZZ_CHECK(schedule.segments[i].bounded == (i + 1 < schedule.segments.size()));
    const SchedulePrimary& p = schedule.segments[i].primary;
    if (p.form == SchedulePrimary::Form::kExponential) {
      FUZZ_CHECK(std::isfinite(p.factor) && p.factor > 0.0);
    }
  }
  std::string canonical = render(schedule);
  auto reread = parse_schedule(canonical);
  FUZZ_CHECK(reread.ok() && same_schedule(schedule, *reread));

  std::uint64_t queries[] = {0,  1,  2,   3,   4,    5,    6,    7,     8,
                             9,  10, 11,  12,  13,   14,   15,   16,    31,
                             32, 33, 100, 999, 1000, 1001, 2047, kMaxN, 17 + size % 3000};
  auto want = model_waits(schedule, kMaxN);
  JitterRng rng(size * 0x9E3779B97F4A7C15ull);
  for (std::uint64_t n : queries) {
    auto got = schedule.wait_and_jitter(n);
    FUZZ_CHECK(got == want[(n == 0 ? 1 : n) - 1]);
    std::uint64_t jittered = apply_jitter(got.first, rng);
    FUZZ_CHECK(jittered <= got.first && jittered >= got.first / 2);
  }
  return 0;
}
