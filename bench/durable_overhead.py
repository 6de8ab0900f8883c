"""What `@vorn.durable` costs over the core: workflows of five steps per second through the
package (a durable function calling five `@vorn.call` functions) against the same five steps
through `VornCore.open_flow` and `Flow.execute` directly, each on its own SQLite journal, one
thread, the event feed off. Rounds alternate the two (A B, then B A, ...); a figure is the
median over rounds, and the ratio the median of the rounds' ratios (goal: the package at least
0.9x the core's throughput).

Run: .venv/bin/python bench/durable_overhead.py [--rounds N] [--flows N]
(with the module and the package on the path: PYTHONPATH=build:src)
"""

import argparse
import os
import shutil
import statistics
import tempfile
import time

os.environ.setdefault("VORN_EVENTS", "0")

import vorn  # noqa: E402
import vorn_core  # noqa: E402

STEPS = 5
POLICY = {"retry": {"attempts": 3, "schedule": "fixed(10ms)", "on": ["conn"]}}
OK = {"status": "ok", "payload": None}


def effect(attempt):
    return OK


def package_runner(journal):
    handle = vorn.configure({"target": {"py:bench.step": POLICY}}, journal=journal)

    @vorn.call("py:bench.step")
    def step(n, i):
        return None

    @vorn.durable("py:bench.flow")
    def workflow(n):
        for i in range(STEPS):
            step(n, i)

    del handle
    return workflow


def core_runner(journal):
    core = vorn_core.VornCore(journal_path=journal)
    core.configure({"target": {"py:bench.step": POLICY}})

    def workflow(n):
        with core.open_flow("py:bench.core", f"n{n}", inputs={"args": [n]}) as flow:
            for i in range(STEPS):
                flow.execute({"v": 1, "target": "py:bench.step", "op": "step",
                              "idempotent": True, "args_hash": f"{n}-{i}"}, effect)

    return workflow


def per_second(workflow, first, flows):
    start = time.perf_counter()
    for n in range(first, first + flows):
        workflow(n)
    return flows / (time.perf_counter() - start)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--flows", type=int, default=300)
    opts = parser.parse_args()
    workdir = tempfile.mkdtemp(prefix="vorn-durable-overhead-")
    try:
        runners = {"core": core_runner(os.path.join(workdir, "core.db")),
                   "package": package_runner(os.path.join(workdir, "package.db"))}
        for name, run in runners.items():  # warm both journals
            per_second(run, 10_000_000, 20)
        rates = {name: [] for name in runners}
        for r in range(opts.rounds):
            order = list(runners) if r % 2 == 0 else list(reversed(runners))
            for name in order:
                rates[name].append(per_second(runners[name], r * opts.flows, opts.flows))
        core = statistics.median(rates["core"])
        package = statistics.median(rates["package"])
        ratio = statistics.median(p / c for p, c in zip(rates["package"], rates["core"]))
        print(f"{opts.rounds} rounds of {opts.flows} workflows of {STEPS} steps, SQLite, 1 thread")
        print(f"  open_flow + Flow.execute   {core:8.1f} workflows/s")
        print(f"  @vorn.durable + @vorn.call {package:8.1f} workflows/s")
        print(f"  package / core             {ratio:8.3f}x  (goal >= 0.9x)")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
