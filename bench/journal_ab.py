"""Two builds of the journal side by side, in one interleaved run: the cost of a live step,
a replayed step and entering plus leaving a flow, through the core from Python, on SQLite
and on PostgreSQL, each beside the floor measured in the same round; then instruction
counts of the journal alone (bench_journal_ops_bench under callgrind), which the load of a
shared machine does not move.

A build is a directory holding the module (vorn_core*.so) and bench_journal_ops_bench,
such as a build directory; the floors are measured with B's programs (they do not use the
journal). Rounds alternate the builds (A B, then B A, ...) so that a busy moment hits both
alike; a figure is the median over rounds of its ratio to the floor measured in the same
round, beside it:

  SQLite       bench_sqlite_step_floor: the journal's statements through SQLite's C API,
               prepared once (its enter, live and replay phases)
  PostgreSQL   bench_postgres_journal_bench's libpq_prepared figures (the same statements
               sent from C with libpq, from one thread on one connection, each prepared
               once: the fastest way libpq has to send them one after another), measured
               right before and right after the build's round, and their mean taken: its
               "enter" (the entry's five statements, without the exit) for enter+exit,
               "live" (a live step's two commits) and "replay"

The PostgreSQL section names the server's fsync and synchronous_commit. Under
scripts/with-postgres they are off unless VORN_POSTGRES_DURABLE=1 (commits then wait for
the disk, as on a real server, and a live step's floor is mostly its two flushes):

  VORN_POSTGRES_DURABLE=1 scripts/with-postgres .venv/bin/python bench/journal_ab.py A B

Run: scripts/with-postgres .venv/bin/python bench/journal_ab.py A_DIR B_DIR
         [--rounds N] [--steps N] [--pg-steps N] [--no-callgrind]
Without a server (VORN_TEST_POSTGRES or VORN_BENCH_POSTGRES) PostgreSQL is left out.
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

import psycopg2

# Runs in a child interpreter with one build's module on its path; prints ns per
# enter+exit, live step and replayed step.
DRIVER = r"""
import json, os, sys, time, vorn_core
backend, location, steps, tag = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
R = {"status": "ok", "payload": {"id": 7}}
effect = lambda attempt: R
reqs = [{"v": 1, "target": "api", "op": "GET /x", "idempotent": True, "args_hash": f"a{i}"}
        for i in range(steps)]
def handle():
    if backend == "sqlite":
        return vorn_core.VornCore(journal_path=location)
    core = vorn_core.VornCore()
    core.configure({"journal": location})
    return core
def timed(fn, n):
    start = time.perf_counter_ns()
    fn()
    return (time.perf_counter_ns() - start) / n
