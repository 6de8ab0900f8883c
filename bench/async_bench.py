"""Cost of `execute_async` against a bare async effect and tenacity's async @retry.

Run: PYTHONPATH=build .venv/bin/python bench/async_bench.py [gathered calls]
Prints microseconds per awaited call, milliseconds per gather, the ratios the goals are
stated in, and the runtime's threads and the process's memory around a large gather.
"""

import asyncio
import gc
import os
import sys
import time

import vorn_core

N_GATHER = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
N_SEQUENTIAL = 5_000
N_LARGE = 100_000
REPEATS = 5

RESULT = {"status": "ok", "payload": {"id": 7}}
REQUEST = {"v": 1, "target": "api", "op": "GET /x", "idempotent": True}
FULL_POLICY = {
    "target": {
        "api": {
            "retry": {"attempts": 3, "schedule": "exp(200ms, x2, max 30s, jitter)"},
            "breaker": {"failures": 5, "cooldown": "15s"},
            "rate": "1000000000/s",
        }
    }
}


async def effect(attempt):
    await asyncio.sleep(0)
    return RESULT


def make_cases():
    cases = {"bare effect": lambda: effect(1)}
    try:
        from tenacity import retry, stop_after_attempt, wait_exponential

        @retry(stop=stop_after_attempt(3), wait=wait_exponential(multiplier=0.2, max=30))
        async def wrapped(attempt):
            return await effect(attempt)

        cases["tenacity async @retry"] = lambda: wrapped(1)
    except ImportError:
        print("tenacity not installed; skipping it")
    plain = vorn_core.VornCore()
    full = vorn_core.VornCore()
    full.configure(FULL_POLICY)
    cases["execute_async, no policy"] = lambda: plain.execute_async(REQUEST, effect)
    cases["execute_async, retry+breaker+rate"] = lambda: full.execute_async(REQUEST, effect)
    return cases


async def best_sequential_us(make):
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        for _ in range(N_SEQUENTIAL):
            await make()
        best = min(best, (time.perf_counter() - start) / N_SEQUENTIAL * 1e6)
    return best


async def best_gather_ms(make, n):
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        await asyncio.gather(*(make() for _ in range(n)))
        best = min(best, (time.perf_counter() - start) * 1e3)
    return best


def runtime_threads():
    count = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                count += f.read().strip() == "vorn-async"
        except FileNotFoundError:
            pass
    return count


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


async def main():
    cases = make_cases()
    print(f"{'case':36} {'us/await':>9} {'over bare':>10} {'gather ms':>10}")
    results = {}
    for name, make in cases.items():
        us = await best_sequential_us(make)
        ms = await best_gather_ms(make, N_GATHER)
        results[name] = (us, ms)
    bare_us = results["bare effect"][0]
    for name, (us, ms) in results.items():
        print(f"{name:36} {us:9.2f} {us - bare_us:10.2f} {ms:10.1f}")
    if "tenacity async @retry" in results:
        t = results["tenacity async @retry"][1]
        for name in ("execute_async, no policy", "execute_async, retry+breaker+rate"):
            print(f"gather of {N_GATHER}, {name} / tenacity: {results[name][1] / t:.2f}")

    plain = vorn_core.VornCore()
    gc.collect()
    threads, before = runtime_threads(), rss_mb()
    start = time.perf_counter()
    await asyncio.gather(*(plain.execute_async(REQUEST, effect) for _ in range(N_LARGE)))
    elapsed = time.perf_counter() - start
    peak = rss_mb()
    gc.collect()
    await asyncio.sleep(1.5)  # the runtime hands freed memory back a second after a burst
    after = rss_mb()
    print(f"gather of {N_LARGE}: {elapsed:.2f} s; runtime threads {threads} -> "
          f"{runtime_threads()}; RSS {before:.0f} MB -> peak {peak:.0f} MB -> {after:.0f} MB")
    live = len(gc.get_objects())
    for _ in range(2):
        await asyncio.gather(*(plain.execute_async(REQUEST, effect) for _ in range(N_LARGE)))
        gc.collect()
        await asyncio.sleep(1.5)
    print(f"two more gathers of {N_LARGE}: RSS {rss_mb():.0f} MB; Python objects "
          f"{live} -> {len(gc.get_objects())}")


if __name__ == "__main__":
    asyncio.run(main())
