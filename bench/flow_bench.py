"""Journaled steps on an SQLite file: live and replayed steps against a plain `execute`
and against the floor (the same two writes a live step makes, issued directly through
SQLite's C interface by build/bench_sqlite_step_floor), the spread over repeated runs,
the time to enter a flow, and the heap's brk calls per live step.

Run: PYTHONPATH=build .venv/bin/python bench/flow_bench.py [steps]
     add --no-strace to skip the brk count (it reruns live steps under strace -f)
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import vorn_core

ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
STEPS = int(ARGS[0]) if ARGS else 5_000
RUNS = 5
RESULT = {"status": "ok", "payload": {"id": 7}}


def effect(attempt):
    return RESULT


def requests(n=STEPS):
    # Distinct step keys, as a real flow's calls would have.
    return [{"v": 1, "target": "api", "op": "GET /x", "idempotent": True, "args_hash": f"a{i}"}
            for i in range(n)]


def timed(fn):
    start = time.perf_counter_ns()
    fn()
    return time.perf_counter_ns() - start


def live_steps(workdir, name, reqs):
    """ns per live step of one fresh flow."""
    core = vorn_core.VornCore(journal_path=os.path.join(workdir, name + ".db"))
    core.enter_flow("py:bench:main", "args", explicit_key="run")
    ns = timed(lambda: [core.execute(r, effect) for r in reqs]) / len(reqs)
    core.exit_flow("completed")
    return ns


def floor_us(workdir, steps):
    binary = os.environ.get("VORN_FLOOR_BENCH") or os.path.join(
        os.path.dirname(vorn_core.__file__), "bench_sqlite_step_floor")
    if not os.path.exists(binary):
        return None
    floor_dir = tempfile.mkdtemp(dir=workdir)
    out = subprocess.run([binary, floor_dir, str(steps)], capture_output=True, text=True,
                         check=True)
    return float(out.stdout.strip())


def brk_per_thousand(steps, warm=20_000):
    """brk calls per 1000 live steps once warm: a child runs `warm` live steps (the
    journal connection's page cache fills meanwhile), then `steps` more on the same flow,
    under strace -f; a run of the warm-up alone is subtracted."""
    strace = shutil.which("strace")
    if not strace:
        return None
    script = (
        "import os, sys, tempfile, vorn_core\n"
        "R = {'status': 'ok', 'payload': {'id': 7}}\n"
        "core = vorn_core.VornCore(journal_path=os.path.join(tempfile.mkdtemp(), 'j.db'))\n"
        "core.enter_flow('py:bench:main', 'a')\n"
        "for i in range(int(sys.argv[1])):\n"
        "    core.execute({'v': 1, 'target': 'api', 'op': 'GET', 'idempotent': True,\n"
        "                  'args_hash': 'a%d' % i}, lambda a: R)\n"
        "core.exit_flow('completed')\n")
    counts = []
    for n in (warm, warm + steps):
        out = subprocess.run([strace, "-f", "-c", "-e", "trace=brk", sys.executable, "-c", script,
                              str(n)], capture_output=True, text=True, env=dict(os.environ))
        m = re.search(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?brk$", out.stderr, re.M)
        counts.append(int(m.group(1)) if m else 0)
    return (counts[1] - counts[0]) * 1000 / steps


def main():
    os.environ["VORN_EVENTS"] = "0"
    workdir = tempfile.mkdtemp(prefix="vorn-flow-bench-")
    journal = os.path.join(workdir, "journal.db")
    reqs = requests()

    plain = vorn_core.VornCore()
    plain_ns = min(timed(lambda: [plain.execute(r, effect) for r in reqs]) / STEPS
                   for _ in range(3))

    core = vorn_core.VornCore(journal_path=journal)
    enter_ns = timed(lambda: core.enter_flow("py:bench:main", "args", explicit_key="run"))
    live_ns = timed(lambda: [core.execute(r, effect) for r in reqs]) / STEPS
    core.exit_flow("failed")  # left resumable: the next entry replays every step

    enters = []
    for i in range(20):
        enters.append(timed(lambda i=i: core.enter_flow("py:bench:fresh", f"args{i}")))
        core.exit_flow("completed")
    core.enter_flow("py:bench:main", "args", explicit_key="run")
    replay_ns = timed(lambda: [core.execute(r, effect) for r in reqs]) / STEPS
    core.exit_flow("completed")

    runs = [live_steps(workdir, f"run{i}", reqs) for i in range(RUNS)]
    floor = floor_us(workdir, STEPS)

    print(f"steps per run:                 {STEPS}")
    print(f"plain execute:                 {plain_ns / 1000:8.1f} us/call")
    print(f"live journaled step:           {live_ns / 1000:8.1f} us/step "
          f"({1e9 / live_ns:,.0f} steps/s), overhead {(live_ns - plain_ns) / 1000:.1f} us")
    print(f"replayed step:                 {replay_ns / 1000:8.1f} us/step "
          f"({1e9 / replay_ns:,.0f} steps/s), overhead {(replay_ns - plain_ns) / 1000:.1f} us")
    print(f"enter a new flow (first):      {enter_ns / 1000:8.1f} us")
    print(f"enter a new flow (median/20):  {sorted(enters)[len(enters) // 2] / 1000:8.1f} us")
    print(f"live step, {RUNS} runs:             "
          + " ".join(f"{ns / 1000:.1f}" for ns in runs)
          + f" us; slowest / fastest {max(runs) / min(runs):.2f}")
    if floor is not None:
        best = min(runs) / 1000
        print(f"floor (the same writes, C API): {floor:7.1f} us/step; "
              f"live step / floor {best / floor:.2f} (fastest run), "
              f"{(sum(runs) / len(runs) / 1000) / floor:.2f} (mean)")
    else:
        print("floor: build/bench_sqlite_step_floor not found (set VORN_FLOOR_BENCH)")
    if "--no-strace" not in sys.argv:
        brk = brk_per_thousand(STEPS)
        print("brk calls per 1000 live steps once warm: "
              + (f"{brk:.1f}" if brk is not None else "strace not installed"))


if __name__ == "__main__":
    main()
