"""report() at scale: how long it takes against Python building a dict of the same shape,
and how long it makes a thread calling `execute` beside it wait.

Run: PYTHONPATH=build .venv/bin/python bench/report_bench.py [targets] [rounds]

  build   report() on a handle with `targets` targets (100,000 by default) against a dict
          comprehension that builds the same shape from ready values (the targets' strings
          and counters, made beforehand). Each round times both, interleaved; the ratio is
          the median of the per-round ratios. Goal: at most 2. (The first report also
          orders every target, and is timed on its own; later ones order only new ones.)
  stall   the slowest call of a thread calling `execute` in a loop on the same handle:
          alone, beside a thread calling report() in a loop, and beside a thread building
          the plain dict in a loop (what any Python thread doing that much work costs the
          others). Each call is measured in wall time and in time blocked: wall time less
          the time the thread was running or waiting for a processor (its schedstat), which
          leaves the waits for the interpreter lock and takes out the other programs of a
          busy machine. Rounds interleaved; each round's worst, then the median and the
          worst of those. Goal: at most 10 ms blocked beside report(). The loop beside
          keeps its results until the round ends: freeing 100,000 dicts holds the
          interpreter lock for a while however they were built, which is not the
          report's doing.
"""

import gc
import os
import statistics
import sys
import threading
import time

import vorn_core

N = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 7
RESULTS_PER_ROUND = 3  # reports (or plain dicts) built beside the calls in a round
ALONE_SECONDS = 0.5  # of calls in a round with nothing beside

OK = {"status": "ok", "payload": None}


def effect(attempt):
    return OK


def make_core():
    core = vorn_core.VornCore()
    for i in range(N):
        core.execute({"v": 1, "target": f"t{i:06d}", "op": "GET /x"}, effect)
    return core


def ready_values(report):
    """The report's values as plain tuples: what the baseline builds its dict from."""
    return report["clock_ms"], [
        (k, e["attempts"], e["breaker_opens"], e["breaker_state"], e["cache_hits"], e["calls"],
         e["failures"], e["retries"], e["successes"], e["throttled"])
        for k, e in report["targets"].items()
    ]


def build_dict(clock_ms, rows):
    return {
        "clock_ms": clock_ms,
        "targets": {
            k: {"attempts": a, "breaker_opens": bo, "breaker_state": bs, "cache_hits": ch,
                "calls": c, "failures": f, "retries": r, "successes": s, "throttled": t}
            for k, a, bo, bs, ch, c, f, r, s, t in rows
        },
        "v": 1,
    }


def timed_ms(fn):
    start = time.perf_counter()
    out = fn()
    elapsed = (time.perf_counter() - start) * 1e3
    del out  # freed outside the timed part
    return elapsed


def on_cpu_ns(fd):
    """Time the calling thread has spent running or ready to run (from its schedstat)."""
    running, runnable, _ = os.pread(fd, 128, 0).split()
    return int(running) + int(runnable)


def worst_calls_ms(core, beside):
    """The slowest execute call of a thread looping while another thread builds
    RESULTS_PER_ROUND results of `beside` (or for ALONE_SECONDS): in wall time, and in
    time blocked (wall time less the time the thread was running or ready to run, so
    waits for the interpreter lock count and the other programs on a busy machine do
    not)."""
    done = threading.Event()
    kept = []

    def busy():
        for _ in range(RESULTS_PER_ROUND):
            kept.append(beside())
        done.set()

    other = threading.Thread(target=busy) if beside else None
    if other:
        other.start()
    request = {"v": 1, "target": "t000000", "op": "GET /x"}
    fd = os.open("/proc/thread-self/schedstat", os.O_RDONLY)
    worst_wall = worst_blocked = 0
    end = time.perf_counter_ns() + int(ALONE_SECONDS * 1e9)
    while True:
        cpu = on_cpu_ns(fd)
        now = time.perf_counter_ns()
        if done.is_set() if other else now >= end:
            break
        core.execute(request, effect)
        wall = time.perf_counter_ns() - now
        worst_wall = max(worst_wall, wall)
        worst_blocked = max(worst_blocked, wall - (on_cpu_ns(fd) - cpu))
    os.close(fd)
    if other:
        other.join()
    kept.clear()
    return worst_wall / 1e6, worst_blocked / 1e6


def main():
    t0 = time.perf_counter()
    core = make_core()
    print(f"{N} targets made in {time.perf_counter() - t0:.1f} s; {ROUNDS} rounds")
    t0 = time.perf_counter()
    first = core.report()
    print(f"first report() (orders every target): {(time.perf_counter() - t0) * 1e3:.1f} ms")
    clock_ms, rows = ready_values(first)
    del first
    assert len(rows) == N

    report_ms, dict_ms, ratios = [], [], []
    for _ in range(ROUNDS):
        gc.collect()
        r = timed_ms(core.report)
        gc.collect()
        d = timed_ms(lambda: build_dict(clock_ms, rows))
        report_ms.append(r)
        dict_ms.append(d)
        ratios.append(r / d)
    ratio = statistics.median(ratios)
    print(f"build: report() {statistics.median(report_ms):.1f} ms, "
          f"plain dict {statistics.median(dict_ms):.1f} ms (medians); "
          f"ratio {ratio:.2f} (goal <= 2)")

    settings = {
        "alone": None,
        "beside report()": core.report,
        "beside the plain dict": lambda: build_dict(clock_ms, rows),
    }
    worst = {name: [] for name in settings}
    for _ in range(ROUNDS):
        for name, beside in settings.items():
            gc.collect()
            worst[name].append(worst_calls_ms(core, beside))
    for name, values in worst.items():
        wall = [w for w, _ in values]
        blocked = [b for _, b in values]
        print(f"stall {name}: worst call {statistics.median(wall):.1f} ms wall, "
              f"{statistics.median(blocked):.1f} ms blocked (medians of rounds); "
              f"worst round {max(wall):.1f} ms wall, {max(blocked):.1f} ms blocked")
    stall = statistics.median(b for _, b in worst["beside report()"])
    floor = statistics.median(b for _, b in worst["beside the plain dict"])
    print(f"goals: report/dict {ratio:.2f} <= 2: {'yes' if ratio <= 2 else 'NO'}; "
          f"blocked beside report() {stall:.1f} ms <= 10: {'yes' if stall <= 10 else 'NO'} "
          f"({stall / floor:.2f}x beside the plain dict)")


if __name__ == "__main__":
    main()
