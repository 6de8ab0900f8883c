"""Many asynchronous flows at once on one handle, against the same writes from plain Python.

Run: PYTHONPATH=build .venv/bin/python bench/async_flows_bench.py [--quick] [--rounds N]
         [--open-flows N] [--only sqlite,postgres,enter,open]
The PostgreSQL rows need a server: run under scripts/with-postgres (they are skipped
without VORN_TEST_POSTGRES or VORN_BENCH_POSTGRES). Ratios come from one interleaved run
(medians of the per-round ratios, the middle half beside them).

- flows: 1,000 flows of 5 steps each, opened with `open_flow` beforehand, then run together
  on one event loop (`async with flow:` and 5 awaited `execute_async`, the flow closed by
  the `async with`), in steps per second; against a pool of as many threads as the core
  gives one journal's work (4) issuing, from the same event loop through `run_in_executor`, the writes
  those steps make: for each step its running and its terminal record, for each flow its
  completion (the statements the journal runs, on its own schema; sqlite3 with the
  journal's connection settings, psycopg 3 on one connection per thread). Beside each, the
  event loop's lag: how late a 1 ms timer fires, at most and at the 99th percentile. That
  lag adds up everything the loop does between two ticks (the benchmark's own tasks, the
  interpreter's cycle collector, other processes on the machine), so one more round of
  each measures the loop's callbacks one by one, in CPU time of the loop's thread less the
  collector's pauses inside them: the longest callback the core runs on the loop (the
  drain of its commands, an attempt's completion), against the longest of the plain run's
  own callbacks; the collector's longest pause beside them.
- enter and exit: `open_flow(...).exit("completed")` on SQLite against the same statements
  issued through SQLite's C interface (build/bench_sqlite_step_floor ... enter).
- open flows: N `Flow` objects open at once on one handle (10,000 unless --open-flows):
  the process's threads (all, and the core's by name) and its memory per open flow.
"""

import argparse
import asyncio
import concurrent.futures
import gc
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

os.environ["VORN_EVENTS"] = "0"
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers"))

import vorn_core  # noqa: E402
from measure import quartiles  # noqa: E402

RESULT = {"status": "ok", "payload": {"id": 7}}
PAYLOAD = b"\x82\xa6schema\xacvorn.step/v1\xa7payload\x81\xa2id\x07"  # a step's envelope
HOLDER = f"pid-{os.getpid()}"
STEPS = 5
SQLITE_PRAGMAS = ("PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; "
                  "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL;")
# The journal's own statements, in the placeholder style of each client.
RECORD_STEP = (
    "INSERT INTO steps (flow_id, seq, step_key, kind, attempt, outcome, payload, error_class, "
    "started_at, ended_at) SELECT {p}, {p}{i}, {p}, 'effect', 1, {p}, {p}{b}, NULL, {p}{i}, {p}{i} "
    "WHERE EXISTS "
    "(SELECT 1 FROM flows WHERE flow_id = {p} AND lease_holder = {p}{share}) ON CONFLICT "
    "(flow_id, seq) DO UPDATE SET step_key = excluded.step_key, kind = excluded.kind, attempt = "
    "excluded.attempt, outcome = excluded.outcome, payload = excluded.payload, error_class = "
    "excluded.error_class, ended_at = excluded.ended_at")
COMPLETE_FLOW = (
    "UPDATE flows SET status = 'completed', updated_at = {p}, lease_holder = NULL, "
    "lease_expires = NULL WHERE flow_id = {p} AND status != 'completed' AND lease_holder = {p}")
BEGIN_FLOW = (
    "INSERT INTO flows (flow_id, entrypoint, args_hash, code_hash, status, lease_holder, "
    "lease_expires, created_at, updated_at) VALUES ({p}, 'py:bench:plain', {p}, NULL, "
    "'running', {p}, {p}, {p}, {p})")


def worker_count():
    # The threads the core runs one journal's work on: its journal pool lets one journal
    # hold 4 of its threads.
    return 4


