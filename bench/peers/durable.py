"""Durable steps through vorn_core's flows against DBOS Transact workflows, on one backend.

A worker of bench/peers/peers.py (run that, or bench/peers/run); writes its rows as JSON to
--out. Backends:

- sqlite: vorn_core's journal and DBOS's system database are two SQLite files in one
  temporary directory, both in WAL mode with synchronous=NORMAL (vorn_core's journal
  settings; DBOS's connections get them through an SQLAlchemy connect hook);
- sqlite-default: the same, but DBOS keeps its own SQLite settings (a rollback journal and
  synchronous=FULL: every commit waits for the disk); live steps only;
- postgres: two scratch databases on the server in VORN_TEST_POSTGRES (run under
  scripts/with-postgres), dropped at the end.

Workloads (a step is one call whose effect answers at once with a small payload; vorn_core:
`execute` inside a flow entered with `enter_flow`, DBOS: a `@DBOS.step` called from a
`@DBOS.workflow`):

- live step: the time of the steps of one new workflow, per step (DBOS: measured inside
  the workflow function);
- recovery: a workflow interrupted after its steps were recorded is run again and every
  step is answered from the record; the time of those replayed steps, per step. vorn_core:
  the flow is left with `exit_flow("failed")`, entered again and its steps replayed, then
  completed. DBOS: the workflow function raises a BaseException after its steps (as a
  crash would, its status stays PENDING), `DBOS.recover_workflows` hands it to DBOS's
  queue, which runs it again; measured inside the workflow function, so the queue's
  polling interval (1 s) is not counted;
- throughput: new workflows of 5 steps each, from 1, 4, 8 and 16 threads at once, in
  workflows per second over a fixed number of workflows. vorn_core: one handle per thread
  (or, where the module has `open_flow`, one handle and one `Flow` per workflow); DBOS:
  each thread calls the workflow function;
- async throughput: the same workflows as 16 asyncio tasks at once on one event loop.
  vorn_core: `open_flow` off the loop (`run_in_executor`, as the `vorn` package opens a
  flow), then `async with flow:` around 5 awaited `execute_async`; DBOS: an `async def`
  workflow awaiting 5 `async def` steps.

On PostgreSQL the section names the server's fsync and synchronous_commit: under
scripts/with-postgres both are off unless VORN_POSTGRES_DURABLE=1.
"""

import argparse
import asyncio
import concurrent.futures
import os
import sys
import tempfile
import threading
import time
import uuid

os.environ["VORN_EVENTS"] = "0"

import vorn_core  # noqa: E402
from dbos import DBOS, SetWorkflowID  # noqa: E402

import measure  # noqa: E402

PAYLOAD = {"id": 7}
OK = {"status": "ok", "payload": PAYLOAD}
EXECUTOR = "vorn-peers-bench"
STEP_CALLS = [0]


def ok_effect(attempt):
    return OK


def requests(n):
    # Distinct step keys, as the calls of a real workflow would have.
    return [{"v": 1, "target": "api.shop.test", "op": "POST /orders", "idempotent": True,
             "args_hash": f"s{i}"} for i in range(n)]


def sqlite_like_vorn():
    """Gives every SQLite connection that SQLAlchemy opens the settings of vorn_core's
    journal (WAL, synchronous=NORMAL); DBOS's own connect hook still runs."""
    import sqlalchemy
    from sqlalchemy import event

    @event.listens_for(sqlalchemy.engine.Engine, "connect")
    def _settings(dbapi_connection, record):
        if type(dbapi_connection).__module__.startswith("sqlite3"):
            dbapi_connection.execute("PRAGMA journal_mode=WAL")
            dbapi_connection.execute("PRAGMA synchronous=NORMAL")


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--backend", required=True, choices=measure.BACKENDS)
    parser.add_argument("--out", required=True)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--only", default="")
    return parser.parse_args()



class Interrupted(BaseException):
    """Stops a workflow the way a crash would: DBOS records no outcome for it."""


