// Per-target state at scale, measured on the engine alone (no interpreter in the way):
//
//   spread    calls spread over 100k targets against calls spread over 10 (ratio of medians
//             of interleaved rounds), with and without a full policy;
//   memory    heap bytes of per-target state per 1k targets, without a policy and with
//             retry, breaker and rate (malloc's own count, so every node and chunk shows);
//   stall     the tail of call latencies beside report() on a handle with 100k targets,
//             against the same calls alone and beside a thread doing like work without
//             the engine (a lock that stalls calls shows as a tail the baselines lack).
//
// Run: build/bench_state_bench [spread|memory|stall|calls N TARGETS]...  (all three when no
// argument is given). "calls N TARGETS" runs N full-policy calls over TARGETS targets and
// nothing else, for callgrind:
//   valgrind --tool=callgrind build/bench_state_bench calls 100000 10

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/json.h"
#include "engine/engine.h"
#include "runtime/current_thread_runtime.h"
#include "runtime/effect.h"

namespace {

using Clock = std::chrono::steady_clock;

class OkEffect final : public vorn::Effect {
 public:
  vorn::AttemptResult call(const vorn::AttemptContext&) override {
    return vorn::AttemptResult::success(7);
  }
};

const vorn::Json kFullPolicy = {
    {"defaults",
     {{"outbound",
       {{"retry", {{"attempts", 3}, {"schedule", "exp(200ms, x2, max 30s, jitter)"}}},
        {"breaker", {{"failures", 5}, {"cooldown", "15s"}}},
        {"rate", "1000000000/s"}}}}}};

std::unique_ptr<vorn::Engine> make_engine(bool policy) {
  auto engine = std::make_unique<vorn::Engine>(Clock::now(), nullptr);
  if (policy && !engine->configure(kFullPolicy).ok()) {
    std::fprintf(stderr, "policy refused\n");
    std::exit(1);
  }
  return engine;
}

std::vector<vorn::Request> requests(std::size_t targets) {
  std::vector<vorn::Request> out(targets);
  for (std::size_t i = 0; i < targets; ++i) {
    out[i].target = "api-" + std::to_string(i * 7919 % targets) + ".shop.example.com";
    out[i].op = "GET /orders";
    out[i].idempotent = true;
  }
  return out;
}

void call(vorn::Engine& engine, const vorn::Request& request) {
  static OkEffect effect;
  vorn::CurrentThreadRuntime rt(false);
  vorn::Outcome outcome;
  rt.block_on(engine.execute(rt, request, effect, outcome));
  if (!outcome.ok) std::abort();
}

void run_calls(vorn::Engine& engine, const std::vector<vorn::Request>& reqs, std::size_t n,
               std::size_t& next) {
  for (std::size_t i = 0; i < n; ++i) {
    call(engine, reqs[next]);
    if (++next == reqs.size()) next = 0;
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ns per call, a round of `n` calls at a time over each case in turn.
void spread(bool policy) {
  constexpr std::size_t kRounds = 9;
  constexpr std::size_t kCalls = 200'000;
  auto few_engine = make_engine(policy);
  auto many_engine = make_engine(policy);
  const auto few = requests(10);
  const auto many = requests(100'000);
  std::size_t few_next = 0, many_next = 0;
  // Every target seen once before timing: first-use costs are not the steady state.
  run_calls(*few_engine, few, few.size(), few_next);
  run_calls(*many_engine, many, many.size(), many_next);
  std::vector<double> few_ns, many_ns, ratios;
  for (std::size_t r = 0; r < kRounds; ++r) {
    auto t0 = Clock::now();
    run_calls(*few_engine, few, kCalls, few_next);
    auto t1 = Clock::now();
    run_calls(*many_engine, many, kCalls, many_next);
    auto t2 = Clock::now();
    double a = std::chrono::duration<double, std::nano>(t1 - t0).count() / kCalls;
    double b = std::chrono::duration<double, std::nano>(t2 - t1).count() / kCalls;
    few_ns.push_back(a);
    many_ns.push_back(b);
    ratios.push_back(b / a);
  }
  std::printf("spread, %-12s 10 targets %7.0f ns/call, 100k targets %7.0f ns/call, ratio %.2f\n",
              policy ? "full policy:" : "no policy:", median(few_ns), median(many_ns),
              median(ratios));
}

std::size_t heap_in_use() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

void memory(bool policy) {
  constexpr std::size_t kTargets = 10'000;
  auto engine = make_engine(policy);
  const auto reqs = requests(kTargets);
  const auto warm = requests(1);
  std::size_t next = 0;
  run_calls(*engine, warm, 1, next);  // the engine's first-call allocations
  next = 0;
  const std::size_t before = heap_in_use();
  run_calls(*engine, reqs, kTargets, next);
  const std::size_t after = heap_in_use();
  std::printf("memory, %-12s %.1f KB per 1k targets\n", policy ? "full policy:" : "no policy:",
              static_cast<double>(after - before) / (kTargets / 1000) / 1000.0);
}

// What runs beside the timed calls: nothing; report() in a loop; or, as the fair baseline
// for it, a loop that keeps a core just as busy without the engine (copying a report of as
// many targets). A loaded machine preempts now and then either way, so the baselines'
// tails are the floor the report run is read against.
enum class Beside { kNothing, kJsonCopies, kReports };

struct Latencies {
  std::vector<double> us;  // sorted
  std::size_t loops = 0;   // reports or copies made beside
  double at(double q) const { return us[static_cast<std::size_t>(q * (us.size() - 1))]; }
  std::size_t over(double limit_us) const {
    return static_cast<std::size_t>(us.end() - std::upper_bound(us.begin(), us.end(), limit_us));
  }
};

// Latencies of single calls made for 3 s with `beside` running on another thread.
Latencies call_latencies(vorn::Engine& engine, const std::vector<vorn::Request>& reqs,
                         Beside beside, const vorn::Json& sample) {
  Latencies out;
  std::atomic<bool> stop{false};
  std::atomic<bool> started{beside == Beside::kNothing};
  std::thread other;
  if (beside != Beside::kNothing) {
    other = std::thread([&] {
      while (!stop.load()) {
        vorn::Json r = beside == Beside::kReports ? engine.report(Clock::now()) : sample;
        if (r["targets"].size() < reqs.size()) std::abort();
        ++out.loops;
        started.store(true);
      }
    });
  }
  while (!started.load()) std::this_thread::yield();
  const auto until = Clock::now() + std::chrono::seconds(3);
  std::size_t i = 0;
  while (Clock::now() < until) {
    auto t0 = Clock::now();
    call(engine, reqs[i++ % reqs.size()]);
    out.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  stop.store(true);
  if (other.joinable()) other.join();
  std::sort(out.us.begin(), out.us.end());
  return out;
}

void stall() {
  auto engine = make_engine(true);
  const auto reqs = requests(100'000);
  std::size_t next = 0;
  run_calls(*engine, reqs, reqs.size(), next);
  auto t0 = Clock::now();
  vorn::Json r = engine->report(Clock::now());
  double report_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::printf("stall: report of %zu targets takes %.0f ms\n", r["targets"].size(), report_ms);
  const char* names[] = {"alone:", "beside %zu JSON copies:", "beside %zu reports:"};
  for (Beside beside : {Beside::kNothing, Beside::kJsonCopies, Beside::kReports}) {
    Latencies l = call_latencies(*engine, reqs, beside, r);
    char name[64];
    std::snprintf(name, sizeof name, names[static_cast<int>(beside)], l.loops);
    std::printf(
        "stall, %-25s %8zu calls: worst %6.0f us, p99.99 %5.0f us, p99.9 %4.0f us, "
        "%zu calls over 1 ms (%.1f per 100k)\n",
        name, l.us.size(), l.us.back(), l.at(0.9999), l.at(0.999), l.over(1000),
        1e5 * static_cast<double>(l.over(1000)) / static_cast<double>(l.us.size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) args = {"spread", "memory", "stall"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "spread") {
      spread(false);
      spread(true);
    } else if (args[i] == "memory") {
      memory(false);
      memory(true);
    } else if (args[i] == "stall") {
      stall();
    } else if (args[i] == "calls" && i + 2 < args.size()) {
      auto engine = make_engine(true);
      const auto reqs = requests(std::stoul(args[i + 2]));
      std::size_t next = 0;
      run_calls(*engine, reqs, std::stoul(args[i + 1]), next);
      i += 2;
    } else {
      std::fprintf(stderr, "usage: %s [spread|memory|stall|calls N TARGETS]...\n", argv[0]);
      return 2;
    }
  }
  return 0;
}