def request(i):
    return {"v": 1, "target": "api", "op": "GET /x", "idempotent": True, "args_hash": f"a{i}"}


REQUESTS = [request(i) for i in range(STEPS)]


async def effect(attempt):
    return RESULT


class LagMeter:
    """How late a 1 ms timer fires on the running loop, while it runs."""

    def __init__(self):
        self.lags = []
        self.running = True

    async def run(self):
        while self.running:
            start = time.perf_counter()
            await asyncio.sleep(0.001)
            self.lags.append(max(time.perf_counter() - start - 0.001, 0.0) * 1e3)

    def figures(self):
        lags = sorted(self.lags) or [0.0]
        return lags[-1], lags[min(int(len(lags) * 0.99), len(lags) - 1)]


class LoopCallbacks:
    """While installed: each callback the running loop runs, in CPU time of the loop's
    thread less the cycle collector's pauses inside it, by whether the core runs it; and
    the collector's pauses."""

    def __init__(self):
        self.core, self.other, self.collector = [], [], []
        self._in_collector = 0.0
        self._collector_started = 0.0

    def __enter__(self):
        self._original = asyncio.events.Handle._run
        meter = self

        def run(handle):
            meter._in_collector = 0.0
            start = time.thread_time()
            meter._original(handle)
            spent = time.thread_time() - start - meter._in_collector
            ours = type(handle._callback).__module__ == "vorn_core"
            (meter.core if ours else meter.other).append(spent * 1e3)

        asyncio.events.Handle._run = run
        gc.callbacks.append(self._on_collector)
        return self

    def __exit__(self, *exc):
        asyncio.events.Handle._run = self._original
        gc.callbacks.remove(self._on_collector)

    def _on_collector(self, phase, info):
        if phase == "start":
            self._collector_started = time.thread_time()
        else:
            pause = time.thread_time() - self._collector_started
            self.collector.append(pause * 1e3)
            self._in_collector += pause


def percentile(figures, q):
    ordered = sorted(figures) or [0.0]
    return ordered[min(int(len(ordered) * q), len(ordered) - 1)]


async def with_lag(body):
    meter = LagMeter()
    ticker = asyncio.ensure_future(meter.run())
    await asyncio.sleep(0.002)
    start = time.perf_counter()
    await body()
    elapsed = time.perf_counter() - start
    meter.running = False
    await ticker
    return elapsed, meter.figures()


class Backend:
    """One journal location and plain connections to the same database."""

    def __init__(self, name, location, connect, style, share="", int_type="", bytes_type=""):
        self.name, self.location, self.connect = name, location, connect
        self.record_step = RECORD_STEP.format(p=style, share=share, i=int_type, b=bytes_type)
        self.complete_flow = COMPLETE_FLOW.format(p=style)
        self.begin_flow = BEGIN_FLOW.format(p=style)


def sqlite_backend(workdir):
    path = os.path.join(workdir, "journal.db")

    def connect():
        db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
        db.executescript(SQLITE_PRAGMAS)
        return db

    return Backend("SQLite", path, connect, "?")


def postgres_backend(location):
    import psycopg

    def connect():
        return psycopg.connect(location, autocommit=True)

    return Backend("PostgreSQL", location, connect, "%s", share=" FOR SHARE", int_type="::bigint",
                   bytes_type="::bytea")


def open_core(backend):
    if backend.name == "SQLite":
        return vorn_core.VornCore(journal_path=backend.location)
    core = vorn_core.VornCore()
    core.configure({"journal": backend.location})
    return core


async def core_flows(backend, core, tag, n):
    flows = [core.open_flow("py:bench:flows", f"{tag}-{i}") for i in range(n)]

    async def run(flow):
        async with flow:
            for r in REQUESTS:
                outcome = await flow.execute_async(r, effect)
                assert outcome["result"] == "ok", outcome

    async def body():
        await asyncio.gather(*(run(f) for f in flows))

    return await with_lag(body)


