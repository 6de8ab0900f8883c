"""What `@vorn.durable` costs over the core: workflows of five steps per second through the
package (a durable function calling five `@vorn.call` functions) against the same journal
rows written through `VornCore.open_flow` and `Flow.execute` directly (hashed flow and step
keys, the inputs, the result), each on its own SQLite journal, one thread, the event feed
off. Rounds alternate the two (A B, then B A, ...); a figure is the median over rounds, and
the ratio the median of the rounds' ratios (goal: the package at least 0.9x the core's
throughput). With --callgrind, also the instructions per workflow of each under callgrind
(a child running 2N workflows less one running N, so that the interpreter's start and the
set-up cancel out).

Run: .venv/bin/python bench/durable_overhead.py [--rounds N] [--flows N] [--callgrind]
(with the module and the package on the path: PYTHONPATH=build:src)
"""

import argparse
import hashlib
import os
import re
import shutil
import statistics
import subprocess
import sys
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


def hex_key(*parts):
    return hashlib.sha256(repr(parts).encode()).hexdigest()[:32]


def core_runner(journal, first, flows):
    """The same journal rows as the package writes: hashed flow and step keys (scattered
    over the journal's indexes as argument hashes are), the inputs, and the result on
    completion; the keys are worked out before the clock starts."""
    core = vorn_core.VornCore(journal_path=journal)
    core.configure({"target": {"py:bench.step": POLICY}})
    keys = {n: (hex_key(n), [{"v": 1, "target": "py:bench.step", "op": "step",
                              "idempotent": True, "args_hash": hex_key(n, i)}
                             for i in range(STEPS)])
            for n in range(first, first + flows)}

    def workflow(n):
        flow_key, requests = keys[n]
        flow = core.open_flow("py:bench.core", flow_key, inputs={"n": n})
        try:
            for request in requests:
                flow.execute(request, effect)
        except BaseException:
            flow.exit("failed")
            raise
        flow.exit("completed", result=None)

    return workflow


def per_second(workflow, first, flows):
    start = time.perf_counter()
    for n in range(first, first + flows):
        workflow(n)
    return flows / (time.perf_counter() - start)


def make_runner(who, workdir, total):
    if who == "core":
        return core_runner(os.path.join(workdir, "core.db"), 0, total + 20)
    return package_runner(os.path.join(workdir, "package.db"))


def child(who, flows):
    """One contender's warm-up and `flows` workflows, in a process of its own."""
    workdir = tempfile.mkdtemp(prefix="vorn-durable-overhead-")
    try:
        run = make_runner(who, workdir, flows)
        per_second(run, flows, 20)
        per_second(run, 0, flows)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def instructions_per_workflow(who, flows):
    totals = []
    with tempfile.TemporaryDirectory(prefix="vorn-durable-cg-") as tmp:
        for n in (flows, 2 * flows):
            out = os.path.join(tmp, f"callgrind.{n}")
            subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                            sys.executable, __file__, "--child", who, "--flows", str(n)],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with open(out) as f:
                totals.append(int(re.search(r"^(?:summary|totals): (\d+)", f.read(),
                                            re.M).group(1)))
    return (totals[1] - totals[0]) / flows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--flows", type=int, default=300)
    parser.add_argument("--callgrind", action="store_true",
                        help="also count instructions per workflow (needs valgrind)")
    parser.add_argument("--callgrind-flows", type=int, default=200)
    parser.add_argument("--child", choices=("core", "package"), help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.child:
        child(opts.child, opts.flows)
        return
    workdir = tempfile.mkdtemp(prefix="vorn-durable-overhead-")
    try:
        total = opts.rounds * opts.flows
        runners = {who: make_runner(who, workdir, total) for who in ("core", "package")}
        for name, run in runners.items():  # warm both journals
            per_second(run, total, 20)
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
        if opts.callgrind:
            core_ins = instructions_per_workflow("core", opts.callgrind_flows)
            package_ins = instructions_per_workflow("package", opts.callgrind_flows)
            print(f"callgrind, instructions per workflow ({opts.callgrind_flows} and "
                  f"{2 * opts.callgrind_flows} workflows):")
            print(f"  open_flow + Flow.execute   {core_ins:12,.0f}")
            print(f"  @vorn.durable + @vorn.call {package_ins:12,.0f}")
            print(f"  package / core             {package_ins / core_ins:12.3f}x")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