core = handle()
entries = max(steps // 10, 1)
def enter_exit():
    for i in range(entries):
        core.enter_flow("py:ab:enter", f"{tag}-{i}")
        core.exit_flow("completed")
enter = timed(enter_exit, entries)
core.enter_flow("py:ab:main", tag)
live = timed(lambda: [core.execute(r, effect) for r in reqs], steps)
core.exit_flow("failed")
core.enter_flow("py:ab:main", tag)
replay = timed(lambda: [core.execute(r, effect) for r in reqs], steps)
core.exit_flow("completed")
print(json.dumps({"enter_exit": enter, "live": live, "replay": replay}))
"""

PHASES = ("enter_exit", "live", "replay")


def module_env(build):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(build), VORN_EVENTS="0")
    return env


def run_json(args, env=None):
    out = subprocess.run(args, check=True, capture_output=True, text=True, env=env)
    return json.loads(out.stdout.strip().splitlines()[-1])


def core_round(build, backend, location, steps, tag):
    return run_json([sys.executable, "-c", DRIVER, backend, location, str(steps), tag],
                    module_env(build))


def sqlite_floor(build, workdir, steps):
    ns = {}
    for phase, name in (("enter_exit", "enter"), ("live", "live"), ("replay", "replay")):
        out = subprocess.run([os.path.join(build, "bench_sqlite_step_floor"),
                              tempfile.mkdtemp(dir=workdir), str(steps), name],
                             check=True, capture_output=True, text=True)
        ns[phase] = float(out.stdout.strip()) * 1000
    return ns


def postgres_floor(build, location, steps, tag):
    got = run_json([os.path.join(build, "bench_postgres_journal_bench"), location, str(steps),
                    tag, "libpq_prepared"])["libpq_prepared"]
    return {"enter_exit": got["enter"]["wall_ns"], "live": got["live"]["wall_ns"],
            "replay": got["replay"]["wall_ns"]}


def postgres_round(build, floor_build, location, steps, tag):
    """The build's figures and the floor around them (the mean of one before, one after):
    the disk of a server whose commits wait for it drifts from one second to the next."""
    before = postgres_floor(floor_build, location, steps, tag + "f0")
    got = core_round(build, "postgres", location, steps, tag)
    after = postgres_floor(floor_build, location, steps, tag + "f1")
    return got, {p: (before[p] + after[p]) / 2 for p in PHASES}


def server_settings(location):
    with psycopg2.connect(location) as conn, conn.cursor() as cur:
        out = []
        for name in ("fsync", "synchronous_commit"):
            cur.execute(f"SHOW {name}")
            out.append(f"{name} {cur.fetchone()[0]}")
        cur.execute("SHOW server_version")
        out.append(f"PostgreSQL {cur.fetchone()[0].split()[0]}")
    conn.close()
    return ", ".join(out)


def callgrind_ir(build, backend, location, steps, phase, tag):
    """Instructions per operation of one phase of bench_journal_ops_bench."""
    valgrind = shutil.which("valgrind")
    out_file = tempfile.mktemp(prefix="callgrind.")
    args = [valgrind, "--tool=callgrind", "--collect-atstart=no",
            f"--callgrind-out-file={out_file}",
            os.path.join(build, "bench_journal_ops_bench"), backend, location, str(steps), phase,
            tag]
    done = subprocess.run(args, check=True, capture_output=True, text=True)
    ops = json.loads(done.stdout.strip().splitlines()[-1])["ops"]["enter" if phase == "enter"
                                                                  else phase]
    with open(out_file) as f:
        total = int(re.search(r"^(?:summary|totals): (\d+)", f.read(), re.M).group(1))
    os.unlink(out_file)
    return total / ops


class Scratch:
    """A throwaway database on the benchmark server."""

    def __init__(self, admin, name):
        self.admin = psycopg2.connect(admin)
        self.admin.autocommit = True
        self.name = name
        with self.admin.cursor() as cur:
            cur.execute(f"CREATE DATABASE {name}")
        base = admin.split("?", 1)[0]
        self.location = base[:base.rfind("/") + 1] + name

    def drop(self):
        with self.admin.cursor() as cur:
            cur.execute(f"DROP DATABASE IF EXISTS {self.name} WITH (FORCE)")
        self.admin.close()


def median_ratios(rounds):
    """{phase: median of cost / floor} over rounds of (cost, floor) dicts."""
    return {p: statistics.median(c[p] / f[p] for c, f in rounds) for p in PHASES}


def report(name, builds, per_build):
    print(f"{name}: per operation, median over rounds (ratio to the round's floor)")
    for phase in PHASES:
        cells = []
        for label in builds:
            rounds = per_build[label]
            cost = statistics.median(c[phase] for c, _ in rounds) / 1000
            floor = statistics.median(f[phase] for _, f in rounds) / 1000
            cells.append(f"{label} {cost:8.1f} us ({median_ratios(rounds)[phase]:5.2f}x "
                         f"of {floor:7.1f})")
        a, b = builds
        ba = statistics.median(cb[phase] / ca[phase]
                               for (ca, _), (cb, _) in zip(per_build[a], per_build[b]))
        print(f"  {phase:11} " + "   ".join(cells) + f"   B/A {ba:5.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("a")
    parser.add_argument("b")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--steps", type=int, default=2000)
    parser.add_argument("--pg-steps", type=int, default=300)
    parser.add_argument("--callgrind-steps", type=int, default=200)
    parser.add_argument("--no-callgrind", action="store_true")
    opts = parser.parse_args()
    builds = {"A": os.path.abspath(opts.a), "B": os.path.abspath(opts.b)}
    workdir = tempfile.mkdtemp(prefix="vorn-journal-ab-")
    admin = os.environ.get("VORN_BENCH_POSTGRES") or os.environ.get("VORN_TEST_POSTGRES")
    scratch = Scratch(admin, f"vorn_ab_{os.getpid()}") if admin else None
    sqlite = {label: [] for label in builds}
    postgres = {label: [] for label in builds}
    try:
        for n in range(opts.rounds):
            order = list(builds) if n % 2 == 0 else list(reversed(builds))
            for label in order:
                tag = f"r{n}{label}"
                got = core_round(builds[label], "sqlite", os.path.join(workdir, f"{tag}.db"),
                                 opts.steps, tag)
                sqlite[label].append((got, sqlite_floor(builds["B"], workdir, opts.steps)))
                if scratch:
                    postgres[label].append(postgres_round(builds[label], builds["B"],
                                                          scratch.location, opts.pg_steps, tag))
        print(f"{opts.rounds} rounds; SQLite {opts.steps} steps, PostgreSQL {opts.pg_steps} "
              f"steps per round; A = {builds['A']}, B = {builds['B']}")
        report("SQLite (floors: the same statements through SQLite's C API)", list(builds),
               sqlite)
        if scratch:
            report(f"PostgreSQL, {server_settings(scratch.location)} (floors: libpq, "
                   "prepared, one connection)", list(builds), postgres)
        if not opts.no_callgrind and shutil.which("valgrind"):
            print(f"callgrind, instructions per operation of the journal alone "
                  f"(bench_journal_ops_bench, {opts.callgrind_steps} steps):")
            backends = [("sqlite", workdir)] + ([("postgres", scratch.location)] if scratch
                                                 else [])
            for backend, location in backends:
                for phase in ("enter", "live", "replay"):
                    ir = {}
                    for label, build in builds.items():
                        where = (tempfile.mkdtemp(dir=workdir) if backend == "sqlite"
                                 else location)
                        ir[label] = callgrind_ir(build, backend, where, opts.callgrind_steps,
                                                 phase, f"cg{phase}{label}")
                    print(f"  {backend:8} {phase:7} A {ir['A']:12,.0f}   B {ir['B']:12,.0f}"
                          f"   B/A {ir['B'] / ir['A']:.3f}")
    finally:
        if scratch:
            scratch.drop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