async def plain_flows(backend, pool, local, tag, n):
    def db():
        if not hasattr(local, "db"):
            local.db = backend.connect()
        return local.db

    now = int(time.time() * 1000)
    setup = backend.connect()
    for i in range(n):
        setup.execute(backend.begin_flow, (f"{tag}-{i}", "a", HOLDER, now + 60_000, now, now))
    setup.close()

    def write(sql, params):
        db().execute(sql, params)

    loop = asyncio.get_running_loop()

    async def run(flow_id):
        for seq, r in enumerate(REQUESTS, 1):
            key = f"api#{r['args_hash']}"
            at = int(time.time() * 1000)
            await loop.run_in_executor(pool, write, backend.record_step,
                                       (flow_id, seq, key, "running", None, at, None, flow_id,
                                        HOLDER))
            await loop.run_in_executor(pool, write, backend.record_step,
                                       (flow_id, seq, key, "ok", PAYLOAD, at,
                                        int(time.time() * 1000), flow_id, HOLDER))
        await loop.run_in_executor(pool, write, backend.complete_flow,
                                   (int(time.time() * 1000), flow_id, HOLDER))

    async def body():
        await asyncio.gather(*(run(f"{tag}-{i}") for i in range(n)))

    return await with_lag(body)


async def flows_rows(backend, flows, rounds):
    core = open_core(backend)
    pool = concurrent.futures.ThreadPoolExecutor(worker_count())
    local = threading.local()
    figures = {"vorn": [], "plain": []}
    lags = {"vorn": [], "plain": []}
    contenders = {
        "vorn": lambda tag: core_flows(backend, core, tag, flows),
        "plain": lambda tag: plain_flows(backend, pool, local, tag, flows),
    }
    names = list(contenders)
    for r in range(1 + rounds):
        for name in names[r % 2:] + names[:r % 2]:
            elapsed, lag = await contenders[name](f"{name}-r{r}")
            if r:
                figures[name].append(flows * STEPS / elapsed)
                lags[name].append(lag)
    with LoopCallbacks() as vorn_meter:
        await contenders["vorn"]("vorn-callbacks")
    with LoopCallbacks() as plain_meter:
        await contenders["plain"]("plain-callbacks")
    pool.shutdown()
    per_round = [p / v for v, p in zip(figures["vorn"], figures["plain"])]
    low, high = quartiles(per_round)
    ratio = statistics.median(per_round)
    print(f"{backend.name}, {flows:,} flows of {STEPS} steps at once, pool of {worker_count()}:")
    for name, label in (("vorn", "open_flow + execute_async"), ("plain", "plain writes")):
        worst = max(m for m, _ in lags[name])
        p99 = statistics.median(p for _, p in lags[name])
        print(f"  {label:28} {statistics.median(figures[name]):9,.0f} steps/s   loop lag: max "
              f"{worst:6.2f} ms, p99 {p99:5.2f} ms")
    verdict = "meets" if ratio <= 1.3 else "misses"
    print(f"  plain steps/s / ours: {ratio:.2f}x [{low:.2f}-{high:.2f}] ({verdict} the goal of "
          "1.3x)")
    longest = max(vorn_meter.core, default=0.0)
    print(f"  the core's callbacks on the loop: {len(vorn_meter.core):,}, longest {longest:.2f} ms "
          f"CPU ({'within' if longest <= 1.0 else 'over'} 1 ms), 99th percentile "
          f"{percentile(vorn_meter.core, 0.99):.3f} ms; the plain run's longest callback "
          f"{max(plain_meter.other, default=0.0):.2f} ms; the collector's longest pause "
          f"{max(vorn_meter.collector + plain_meter.collector, default=0.0):.2f} ms")


