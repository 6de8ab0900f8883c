"""The core's floor: what a call costs when it asks for nothing, with the event feed on,
and what a pending asynchronous call holds.

Run: PYTHONPATH=build .venv/bin/python bench/floor_bench.py [--only execute|feed|memory]
     [--calls N] [--rounds N]
(backoff and tenacity come from the peers' environment, bench/peers/requirements.txt:
PYTHONPATH=build bench/peers/.venv/bin/python bench/floor_bench.py).

- execute: instructions per call under callgrind (a run of 2N calls less a run of N, so
  that the interpreter's start and the set-up cancel out) of `VornCore.execute` on a handle
  without a policy, a journal or the event feed, one successful attempt, against backoff's
  `@on_exception(constant, Exception, interval=0, jitter=None, max_tries=3)` around the same
  function. Goal: at most 0.5x.
- feed: the same call with the event feed on against off, nanoseconds per call in
  interleaved rounds (the ratio is the median of the rounds' ratios) and instructions per
  call under callgrind, the feed's writer thread included. Goal: at most 1.25x.
- memory: 100,000 `execute_async` calls pending at once (each effect waiting on one event)
  against tenacity's `@retry` around the same coroutine function: peak RSS over the
  baseline, one fresh process per contender and round, and where the bytes go (tracemalloc,
  the Python objects, beside the bare coroutines). Goal: at most 0.6x.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# One phase of calls in a child interpreter: prints nanoseconds per call.
CALLS_CHILD = r"""
import os, sys, tempfile, time
who, calls = sys.argv[1], int(sys.argv[2])
os.environ["VORN_EVENTS"] = "1" if who == "feed" else "0"
if who == "feed":
    os.chdir(tempfile.mkdtemp(prefix="vorn-floor-"))
RESULT = {"status": "ok", "payload": {"id": 7}}
REQUEST = {"v": 1, "target": "api", "op": "GET /x", "idempotent": True}

def effect(attempt):
    return RESULT

if who == "backoff":
    import backoff

    @backoff.on_exception(backoff.constant, Exception, interval=0, jitter=None, max_tries=3)
    def wrapped(attempt):
        return effect(attempt)

    def run(n):
        for _ in range(n):
            wrapped(1)
else:
    import vorn_core
    core = vorn_core.VornCore()
    execute = core.execute

    def run(n):
        for _ in range(n):
            execute(REQUEST, effect)

run(200)
start = time.perf_counter_ns()
run(calls)
print((time.perf_counter_ns() - start) / calls)
"""


def child_env():
    return dict(os.environ, PYTHONHASHSEED="0")


def run_calls(who, calls, wrapper=()):
    done = subprocess.run([*wrapper, sys.executable, "-c", CALLS_CHILD, who, str(calls)],
                          check=True, capture_output=True, text=True, env=child_env())
    return float(done.stdout.strip().splitlines()[-1])


def instructions_per_call(who, calls):
    totals = []
    with tempfile.TemporaryDirectory(prefix="vorn-floor-cg-") as tmp:
        for n in (calls, 2 * calls):
            out = os.path.join(tmp, f"callgrind.{n}")
            run_calls(who, n, ("valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"))
            with open(out) as f:
                totals.append(int(re.search(r"^(?:summary|totals): (\d+)", f.read(),
                                            re.M).group(1)))
    return (totals[1] - totals[0]) / calls


def verdict(ratio, goal):
    return f"{'meets' if ratio <= goal else 'misses'} the goal of {goal}x"


def execute_floor(opts):
    if not shutil.which("valgrind"):
        print("execute: valgrind not installed; skipped")
        return
    ours = instructions_per_call("execute", opts.callgrind_calls)
    peer = instructions_per_call("backoff", opts.callgrind_calls)
    ratio = ours / peer
    print(f"execute, no policy: {ours:,.0f} instructions per call; backoff @on_exception: "
          f"{peer:,.0f}; {ratio:.3f}x ({verdict(ratio, 0.5)})")


def feed_cost(opts):
    rounds = {"feed": [], "execute": []}
    for r in range(opts.rounds):
        for who in (("feed", "execute") if r % 2 == 0 else ("execute", "feed")):
            rounds[who].append(run_calls(who, opts.calls))
    ratio = statistics.median(f / e for f, e in zip(rounds["feed"], rounds["execute"]))
    print(f"feed on / off, no-policy execute: {statistics.median(rounds['feed']):,.0f} ns vs "
          f"{statistics.median(rounds['execute']):,.0f} ns per call, {ratio:.3f}x "
          f"({verdict(ratio, 1.25)}; median of {opts.rounds} interleaved rounds)")
    if shutil.which("valgrind"):
        on = instructions_per_call("feed", opts.callgrind_calls)
        off = instructions_per_call("execute", opts.callgrind_calls)
        print(f"  instructions per call, every thread: on {on:,.0f}, off {off:,.0f}, "
              f"{on / off:.3f}x")


# 100,000 calls pending at once: prints the peak RSS over the baseline in MB; with
# "trace", the Python objects allocated for them instead, by allocation site.
PENDING_CHILD = r"""
import asyncio, os, sys, tracemalloc
os.environ["VORN_EVENTS"] = "0"
import tenacity, vorn_core

