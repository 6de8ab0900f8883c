"""Eight threads of a ThreadPoolExecutor calling `execute` with an effect that takes 100 ms:
through one handle, and through eight handles.

Run: PYTHONPATH=build .venv/bin/python bench/threads_bench.py
"""

import concurrent.futures
import time

import vorn_core

THREADS = 8
EFFECT_S = 0.1
REQUEST = {"v": 1, "target": "api", "op": "GET /x", "idempotent": True}
POLICY = {"target": {"api": {"retry": {"attempts": 3, "schedule": "fixed(10ms)"},
                             "breaker": {"failures": 5, "cooldown": "15s"}}}}


def effect(attempt):
    time.sleep(EFFECT_S)  # an HTTP call, say
    return {"status": "ok", "payload": None}


def fan_out(handles):
    with concurrent.futures.ThreadPoolExecutor(THREADS) as pool:
        start = time.perf_counter()
        list(pool.map(lambda i: handles[i % len(handles)].execute(REQUEST, effect),
                      range(THREADS)))
        return time.perf_counter() - start


def make(n):
    handles = [vorn_core.VornCore() for _ in range(n)]
    for h in handles:
        h.configure(POLICY)
    return handles


def main():
    one = min(fan_out(make(1)) for _ in range(3))
    eight = min(fan_out(make(THREADS)) for _ in range(3))
    print(f"{THREADS} x {EFFECT_S * 1000:.0f} ms through one handle:    {one:.3f} s")
    print(f"{THREADS} x {EFFECT_S * 1000:.0f} ms through {THREADS} handles: {eight:.3f} s")
    print(f"one handle / {THREADS} handles: {one / eight:.2f}")


if __name__ == "__main__":
    main()
