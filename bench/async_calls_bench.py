"""`execute_async` against tenacity doing the equivalent, on asyncio's own loop and on uvloop.

Run: PYTHONPATH=build .venv/bin/python bench/async_calls_bench.py [--quick] [--rounds N]
     [--only sequential|gather|memory]

Every comparison is one interleaved run (bench/peers/measure.py): the contenders take turns
in each round, the order rotated every round, and the ratio printed is the median of the
per-round ratios (ours / peer), with the middle half of them beside it.

- sequential: one call awaited at a time, microseconds per call. No policy against
  tenacity's `AsyncRetrying` making one attempt; a full policy (retry, timeout, breaker,
  rate) against `AsyncRetrying` with the same retry (3 attempts, exponential waits with
  jitter, on connection errors) and the same per-attempt timeout (tenacity has no breaker
  and no rate limiter: ours does more). On asyncio's loop and on uvloop.
- gather: 10,000 calls started together and gathered, against tenacity's `@retry`.
- memory: peak RSS over the baseline of a process holding 100,000 calls pending at once
  (every effect waiting on one event), against tenacity's `@retry` and bare coroutines; one
  fresh process per contender and round.

The effect answers at once with a small payload. The event feed is off.
"""

import argparse
import asyncio
import os
import statistics
import subprocess
import sys
import time
from importlib.metadata import version

os.environ["VORN_EVENTS"] = "0"
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers"))

import tenacity  # noqa: E402

import vorn_core  # noqa: E402
from measure import quartiles  # noqa: E402

try:
    import uvloop
except ImportError:  # pragma: no cover - a bench run without uvloop skips its rows
    uvloop = None

RESULT = {"status": "ok", "payload": {"id": 7}}
REQUEST = {"v": 1, "target": "api", "op": "GET /x", "idempotent": True}
FULL_POLICY = {
    "target": {
        "api": {
            "timeout": "30s",
            "retry": {"attempts": 3, "schedule": "exp(200ms, x2, max 30s, jitter)"},
            "breaker": {"failures": 5, "cooldown": "15s"},
            "rate": "1000000000/s",
        }
    }
}


async def effect(attempt):
    return RESULT


def timeout_scope(seconds):
    # asyncio.timeout exists from Python 3.11.
    return asyncio.timeout(seconds) if hasattr(asyncio, "timeout") else None


async def tenacity_one_attempt():
    async for attempt in tenacity.AsyncRetrying(stop=tenacity.stop_after_attempt(1),
                                                reraise=True):
        with attempt:
            return await effect(attempt.retry_state.attempt_number)


async def tenacity_full():
    async for attempt in tenacity.AsyncRetrying(
            stop=tenacity.stop_after_attempt(3),
            wait=tenacity.wait_exponential(multiplier=0.2, max=30) + tenacity.wait_random(0, 0.2),
            retry=tenacity.retry_if_exception_type(ConnectionError), reraise=True):
        with attempt:
            scope = timeout_scope(30)
            if scope is None:
                return await asyncio.wait_for(effect(attempt.retry_state.attempt_number), 30)
            async with scope:
                return await effect(attempt.retry_state.attempt_number)


@tenacity.retry(stop=tenacity.stop_after_attempt(3),
                wait=tenacity.wait_exponential(multiplier=0.2, max=30))
async def tenacity_decorated(attempt):
    return await effect(attempt)


async def interleaved(contenders, rounds, warmup=1):
    """measure.interleaved for coroutine contenders: each returns its figure of a round."""
    names = list(contenders)
    figures = {name: [] for name in names}
    for r in range(warmup + rounds):
        k = r % len(names)
        for name in names[k:] + names[:k]:
            figure = await contenders[name]()
            if r >= warmup:
                figures[name].append(figure)
    return figures


def ratio_line(label, figures, ours, peer, unit, goal):
    per_round = [a / b for a, b in zip(figures[ours], figures[peer])]
    low, high = quartiles(per_round)
    ratio = statistics.median(per_round)
    verdict = "meets" if ratio <= goal else "misses"
    print(f"  {label:58} {statistics.median(figures[ours]):9.2f} {unit} vs "
          f"{statistics.median(figures[peer]):9.2f} {unit}: {ratio:5.2f}x "
          f"[{low:.2f}-{high:.2f}] ({verdict} the goal of {goal}x)")