N, WHO, TRACE = int(sys.argv[1]), sys.argv[2], sys.argv[3] == "trace"
REQUEST = {"v": 1, "target": "api", "op": "GET /x", "idempotent": True}
RESULT = {"status": "ok", "payload": {"id": 7}}

def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])

async def main():
    release = asyncio.Event()
    started = [0]

    async def effect(attempt):
        started[0] += 1
        await release.wait()
        return RESULT

    @tenacity.retry(stop=tenacity.stop_after_attempt(3),
                    wait=tenacity.wait_exponential(multiplier=0.2, max=30))
    async def decorated(attempt):
        return await effect(attempt)

    core = vorn_core.VornCore()
    make = {"vorn": lambda: core.execute_async(REQUEST, effect),
            "tenacity": lambda: decorated(1),
            "bare": lambda: effect(1)}[WHO]
    await core.execute_async(REQUEST, lambda a: asyncio.sleep(0, RESULT))  # runtime up
    await asyncio.sleep(0.2)
    if TRACE:
        tracemalloc.start(1)
        before = tracemalloc.take_snapshot()
    base = status_kb("VmRSS")
    gathering = asyncio.ensure_future(asyncio.gather(*(make() for _ in range(N))))
    while started[0] < N:
        await asyncio.sleep(0.01)
    pending = status_kb("VmRSS")
    if TRACE:
        after = tracemalloc.take_snapshot()
        stats = after.compare_to(before, "lineno")
        total = sum(s.size_diff for s in stats)
        print(f"python objects: {total / N:,.0f} B per call; RSS: {(pending - base) * 1024 / N:,.0f}"
              f" B per call")
        for s in stats[:8]:
            if s.size_diff > N:
                frame = s.traceback[0]
                print(f"  {s.size_diff / N:7,.0f} B  {s.count_diff / N:5.2f} blocks  "
                      f"{os.path.basename(frame.filename)}:{frame.lineno}")
    release.set()
    await gathering
    if not TRACE:
        print((max(pending, status_kb("VmHWM")) - base) / 1024)

asyncio.run(main())
"""


def pending_memory(opts):
    def child(who, mode="rss"):
        out = subprocess.run([sys.executable, "-c", PENDING_CHILD, str(opts.pending), who, mode],
                             check=True, capture_output=True, text=True, env=child_env())
        return out.stdout.strip()

    names = ("vorn", "tenacity", "bare")
    figures = {n: [] for n in names}
    for r in range(opts.memory_rounds):
        k = r % len(names)
        for n in names[k:] + names[:k]:
            figures[n].append(float(child(n)))
    for n in names:
        mb = statistics.median(figures[n])
        print(f"{opts.pending:,} pending, {n:9} peak RSS over baseline: {mb:7.1f} MB "
              f"({mb * 2**20 / opts.pending:,.0f} B per call)")
    ratio = statistics.median(v / t for v, t in zip(figures["vorn"], figures["tenacity"]))
    print(f"pending memory, execute_async / tenacity @retry: {ratio:.3f}x "
          f"({verdict(ratio, 0.6)}; median of {opts.memory_rounds} rounds)")
    for n in names:
        print(f"where the bytes go, {n}:")
        print("  " + child(n, "trace").replace("\n", "\n  "))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", choices=("execute", "feed", "memory"))
    parser.add_argument("--calls", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--callgrind-calls", type=int, default=2_000)
    parser.add_argument("--pending", type=int, default=100_000)
    parser.add_argument("--memory-rounds", type=int, default=3)
    opts = parser.parse_args()
    parts = {"execute": execute_floor, "feed": feed_cost, "memory": pending_memory}
    for name, part in parts.items():
        if opts.only in (None, name):
            part(opts)


if __name__ == "__main__":
    main()