INTERRUPT = set()  # workflow ids to stop once, after their steps


@DBOS.step()
def step(i):
    STEP_CALLS[0] += 1
    return PAYLOAD


@DBOS.workflow()
def steps_workflow(n):
    start = time.perf_counter_ns()
    for i in range(n):
        step(i)
    elapsed = time.perf_counter_ns() - start
    workflow_id = DBOS.workflow_id
    if workflow_id in INTERRUPT:
        INTERRUPT.discard(workflow_id)
        raise Interrupted()
    return elapsed


@DBOS.step()
async def step_async(i):
    STEP_CALLS[0] += 1
    return PAYLOAD


@DBOS.workflow()
async def steps_workflow_async(n):
    for i in range(n):
        await step_async(i)


async def async_effect(attempt):
    return OK


class Backend:
    """Where each side keeps its records, and vorn_core handles opened on it."""

    def __init__(self, name):
        self.name = name
        self.dir = tempfile.mkdtemp(prefix="vorn-peers-")
        self.databases = []
        if name == "postgres":
            import psycopg

            self.admin_url = os.environ.get("VORN_TEST_POSTGRES")
            if not self.admin_url:
                sys.exit("durable: no server; run under scripts/with-postgres")
            self.admin = psycopg.connect(self.admin_url, autocommit=True)
            self.server_version = self.admin.execute("SHOW server_version").fetchone()[0]
            self.settings = {name: self.admin.execute(f"SHOW {name}").fetchone()[0]
                             for name in ("fsync", "synchronous_commit")}
            self.vorn_location = self.database(f"vorn_peers_{os.getpid()}")
            dbos_location = self.database(f"dbos_peers_{os.getpid()}")
            self.dbos_url = "postgresql://" + dbos_location.split("://", 1)[1]
        else:
            self.vorn_location = os.path.join(self.dir, "vorn-journal.db")
            self.dbos_url = "sqlite:///" + os.path.join(self.dir, "dbos.sqlite")

    def database(self, name):
        self.admin.execute(f"CREATE DATABASE {name}")
        self.databases.append(name)
        base = self.admin_url.split("?", 1)[0]
        return base[:base.rfind("/") + 1] + name

    def core(self):
        if self.name == "postgres":
            core = vorn_core.VornCore()
            core.configure({"journal": self.vorn_location})
            return core
        return vorn_core.VornCore(journal_path=self.vorn_location)

    def close(self):
        for name in self.databases:
            self.admin.execute(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")
        if self.databases:
            self.admin.close()


def unique(prefix):
    return f"{prefix}-{uuid.uuid4().hex[:12]}"


def vorn_live(core, reqs):
    core.enter_flow("py:peers.live", unique("live"))
    execute = core.execute
    start = time.perf_counter_ns()
    for r in reqs:
        execute(r, ok_effect)
    elapsed = time.perf_counter_ns() - start
    core.exit_flow("completed")
    return elapsed / len(reqs) / 1000


def dbos_live(n):
    return steps_workflow(n) / n / 1000


def vorn_recovery(core, reqs, check=False):
    key = unique("recovery")
    core.enter_flow("py:peers.recovery", key)
    for r in reqs:
        core.execute(r, ok_effect)
    core.exit_flow("failed")
    core.enter_flow("py:peers.recovery", key)
    execute = core.execute
    start = time.perf_counter_ns()
    outcomes = [execute(r, ok_effect) for r in reqs]
    elapsed = time.perf_counter_ns() - start
    core.exit_flow("completed")
    if check and not all(o["replayed"] for o in outcomes):
        sys.exit("durable: vorn_core ran a recorded step again")
    return elapsed / len(reqs) / 1000


def dbos_recovery(n, check=False):
    workflow_id = unique("recovery")
    INTERRUPT.add(workflow_id)
    try:
        with SetWorkflowID(workflow_id):
            steps_workflow(n)
        sys.exit("durable: the DBOS workflow was not interrupted")
    except Interrupted:
        pass
    calls = STEP_CALLS[0]
    handles = DBOS.recover_workflows([EXECUTOR])
    if [h.get_workflow_id() for h in handles] != [workflow_id]:
        sys.exit(f"durable: DBOS recovered {[h.get_workflow_id() for h in handles]}")
    elapsed = handles[0].get_result(polling_interval_sec=0.01)
    if check and STEP_CALLS[0] != calls:
        sys.exit("durable: DBOS ran a recorded step again")
    return elapsed / n / 1000


def in_threads(threads, work):
    """Runs work(thread_index) on `threads` threads started together; returns the seconds
    from the start to the last one's end."""
    ready = threading.Barrier(threads + 1)
    failures = []

    def run(t):
        ready.wait()
        try:
            work(t)
        except BaseException as e:  # reported below, after every thread has ended
            failures.append(e)

    pool = [threading.Thread(target=run, args=(t,)) for t in range(threads)]
    for p in pool:
        p.start()
    ready.wait()
    start = time.perf_counter()
    for p in pool:
        p.join()
    elapsed = time.perf_counter() - start
    if failures:
        raise failures[0]
    return elapsed


def vorn_throughput(cores, threads, workflows, reqs):
    per_thread = workflows // threads
    tag = unique("tp")
    if hasattr(vorn_core.VornCore, "open_flow"):
        core = cores[0]

        def work(t):
            for i in range(per_thread):
                flow = core.open_flow("py:peers.throughput", f"{tag}-{t}-{i}")
                for r in reqs:
                    flow.execute(r, ok_effect)
                flow.exit("completed")
    else:
        def work(t):
            core = cores[t]
            for i in range(per_thread):
                core.enter_flow("py:peers.throughput", f"{tag}-{t}-{i}")
                for r in reqs:
                    core.execute(r, ok_effect)
                core.exit_flow("completed")

    return per_thread * threads / in_threads(threads, work)


def dbos_throughput(threads, workflows, steps):
    per_thread = workflows // threads

    def work(t):
        for _ in range(per_thread):
            steps_workflow(steps)

    return per_thread * threads / in_threads(threads, work)


ASYNC_TASKS = 16


def vorn_async_throughput(core, tasks, workflows, reqs):
    per_task = workflows // tasks
    tag = unique("atp")

    async def work(t):
        loop = asyncio.get_running_loop()
        for i in range(per_task):
            flow = await loop.run_in_executor(None, core.open_flow, "py:peers.async",
                                              f"{tag}-{t}-{i}")
            async with flow:
                for r in reqs:
                    await flow.execute_async(r, async_effect)

    return per_task * tasks / in_event_loop(tasks, work)


def dbos_async_throughput(tasks, workflows, steps):
    per_task = workflows // tasks

    async def work(t):
        for _ in range(per_task):
            await steps_workflow_async(steps)

    return per_task * tasks / in_event_loop(tasks, work)


def in_event_loop(tasks, work):
    """Runs work(task_index) as `tasks` tasks of one new event loop (with a thread pool as
    large as the tasks, for what they run off the loop); returns the seconds they took."""
    async def main():
        loop = asyncio.get_running_loop()
        loop.set_default_executor(concurrent.futures.ThreadPoolExecutor(max_workers=tasks))
        start = time.perf_counter()
        await asyncio.gather(*(work(t) for t in range(tasks)))
        return time.perf_counter() - start

    return asyncio.run(main())


def progress_printer(group):
    def progress(done, total):
        if done > 0:
            print(f"  {group}: round {done}/{total}", file=sys.stderr, flush=True)
    return progress


def main():
    args = parse_args()
    if args.backend == "sqlite":
        sqlite_like_vorn()
    backend = Backend(args.backend)
    size = measure.sizes(args.quick, args.rounds)
    groups = [g for g in measure.selected([w for w in args.only.split(",") if w])
              if measure.GROUPS[g][0] == "durable.py" and measure.backend_of(g) == args.backend]
    DBOS(config={"name": "vorn-peers", "system_database_url": backend.dbos_url,
                 "executor_id": EXECUTOR, "application_version": "bench",
                 "log_level": "WARNING"})
    DBOS.launch()
    label = {"sqlite": "SQLite", "sqlite-default": "SQLite, DBOS's default settings",
             "postgres": "PostgreSQL"}[args.backend]
    if args.backend == "postgres":
        label += ", " + ", ".join(f"{k} {v}" for k, v in backend.settings.items())
    section = f"Durable steps, {label}"
    rows = []
    try:
        core = backend.core()
        for group in groups:
            workload = group[len(args.backend) + 1:]
            progress = progress_printer(group)
            if workload == "live":
                steps = size["default_live_steps" if args.backend == "sqlite-default"
                             else "live_steps"]
                reqs = requests(steps)
                figures = measure.interleaved(
                    {"vorn_core": lambda: vorn_live(core, reqs), "DBOS": lambda: dbos_live(steps)},
                    size["durable_rounds"], progress=progress)
                rows.append(measure.row(section, f"live step (a workflow of {steps} steps)",
                                        "µs/step", "lower", "vorn_core", "DBOS", figures,
                                        "vorn_core", "DBOS"))
            elif workload == "recovery":
                steps = size["recovery_steps"]
                reqs = requests(steps)
                vorn_recovery(core, reqs, check=True)
                dbos_recovery(steps, check=True)
                figures = measure.interleaved(
                    {"vorn_core": lambda: vorn_recovery(core, reqs),
                     "DBOS": lambda: dbos_recovery(steps)},
                    size["recovery_rounds"], progress=progress)
                rows.append(measure.row(
                    section, f"recovery: replayed step (a resumed workflow of {steps} "
                    "recorded steps)", "µs/step", "lower", "vorn_core", "DBOS", figures,
                    "vorn_core", "DBOS"))
            elif workload == "throughput":
                steps, workflows = size["throughput_steps"], size["throughput_workflows"]
                reqs = requests(steps)
                shared = hasattr(vorn_core.VornCore, "open_flow")
                cores = [core] if shared else [core] + [backend.core()
                                                        for _ in range(max(measure.THREADS) - 1)]
                for threads in measure.THREADS:
                    figures = measure.interleaved(
                        {"vorn_core": lambda: vorn_throughput(cores, threads, workflows, reqs),
                         "DBOS": lambda: dbos_throughput(threads, workflows, steps)},
                        size["throughput_rounds"], progress=progress_printer(f"{group}, {threads}"))
                    rows.append(measure.row(
                        section, f"workflows of {steps} steps per second, {threads} "
                        f"thread{'s' if threads > 1 else ''}", "workflows/s", "higher",
                        "vorn_core", "DBOS", figures, "vorn_core", "DBOS",
                        note=None if threads == 1 or shared else "vorn_core: a handle per thread"))
            elif workload == "throughput-async":
                steps, workflows = size["throughput_steps"], size["throughput_workflows"]
                reqs = requests(steps)
                figures = measure.interleaved(
                    {"vorn_core": lambda: vorn_async_throughput(core, ASYNC_TASKS, workflows,
                                                                reqs),
                     "DBOS": lambda: dbos_async_throughput(ASYNC_TASKS, workflows, steps)},
                    size["throughput_rounds"], progress=progress)
                rows.append(measure.row(
                    section, f"workflows of {steps} steps per second, {ASYNC_TASKS} asyncio "
                    "tasks", "workflows/s", "higher", "vorn_core", "DBOS", figures, "vorn_core",
                    "DBOS"))
    finally:
        DBOS.destroy()
        backend.close()
    meta = {"backend": args.backend}
    if args.backend == "postgres":
        meta["postgres"] = backend.server_version
        meta["postgres_settings"] = backend.settings
    meta["open_flow"] = hasattr(vorn_core.VornCore, "open_flow")
    measure.write_result(args.out, rows, meta)


if __name__ == "__main__":
    main()
