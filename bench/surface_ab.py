"""Two trees side by side, in one interleaved run: what a call costs through the surfaces people
use, the core's (`execute`, `await execute_async`, a live and a replayed SQLite step of a
`Flow`) and the package's (`@vorn.call`, `@vorn.durable`, a `vorn.httpx` POST inside a durable
function, answered by httpx's MockTransport), then instructions per synchronous call under
callgrind, which the load of a shared machine does not move.

A tree is a checkout with its build: ROOT/build holds the module (vorn_core*.so) and ROOT/src
the `vorn` package. Rounds alternate the trees (A B, then B A, ...); a figure is the median
over rounds, and B/A the median of the rounds' ratios.

Run: .venv/bin/python bench/surface_ab.py A_ROOT B_ROOT [--rounds N] [--calls N]
         [--steps N] [--callgrind-calls N] [--callgrind-steps N] [--no-callgrind]
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

# Runs in a child interpreter with one tree's module and package on its path; prints
# nanoseconds per operation of each phase, or (under callgrind) runs one phase only.
DRIVER = r"""
import asyncio, json, os, sys, time
import httpx
import vorn, vorn_core
phases, calls, steps, workdir = sys.argv[1].split(","), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
R = {"status": "ok", "payload": {"id": 7}}
POLICY = {"target": {"api": {"retry": {"attempts": 3, "schedule": "fixed(10ms)", "on": ["conn"]}}}}
REQ = {"v": 1, "target": "api", "op": "GET /x", "idempotent": True}

def effect(attempt):
    return R

async def aeffect(attempt):
    return R

def timed(fn, n):
    start = time.perf_counter_ns()
    fn()
    return (time.perf_counter_ns() - start) / n

core = vorn_core.VornCore(journal_path=os.path.join(workdir, "core.db"))
core.configure(POLICY)
vorn.configure({"target": {"py:ab.work": POLICY["target"]["api"]}},
               journal=os.path.join(workdir, "vorn.db"))

@vorn.call("py:ab.work")
def work(n):
    return n

@vorn.durable("py:ab.flow")
def flow_fn(n):
    return work(n)

def answer(request):
    return httpx.Response(200, json={"id": 7})

@vorn.durable("py:ab.posts")
def posts(tag, n):
    transport = vorn.httpx.Transport(transport=httpx.MockTransport(answer))
    with httpx.Client(transport=transport) as client:
        start = time.perf_counter_ns()
        for i in range(n):
            client.post("http://api.ab.test/orders", content=b"%d" % i)
        return (time.perf_counter_ns() - start) / n

out = {}
for phase in phases:
    if phase == "execute":
        out[phase] = timed(lambda: [core.execute(REQ, effect) for _ in range(calls)], calls)
    elif phase == "execute_async":
        async def run():
            for _ in range(calls):
                await core.execute_async(REQ, aeffect)
        out[phase] = timed(lambda: asyncio.run(run()), calls)
    elif phase in ("live_step", "replayed_step"):
        reqs = [dict(REQ, args_hash=f"a{i}") for i in range(steps)]
        tag = f"{phase}-{os.getpid()}"
        with core.open_flow("py:ab.steps", tag) as flow:
            live = timed(lambda: [flow.execute(r, effect) for r in reqs], steps)
        with core.open_flow("py:ab.steps", tag) as flow:
            replayed = timed(lambda: [flow.execute(r, effect) for r in reqs], steps)
        out[phase] = live if phase == "live_step" else replayed
    elif phase == "vorn_call":
        out[phase] = timed(lambda: [work(i) for i in range(calls)], calls)
    elif phase == "vorn_durable":
        base = os.getpid() * 1_000_000
        out[phase] = timed(lambda: [flow_fn(base + i) for i in range(steps)], steps)
    elif phase == "vorn_http_post":
        out[phase] = posts(f"{phase}-{os.getpid()}", steps)
print(json.dumps(out))
"""

PHASES = ("execute", "execute_async", "live_step", "replayed_step", "vorn_call", "vorn_durable",
          "vorn_http_post")
CALLGRIND_PHASES = ("execute", "vorn_call", "vorn_durable", "vorn_http_post")


def tree_env(root):
    paths = [os.path.join(root, "build"), os.path.join(root, "src")]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(paths), VORN_EVENTS="0",
                PYTHONHASHSEED="0")


def run_phases(root, phases, calls, steps, workdir, wrapper=()):
    args = [*wrapper, sys.executable, "-c", DRIVER, ",".join(phases), str(calls), str(steps),
            tempfile.mkdtemp(dir=workdir)]
    done = subprocess.run(args, check=True, capture_output=True, text=True,
                          env=tree_env(root))
    return json.loads(done.stdout.strip().splitlines()[-1])


# The phases that count in steps (each a journaled flow step or more) rather than in calls.
STEP_PHASES = ("live_step", "replayed_step", "vorn_durable", "vorn_http_post")


def callgrind_per_call(root, phase, calls, workdir):
    """Instructions per call of `phase`: a run of 2 * calls less a run of calls, so that the
    interpreter's start and the handle's set-up cancel out."""
    totals = []
    for n in (calls, 2 * calls):
        out_file = tempfile.mktemp(prefix="callgrind.", dir=workdir)
        counts = (10, n) if phase in STEP_PHASES else (n, 10)
        run_phases(root, [phase], *counts, workdir,
                   ("valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}"))
        with open(out_file) as f:
            totals.append(int(re.search(r"^(?:summary|totals): (\d+)", f.read(), re.M).group(1)))
    return (totals[1] - totals[0]) / calls


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("a")
    parser.add_argument("b")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--calls", type=int, default=20_000)
    parser.add_argument("--steps", type=int, default=500)
    parser.add_argument("--callgrind-calls", type=int, default=2_000)
    parser.add_argument("--callgrind-steps", type=int, default=200)
    parser.add_argument("--no-callgrind", action="store_true")
    opts = parser.parse_args()
    trees = {"A": os.path.abspath(opts.a), "B": os.path.abspath(opts.b)}
    workdir = tempfile.mkdtemp(prefix="vorn-surface-ab-")
    rounds = {label: [] for label in trees}
    try:
        for n in range(opts.rounds):
            for label in (list(trees) if n % 2 == 0 else list(reversed(trees))):
                rounds[label].append(run_phases(trees[label], PHASES, opts.calls, opts.steps,
                                                workdir))
        print(f"{opts.rounds} rounds, {opts.calls} calls and {opts.steps} steps a round; "
              f"A = {trees['A']}, B = {trees['B']}")
        print(f"  {'per operation (us)':16}        A          B     B/A")
        for phase in PHASES:
            a = statistics.median(r[phase] for r in rounds["A"]) / 1000
            b = statistics.median(r[phase] for r in rounds["B"]) / 1000
            ratio = statistics.median(rb[phase] / ra[phase]
                                      for ra, rb in zip(rounds["A"], rounds["B"]))
            print(f"  {phase:16} {a:10.2f} {b:10.2f}   {ratio:5.3f}")
        if not opts.no_callgrind and shutil.which("valgrind"):
            print(f"callgrind, instructions per call ({opts.callgrind_calls} calls, "
                  f"{opts.callgrind_steps} of the step phases):")
            for phase in CALLGRIND_PHASES:
                count = opts.callgrind_steps if phase in STEP_PHASES else opts.callgrind_calls
                ir = {label: callgrind_per_call(root, phase, count, workdir)
                      for label, root in trees.items()}
                print(f"  {phase:16} A {ir['A']:10,.0f}   B {ir['B']:10,.0f}   "
                      f"B/A {ir['B'] / ir['A']:.3f}")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