def sequential_contenders(calls):
    plain = vorn_core.VornCore()
    full = vorn_core.VornCore()
    full.configure(FULL_POLICY)

    def per_call_us(make):
        async def run():
            start = time.perf_counter()
            for _ in range(calls):
                await make()
            return (time.perf_counter() - start) / calls * 1e6
        return run

    return {
        "vorn, no policy": per_call_us(lambda: plain.execute_async(REQUEST, effect)),
        "tenacity, one attempt": per_call_us(tenacity_one_attempt),
        "vorn, full policy": per_call_us(lambda: full.execute_async(REQUEST, effect)),
        "tenacity, retry + timeout": per_call_us(tenacity_full),
    }


async def sequential(calls, rounds, goal):
    figures = await interleaved(sequential_contenders(calls), rounds)
    ratio_line("sequential await, no policy / tenacity one attempt", figures,
               "vorn, no policy", "tenacity, one attempt", "us", goal)
    ratio_line("sequential await, full policy / tenacity retry+timeout", figures,
               "vorn, full policy", "tenacity, retry + timeout", "us", goal)


async def gathered(calls, rounds):
    plain = vorn_core.VornCore()

    def gather_ms(make):
        async def run():
            start = time.perf_counter()
            await asyncio.gather(*(make() for _ in range(calls)))
            return (time.perf_counter() - start) * 1e3
        return run

    figures = await interleaved({
        "vorn": gather_ms(lambda: plain.execute_async(REQUEST, effect)),
        "tenacity": gather_ms(lambda: tenacity_decorated(1)),
    }, rounds)
    ratio_line(f"gather of {calls:,}, no policy / tenacity @retry", figures, "vorn", "tenacity",
               "ms", 0.6)


PENDING_CHILD = r"""
import asyncio, os, sys
os.environ["VORN_EVENTS"] = "0"
import tenacity, vorn_core

N, WHO = int(sys.argv[1]), sys.argv[2]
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
    base = status_kb("VmRSS")
    gathering = asyncio.ensure_future(asyncio.gather(*(make() for _ in range(N))))
    while started[0] < N:
        await asyncio.sleep(0.01)
    pending = status_kb("VmRSS")
    release.set()
    await gathering
    print((max(pending, status_kb("VmHWM")) - base) / 1024)

asyncio.run(main())
"""


def peak_memory(calls, rounds):
    def child(who):
        out = subprocess.run([sys.executable, "-c", PENDING_CHILD, str(calls), who], check=True,
                             capture_output=True, text=True, env=dict(os.environ))
        return float(out.stdout.strip())

    names = ("vorn", "tenacity", "bare")
    figures = {n: [] for n in names}
    for r in range(rounds):
        k = r % len(names)
        for n in names[k:] + names[:k]:
            figures[n].append(child(n))
    for n in names:
        print(f"  {calls:,} pending, {n:9} peak over baseline: {statistics.median(figures[n]):7.1f}"
              f" MB ({statistics.median(figures[n]) * 2**20 / calls:,.0f} B per call)")
    ratio_line(f"peak memory of {calls:,} pending / tenacity @retry", figures, "vorn", "tenacity",
               "MB", 1.0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--only", choices=("sequential", "gather", "memory"))
    args = parser.parse_args()
    runs = {args.only} if args.only else {"sequential", "gather", "memory"}
    rounds = args.rounds or (5 if args.quick else 15)
    calls = 500 if args.quick else 2_000
    loops = f", uvloop {version('uvloop')}" if uvloop else ""
    print(f"Python {sys.version.split()[0]}, tenacity {version('tenacity')}{loops}; "
          f"{rounds} rounds, medians")
    if runs & {"sequential", "gather"}:
        print("asyncio's loop:")
    if "sequential" in runs:
        asyncio.run(sequential(calls, rounds, 1.5))
    if "gather" in runs:
        asyncio.run(gathered(10_000, max(rounds // 3, 3)))
    if "sequential" in runs:
        if uvloop:
            print("uvloop:")
            uvloop.run(sequential(calls, rounds, 2.0))
        else:
            print("uvloop: not installed; skipped")
    if "memory" in runs:
        print("memory:")
        peak_memory(100_000 if not args.quick else 20_000, 3)


if __name__ == "__main__":
    main()
