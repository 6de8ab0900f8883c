"""Journaled flows on a PostgreSQL journal, beside the floor of the same statements.

Entering a flow, a live step and a replayed step through the core from Python, and the
same statements sent directly with libpq in a loop (build/bench_postgres_journal_bench:
on one connection as unnamed statements, on one connection prepared once, prepared on
eight connections dealt in rotation as the journal deals them, and through the journal's
own operations), as ratios from one run. Rounds of each are interleaved so that a busy
moment of a shared machine hits all of them alike; wall times are the best round, the CPU
time of this process and of the server sessions and the context switches per operation
the median round. Then 8 threads, each running its own flow on its own handle, against
one thread, in steps per second, with the CPU time per step and the ceiling it sets.

Run against a throwaway server (creates and drops its own database):
    scripts/with-postgres env PYTHONPATH=build .venv/bin/python bench/postgres_flow_bench.py \\
        [steps per round] [rounds] [--one-cpu]
or name a server on this machine whose role may create databases in VORN_BENCH_POSTGRES.
--one-cpu runs this process and the server on the first CPU only (the server's processes
must be this user's to move, or this user root): a diagnostic that takes wake-ups across
CPUs out of the figures; the threads comparison is then left out.
"""

import json
import os
import resource
import statistics
import subprocess
import sys
import threading
import time

import psycopg2

import vorn_core

ONE_CPU = "--one-cpu" in sys.argv
ARGS = [a for a in sys.argv[1:] if a != "--one-cpu"]
STEPS = int(ARGS[0]) if ARGS else 500
ROUNDS = int(ARGS[1]) if len(ARGS) > 1 else 5
THREADS = 8
PHASES = ("enter", "live", "replay")
FLOORS = ("libpq", "libpq_prepared", "libpq_prepared_rotated", "journal")
RESULT = {"status": "ok", "payload": {"id": 7}}


def effect(attempt):
    return RESULT


def requests(n):
    return [{"v": 1, "target": "api", "op": "GET /x", "idempotent": True, "args_hash": f"a{i}"}
            for i in range(n)]


def with_database(location, database):
    base = location.split("?", 1)[0]
    return base[:base.rfind("/") + 1] + database


class Server:
    """A scratch database on the server, and a plain connection to watch its sessions."""

    def __init__(self, admin):
        self.name = f"vorn_bench_{os.getpid()}"
        self.admin = psycopg2.connect(admin)
        self.admin.autocommit = True
        self.run(f"CREATE DATABASE {self.name}")
        self.location = with_database(admin, self.name)

    def run(self, sql, *params):
        with self.admin.cursor() as cur:
            cur.execute(sql, params)
            return cur.fetchall() if cur.description else []

    def cpu_ns(self):
        """CPU nanoseconds used so far by the server sessions on the database (the first
        field of /proc/PID/schedstat)."""
        ns = 0
        for (pid,) in self.run("SELECT pid FROM pg_stat_activity WHERE datname = %s", self.name):
            try:
                with open(f"/proc/{pid}/schedstat") as f:
                    ns += int(f.read().split()[0])
            except OSError:
                continue
        return ns

    def pin_to_first_cpu(self):
        """Moves the server (its postmaster, so every later session too, and the sessions
        open now) and this process to the first CPU."""
        (pid,) = self.run("SELECT pg_backend_pid()")[0]
        with open(f"/proc/{pid}/stat") as f:
            postmaster = int(f.read().rsplit(")", 1)[1].split()[1])
        first = {min(os.sched_getaffinity(0))}
        for (session,) in self.run("SELECT pid FROM pg_stat_activity WHERE pid IS NOT NULL"):
            os.sched_setaffinity(session, first)
        os.sched_setaffinity(postmaster, first)
        os.sched_setaffinity(0, first)

    def drop(self):
        self.run(f"DROP DATABASE IF EXISTS {self.name} WITH (FORCE)")
        self.admin.close()


class Meter:
    """Wall time, this process's CPU time and context switches, and the server's CPU."""

    def __init__(self, server):
        self.server = server

    def read(self):
        u = resource.getrusage(resource.RUSAGE_SELF)
        return (time.perf_counter_ns(), (u.ru_utime + u.ru_stime) * 1e9, u.ru_nvcsw + u.ru_nivcsw,
                self.server.cpu_ns())

    def since(self, before, n):
        after = self.read()
        wall, cpu, switches, server = (a - b for a, b in zip(after, before))
        return {"wall_ns": wall / n, "cpu_ns": cpu / n, "switches": switches / n,
                "server_cpu_ns": server / n}


def open_core(location):
    core = vorn_core.VornCore()
    core.configure({"journal": location})
    return core