def enter_exit_rows(workdir, rounds, entries):
    floor_program = os.environ.get("VORN_FLOOR_BENCH") or os.path.join(
        os.path.dirname(os.path.abspath(vorn_core.__file__)), "bench_sqlite_step_floor")
    if not os.path.exists(floor_program):
        print("enter and exit: build/bench_sqlite_step_floor not found; skipped")
        return
    core = vorn_core.VornCore(journal_path=os.path.join(workdir, "enter.db"))

    def ours(tag):
        start = time.perf_counter()
        for i in range(entries):
            core.open_flow("py:bench:enter", f"{tag}-{i}").exit("completed")
        return (time.perf_counter() - start) / entries * 1e6

    def floor(tag):
        d = tempfile.mkdtemp(dir=workdir)
        out = subprocess.run([floor_program, d, str(entries * 10), "enter"], check=True,
                             capture_output=True, text=True)
        return float(out.stdout.strip())

    figures = {"vorn": [], "floor": []}
    names = list(figures)
    for r in range(1 + rounds):
        for name in names[r % 2:] + names[:r % 2]:
            figure = (ours if name == "vorn" else floor)(f"r{r}")
            if r:
                figures[name].append(figure)
    per_round = [v / f for v, f in zip(figures["vorn"], figures["floor"])]
    low, high = quartiles(per_round)
    ratio = statistics.median(per_round)
    verdict = "meets" if ratio <= 1.3 else "misses"
    print(f"SQLite, enter and exit of a flow: {statistics.median(figures['vorn']):.1f} us "
          f"against its statements' floor {statistics.median(figures['floor']):.1f} us: "
          f"{ratio:.2f}x [{low:.2f}-{high:.2f}] ({verdict} the goal of 1.3x)")


def threads():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except (FileNotFoundError, ProcessLookupError):  # the thread ended meanwhile
            pass
    return names


def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def open_flows_row(workdir, n):
    core = vorn_core.VornCore(journal_path=os.path.join(workdir, "open.db"))
    core.open_flow("py:bench:open", "warm").exit("completed")
    before_threads, before = len(threads()), rss_kb()
    start = time.perf_counter()
    flows = [core.open_flow("py:bench:open", f"f{i}") for i in range(n)]
    opened = time.perf_counter() - start
    names = threads()
    grown = rss_kb() - before
    start = time.perf_counter()
    for flow in flows:
        flow.exit("completed")
    closed = time.perf_counter() - start
    core_threads = sum(name.startswith("vorn") for name in names)
    verdict = "meets" if core_threads <= 16 else "misses"
    print(f"{n:,} open flows on one handle (SQLite): threads {before_threads} -> {len(names)} "
          f"({core_threads} of the core's, {verdict} the goal of at most 16); memory "
          f"{grown * 1024 / n:,.0f} B per open flow; opened in {opened:.2f} s, closed in "
          f"{closed:.2f} s")


def postgres_location():
    admin = os.environ.get("VORN_BENCH_POSTGRES") or os.environ.get("VORN_TEST_POSTGRES")
    if not admin:
        return None, None
    import psycopg

    name = f"vorn_flows_bench_{os.getpid()}"
    conn = psycopg.connect(admin, autocommit=True)
    conn.execute(f"CREATE DATABASE {name}")
    base = admin.split("?", 1)[0]
    location = base[:base.rfind("/") + 1] + name

    def drop():
        conn.execute(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")
        conn.close()

    return location, drop


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--open-flows", type=int, default=10_000)
    parser.add_argument("--only", default="sqlite,postgres,enter,open")
    args = parser.parse_args()
    only = set(args.only.split(","))
    rounds = args.rounds or (3 if args.quick else 7)
    flows = 200 if args.quick else 1_000
    workdir = tempfile.mkdtemp(prefix="vorn-async-flows-")
    if "sqlite" in only:
        asyncio.run(flows_rows(sqlite_backend(workdir), flows, rounds))
    if "postgres" in only:
        location, drop = postgres_location()
        if location is None:
            print("PostgreSQL: no server (run under scripts/with-postgres); skipped")
        else:
            try:
                asyncio.run(flows_rows(postgres_backend(location), flows, rounds))
            finally:
                drop()
    if "enter" in only:
        enter_exit_rows(workdir, rounds, 50 if args.quick else 200)
    if "open" in only:
        open_flows_row(workdir, args.open_flows)


if __name__ == "__main__":
    main()
