// The journal's own cost under a flow, through the Journal interface alone: entering and
// leaving a flow (the five statements of an entry, then the fenced completion), a live
// step (its two fenced records) and a replayed step (the read-ahead, one statement per 64
// recorded steps), on either backend. It uses nothing but the interface and the two
// `open`s, so the same source measures any build of the journal.
//
// Under valgrind --tool=callgrind --collect-atstart=no, only the phase named by PHASE is
// counted (callgrind's client requests; no-ops otherwise), for instruction counts that
// the load of a shared machine does not move. bench/journal_ab.py runs it that way.
//
// Usage: bench_journal_ops_bench sqlite DIR [STEPS [PHASE]]
//        bench_journal_ops_bench postgres LOCATION [STEPS [PHASE [TAG]]]
// PHASE is enter, live, replay or all (the default). Prints one JSON object: the
// operations of each phase and the wall time per operation.

#include <valgrind/callgrind.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "journal/journal.h"
#include "journal/postgres_journal.h"
#include "journal/sqlite_journal.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorn::journal::Bytes;
using vorn::journal::FlowStatus;
using vorn::journal::Journal;
using vorn::journal::NewFlow;
using vorn::journal::StepKind;
using vorn::journal::StepOutcome;
using vorn::journal::StepStatus;

constexpr std::uint64_t kLeaseMs = 30000;
constexpr std::uint32_t kReadAhead = 64;
const std::string kHolder = "pid-1";
// About what a step's terminal record stores: the envelope around a small response.
const Bytes kPayload(40, 0x7f);

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "journal_ops_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
void check(const R& result) {
  if (!result.ok()) fail(result.error().text());
}

std::string step_key(std::uint64_t seq) {
  return "api#a" + std::to_string(seq);
}

// What the flow machinery asks of the journal to enter a flow and to leave it.
void enter_and_exit(Journal& j, const std::string& flow) {
  check(j.begin_flow(NewFlow{flow, "py:bench:main", "args", std::nullopt}));
  check(j.get_flow(flow));
  check(j.step_at(flow, 0));
  check(j.acquire_lease(flow, kHolder, kLeaseMs));
  check(j.record_step_as(
      kHolder, flow, 0, "flow:attempt",
      StepOutcome{StepKind::kMarker, 1, StepStatus::kOk, std::nullopt, std::nullopt, 1, 1}));
  check(j.complete_flow_as(kHolder, flow, FlowStatus::kCompleted));
}

void live(Journal& j, const std::string& flow, std::uint64_t seq) {
  check(j.record_step_as(kHolder, flow, seq, step_key(seq),
                         StepOutcome{StepKind::kEffect, 0, StepStatus::kRunning, std::nullopt,
                                     std::nullopt, 5, std::nullopt}));
  check(j.record_step_as(
      kHolder, flow, seq, step_key(seq),
      StepOutcome{StepKind::kEffect, 1, StepStatus::kOk, kPayload, std::nullopt, 5, 6}));
}

void replay(Journal& j, const std::string& flow, std::uint64_t seq) {
  if ((seq - 1) % kReadAhead != 0) return;
  auto got = j.steps_after(flow, seq - 1, kReadAhead);
  check(got);
  if (got->empty()) fail("replayed step not found");
}

// Runs `body` `n` times, counted by callgrind when `counted`; wall ns per run.
template <class Body>
double phase(bool counted, std::uint64_t n, Body body) {
  if (counted) CALLGRIND_TOGGLE_COLLECT;
  const auto start = Clock::now();
  for (std::uint64_t i = 1; i <= n; ++i) body(i);
  const auto elapsed = Clock::now() - start;
  if (counted) CALLGRIND_TOGGLE_COLLECT;
  return std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3)
    fail("usage: bench_journal_ops_bench sqlite DIR | postgres LOCATION [STEPS [PHASE [TAG]]]");
  const std::string_view backend = argv[1];
  const std::uint64_t steps = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 2000;
  const std::string_view which = argc > 4 ? argv[4] : "all";
  const std::string tag = argc > 5 ? argv[5] : "0";
  if (steps == 0) fail("STEPS must be positive");

  std::shared_ptr<Journal> journal;
  if (backend == "sqlite") {
    auto opened = vorn::journal::SqliteJournal::open(std::filesystem::path(argv[2]) / "ops.db");
    if (!opened.ok()) fail(opened.error().text());
    journal = std::move(opened).value();
  } else if (backend == "postgres") {
    auto opened = vorn::journal::PostgresJournal::open(argv[2]);
    if (!opened.ok()) fail(opened.error().text());
    journal = std::move(opened).value();
  } else {
    fail("backend must be sqlite or postgres");
  }
  Journal& j = *journal;
  const std::uint64_t entries = steps / 10 > 0 ? steps / 10 : 1;
  const double enter_ns = phase(which == "all" || which == "enter", entries, [&](std::uint64_t i) {
    enter_and_exit(j, "enter-" + tag + "-" + std::to_string(i));
  });
  const std::string flow = "steps-" + tag;
  check(j.begin_flow(NewFlow{flow, "py:bench:main", "args", std::nullopt}));
  check(j.acquire_lease(flow, kHolder, kLeaseMs));
  const double live_ns = phase(which == "all" || which == "live", steps,
                               [&](std::uint64_t seq) { live(j, flow, seq); });
  const double replay_ns = phase(which == "all" || which == "replay", steps,
                                 [&](std::uint64_t seq) { replay(j, flow, seq); });
  std::printf(
      "{\"ops\": {\"enter\": %llu, \"live\": %llu, \"replay\": %llu}, \"enter_ns\": %.0f, "
      "\"live_ns\": %.0f, \"replay_ns\": %.0f}\n",
      static_cast<unsigned long long>(entries), static_cast<unsigned long long>(steps),
      static_cast<unsigned long long>(steps), enter_ns, live_ns, replay_ns);
  return 0;
}