def core_round(server, tag, reqs):
    """Cost per entry, live step and replayed step through the core, measured as the floor
    program measures them: entries of fresh flows, then the steps of one flow."""
    meter = Meter(server)
    core = open_core(server.location)
    entries = max(len(reqs) // 10, 1)
    before = meter.read()
    # Each entry replaces the previous flow, which is left running: no statement beyond
    # the entry's own.
    for i in range(entries):
        core.enter_flow("py:bench:enter", f"{tag}-{i}")
    enter = meter.since(before, entries)
    core.enter_flow("py:bench:main", tag)
    before = meter.read()
    for r in reqs:
        core.execute(r, effect)
    live = meter.since(before, len(reqs))
    core.exit_flow("failed")  # left resumable: the next entry replays every step
    core.enter_flow("py:bench:main", tag)
    before = meter.read()
    for r in reqs:
        core.execute(r, effect)
    replay = meter.since(before, len(reqs))
    core.exit_flow("completed")
    return {"enter": enter, "live": live, "replay": replay}


def floor_round(server, tag, steps):
    here = os.path.dirname(os.path.abspath(vorn_core.__file__))
    program = os.path.join(here, "bench_postgres_journal_bench")
    out = subprocess.run([program, server.location, str(steps), tag], check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout)


def threaded(server, threads, steps_per_thread, tag):
    """Steps per second of `threads` threads, each with its own handle and flow, and the
    CPU milliseconds per step of this process and of the server."""
    cores = [open_core(server.location) for _ in range(threads)]
    for n, core in enumerate(cores):
        core.enter_flow("py:bench:threads", f"{tag}-{threads}-{n}")
    reqs = requests(steps_per_thread)
    start = threading.Barrier(threads + 1)

    def run(core):
        start.wait()
        for r in reqs:
            core.execute(r, effect)

    workers = [threading.Thread(target=run, args=(c,)) for c in cores]
    for w in workers:
        w.start()
    meter = Meter(server)
    before = meter.read()
    start.wait()
    for w in workers:
        w.join()
    cost = meter.since(before, threads * steps_per_thread)
    for core in cores:
        core.exit_flow("completed")
    return cost


def summary(rounds):
    """Best wall time and median other figures of each phase over the rounds."""
    out = {}
    for phase in PHASES:
        costs = [r[phase] for r in rounds]
        out[phase] = {k: (min if k == "wall_ns" else statistics.median)(c[k] for c in costs)
                      for k in costs[0]}
    return out


def main():
    os.environ["VORN_EVENTS"] = "0"
    admin = os.environ.get("VORN_BENCH_POSTGRES") or os.environ.get("VORN_TEST_POSTGRES")
    if not admin:
        sys.exit("no server: run under scripts/with-postgres or set VORN_BENCH_POSTGRES")
    server = Server(admin)
    if ONE_CPU:
        server.pin_to_first_cpu()
    try:
        reqs = requests(STEPS)
        core_rounds, floor_rounds = [], []
        for n in range(ROUNDS):
            core_rounds.append(core_round(server, f"r{n}", reqs))
            floor_rounds.append(floor_round(server, f"r{n}", STEPS))
        statements = floor_rounds[0]["statements"]
        ways = {name: summary([f[name] for f in floor_rounds]) for name in FLOORS}
        ways["core"] = summary(core_rounds)

        per_thread = max(STEPS // 2, 100)
        one, many = [], []
        for n in range(0 if ONE_CPU else ROUNDS):
            one.append(threaded(server, 1, per_thread, f"t{n}"))
            many.append(threaded(server, THREADS, per_thread, f"t{n}"))
    finally:
        server.drop()

    cpus = "1 CPU (--one-cpu)" if ONE_CPU else f"{os.cpu_count()} CPUs"
    print(f"{STEPS} steps per round, {ROUNDS} rounds, {cpus}; per operation: wall (best "
          "round), client CPU, server CPU, context switches (median round)")
    for phase in PHASES:
        floor = ways["libpq"][phase]["wall_ns"]
        print(f"{phase} ({statements[phase]} statements):")
        for name in FLOORS + ("core",):
            c = ways[name][phase]
            print(f"  {name:24}{c['wall_ns'] / 1000:9.1f} us {c['wall_ns'] / floor:6.2f}x"
                  f"   client {c['cpu_ns'] / 1000:7.1f} us  server {c['server_cpu_ns'] / 1000:7.1f}"
                  f" us  switches {c['switches']:5.2f}")
    if ONE_CPU:
        return
    for name, runs in (("1 thread", one), (f"{THREADS} threads", many)):
        best = min(r["wall_ns"] for r in runs)
        client = statistics.median(r["cpu_ns"] for r in runs)
        server_cpu = statistics.median(r["server_cpu_ns"] for r in runs)
        ceiling = os.cpu_count() * 1e9 / (client + server_cpu)
        print(f"{name:10} {1e9 / best:8,.0f} steps/s   client {client / 1000:6.1f} us/step, server "
              f"{server_cpu / 1000:6.1f} us/step: CPU ceiling {ceiling:,.0f} steps/s")
    ratio = min(r["wall_ns"] for r in one) / min(r["wall_ns"] for r in many)
    print(f"{THREADS} threads / 1 thread: {ratio:.2f}x")


if __name__ == "__main__":
    main()
