"""Per-call cost of `execute` on the success path, against a bare call, tenacity and backoff.

Run: PYTHONPATH=build .venv/bin/python bench/execute_bench.py [calls] [rounds]
(backoff is measured when it is installed, e.g. with bench/peers' environment:
PYTHONPATH=build bench/peers/.venv/bin/python bench/execute_bench.py).
Every row runs once per round, rows interleaved; prints the median nanoseconds per call,
the overheads (time minus the bare call), and each ratio as the median of its per-round
ratios.
"""

import os
import statistics
import sys
import tempfile
import time

import vorn_core

N = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 7

RESULT = {"status": "ok", "payload": {"id": 7}}


def effect(attempt):
    return RESULT


def ns_per_call(fn):
    start = time.perf_counter_ns()
    fn()
    return (time.perf_counter_ns() - start) / N


def bare():
    for _ in range(N):
        effect(1)


def make_execute(policy, feed=False):
    # The live feed is chosen when a handle is created; with it on, files go to a temporary
    # directory so the benchmark leaves nothing behind.
    os.environ["VORN_EVENTS"] = "1" if feed else "0"
    cwd = os.getcwd()
    if feed:
        os.chdir(tempfile.mkdtemp(prefix="vorn-bench-"))
    core = vorn_core.VornCore()
    os.chdir(cwd)
    if policy:
        core.configure(policy)
    request = {"v": 1, "target": "api", "op": "GET /x", "idempotent": True}
    execute = core.execute

    def run():
        for _ in range(N):
            execute(request, effect)

    return run


FULL_POLICY = {
    "target": {
        "api": {
            "retry": {"attempts": 3, "schedule": "exp(200ms, x2, max 30s, jitter)"},
            "breaker": {"failures": 5, "cooldown": "15s"},
            "rate": "1000000000/s",
        }
    }
}


def make_tenacity():
    from tenacity import retry, stop_after_attempt, wait_exponential

    @retry(stop=stop_after_attempt(3), wait=wait_exponential(multiplier=0.2, max=30))
    def wrapped(attempt):
        return effect(attempt)

    def run():
        for _ in range(N):
            wrapped(1)

    return run


def make_backoff():
    import backoff

    @backoff.on_exception(backoff.expo, ConnectionError, max_tries=3)
    def wrapped(attempt):
        return effect(attempt)

    def run():
        for _ in range(N):
            wrapped(1)

    return run


def main():
    rows = [
        ("bare call", bare),
        ("execute, no policy", make_execute(None)),
        ("execute, retry+breaker+rate", make_execute(FULL_POLICY)),
        ("execute, no policy, feed on", make_execute(None, feed=True)),
    ]
    for name, make in (("tenacity @retry", make_tenacity), ("backoff @on_exception", make_backoff)):
        try:
            rows.append((name, make()))
        except ImportError:
            print(f"{name.split()[0]} not installed; skipping it")
    per_round = {name: [] for name, _ in rows}
    for _ in range(ROUNDS):
        for name, fn in rows:
            per_round[name].append(ns_per_call(fn))
    base = per_round["bare call"]

    def over(name):
        return [ns - b for ns, b in zip(per_round[name], base)]

    def ratio(a, b):
        return statistics.median(x / y for x, y in zip(a, b))

    print(f"{'case':32} {'ns/call':>10} {'overhead ns':>12}   (median of {ROUNDS} rounds)")
    for name, _ in rows:
        print(f"{name:32} {statistics.median(per_round[name]):10.0f} "
              f"{statistics.median(over(name)):12.0f}")
    print(f"feed on / feed off, no-policy execute:   "
          f"{ratio(per_round['execute, no policy, feed on'], per_round['execute, no policy']):.2f}")
    for peer in ("tenacity @retry", "backoff @on_exception"):
        if peer in per_round:
            short = peer.split()[0]
            print(f"overhead ratio, no policy / {short}:{' ' * (12 - len(short))}"
                  f"{ratio(over('execute, no policy'), over(peer)):.2f}")
            print(f"overhead ratio, full policy / {short}:{' ' * (10 - len(short))}"
                  f"{ratio(over('execute, retry+breaker+rate'), over(peer)):.2f}")


if __name__ == "__main__":
    main()
