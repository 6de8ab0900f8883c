"""Queued flows drained by worker processes on PostgreSQL: vorn against DBOS Transact.

N flows of one step each (default 10,000) are put in a queue, then W worker processes
(default 4) are started on it and the time until the last flow has completed is measured,
from the workers' start (their start-up included, alike for both), in flows per second:

- vorn: `fn.enqueue` of a durable function whose body calls one `@vorn.step`, drained by
  `python -m vorn worker` processes (`--concurrency 8`, `--poll 0.1`);
- DBOS: `DBOSClient.enqueue` of a `@DBOS.workflow` calling one `@DBOS.step`, drained by
  processes that launch DBOS with the queue declared (`worker_concurrency=8`, polled
  every 0.05 s).

Each side gets a scratch database of its own on the same server, dropped at the end; the
rounds alternate which side runs first. The queue is filled before the workers start, by
16 threads, and that time is not counted. Run with the peers' environment (DBOS and
psycopg, bench/peers/requirements.txt; bench/peers/run makes bench/peers/.venv) against
the scripts' server, with fsync on (PostgreSQL's default), as:

    VORN_POSTGRES_DURABLE=1 scripts/with-postgres env PYTHONPATH=build:src:bench \\
        bench/peers/.venv/bin/python bench/queue_bench.py [--flows N] [--workers W] \\
        [--rounds R]
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import signal
import subprocess
import sys
import time
import uuid
from typing import Any, Callable

os.environ.setdefault("VORN_EVENTS", "0")

HERE = os.path.dirname(os.path.abspath(__file__))
CONCURRENCY = 8
QUEUE = "bench"

if os.environ.get("QUEUE_BENCH_SIDE") != "dbos":
    import vorn

    @vorn.step("py:bench.queue.work")
    def work(n: int) -> dict[str, int]:
        return {"n": n}

    @vorn.durable("py:bench.queue.flow")
    def flow(n: int) -> int:
        return work(n)["n"]

if os.environ.get("QUEUE_BENCH_SIDE") != "vorn":
    from dbos import DBOS, DBOSClient

    @DBOS.step()
    def dbos_work(n: int) -> dict[str, int]:
        return {"n": n}

    @DBOS.workflow()
    def dbos_flow(n: int) -> int:
        return dbos_work(n)["n"]


def connect(url: str) -> Any:
    import psycopg

    return psycopg.connect(url, autocommit=True)


class Scratch:
    """A database of its own on the server, dropped at the end."""

    def __init__(self, server: str, prefix: str) -> None:
        self.server = server
        self.name = f"{prefix}_{uuid.uuid4().hex[:10]}"
        with connect(server) as admin:
            admin.execute(f"CREATE DATABASE {self.name}")
        self.url = server.rsplit("/", 1)[0] + "/" + self.name

    def drop(self) -> None:
        with connect(self.server) as admin:
            admin.execute(f"DROP DATABASE IF EXISTS {self.name} WITH (FORCE)")


def child_env(side: str) -> dict[str, str]:
    env = dict(os.environ, QUEUE_BENCH_SIDE=side, VORN_EVENTS="0")
    env["PYTHONPATH"] = os.pathsep.join(p for p in [HERE, *sys.path] if p)
    return env


def fill(enqueue: Callable[[int], Any], flows: int) -> None:
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        list(pool.map(enqueue, range(flows)))


def drain(workers: list[subprocess.Popen[bytes]], done: Callable[[], int], flows: int,
          started: float) -> float:
    """Seconds from `started` until `done()` counts every flow."""
    try:
        while done() < flows:
            for w in workers:
                if w.poll() is not None:
                    raise RuntimeError(f"a worker exited with {w.returncode}")
            time.sleep(0.01)
        return time.monotonic() - started
    finally:
        for w in workers:
            w.send_signal(signal.SIGTERM)
        for w in workers:
            try:
                w.wait(timeout=60)
            except subprocess.TimeoutExpired:
                w.kill()


def run_vorn(server: str, flows: int, workers: int) -> float:
    db = Scratch(server, "vorn_queue")
    try:
        vorn.configure(journal=db.url)
        fill(flow.enqueue, flows)
        with connect(db.url) as conn:
            def done() -> int:
                row = conn.execute("SELECT count(*) FROM flows WHERE status = 'completed'")
                return int(row.fetchone()[0])

            started = time.monotonic()
            procs = [subprocess.Popen(
                [sys.executable, "-m", "vorn", "worker", "queue_bench", "--journal", db.url,
                 "--concurrency", str(CONCURRENCY), "--poll", "0.1", "--log-level", "WARNING"],
                env=child_env("vorn"), stdout=subprocess.DEVNULL) for _ in range(workers)]
            seconds = drain(procs, done, flows, started)
            assert conn.execute("SELECT count(*) FROM steps WHERE step_key LIKE "
                                "'py:bench.queue.work%' AND outcome = 'ok'").fetchone()[0] == flows
        return flows / seconds
    finally:
        db.drop()


def dbos_worker(url: str, executor: str) -> None:
    """A DBOS process with the queue declared: it dequeues and runs until SIGTERM."""
    DBOS(config={"name": "queue-bench", "system_database_url": url, "executor_id": executor,
                 "application_version": "bench", "log_level": "WARNING"})
    DBOS.launch()
    DBOS.register_queue(QUEUE, worker_concurrency=CONCURRENCY, polling_interval_sec=0.05)
    stop = [False]
    signal.signal(signal.SIGTERM, lambda *_: stop.__setitem__(0, True))
    while not stop[0]:
        time.sleep(0.05)
    DBOS.destroy(workflow_completion_timeout_sec=0)
    os._exit(0)


def run_dbos(server: str, flows: int, workers: int) -> float:
    db = Scratch(server, "dbos_queue")
    try:
        # The system database's schema is made by a first launch, before anything counts.
        init = subprocess.run([sys.executable, __file__, "--dbos-init", db.url],
                              env=child_env("dbos"))
        assert init.returncode == 0
        client = DBOSClient(system_database_url=db.url)
        options: Any = {"queue_name": QUEUE, "workflow_name": dbos_flow.__qualname__,
                        "app_version": "bench"}
        fill(lambda n: client.enqueue(options, n), flows)
        client.destroy()
        with connect(db.url) as conn:
            def done() -> int:
                row = conn.execute(
                    "SELECT count(*) FROM dbos.workflow_status WHERE status = 'SUCCESS'")
                return int(row.fetchone()[0])

            started = time.monotonic()
            procs = [subprocess.Popen([sys.executable, __file__, "--dbos-worker", db.url,
                                       f"bench-{i}"], env=child_env("dbos"),
                                      stdout=subprocess.DEVNULL) for i in range(workers)]
            return flows / drain(procs, done, flows, started)
    finally:
        db.drop()


def dbos_init(url: str) -> None:
    DBOS(config={"name": "queue-bench", "system_database_url": url,
                 "executor_id": "bench-init", "application_version": "bench",
                 "log_level": "WARNING"})
    DBOS.launch()
    DBOS.register_queue(QUEUE, worker_concurrency=CONCURRENCY, polling_interval_sec=0.05)
    DBOS.destroy()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--flows", type=int, default=10_000)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--dbos-worker", nargs=2, metavar=("URL", "EXECUTOR"))
    parser.add_argument("--dbos-init", metavar="URL")
    args = parser.parse_args()
    if args.dbos_worker:
        dbos_worker(*args.dbos_worker)
        return
    if args.dbos_init:
        dbos_init(args.dbos_init)
        return
    server = os.environ.get("VORN_TEST_POSTGRES") or os.environ.get("VORN_BENCH_POSTGRES")
    if not server:
        sys.exit("queue_bench: run under scripts/with-postgres (VORN_TEST_POSTGRES)")
    with connect(server) as admin:
        settings = {name: admin.execute(f"SHOW {name}").fetchone()[0]
                    for name in ("fsync", "synchronous_commit")}
    print(f"{args.flows} queued flows of 1 step, {args.workers} worker processes, PostgreSQL "
          f"(fsync {settings['fsync']}, synchronous_commit {settings['synchronous_commit']})")
    figures: dict[str, list[float]] = {"vorn": [], "DBOS": []}
    sides = [("vorn", run_vorn), ("DBOS", run_dbos)]
    for r in range(args.rounds):
        for name, run in sides if r % 2 == 0 else sides[::-1]:
            rate = run(server, args.flows, args.workers)
            figures[name].append(rate)
            print(f"  round {r + 1}: {name} {rate:,.0f} flows/s", file=sys.stderr, flush=True)
    vorn_best, dbos_best = max(figures["vorn"]), max(figures["DBOS"])
    print(f"vorn  {vorn_best:10,.0f} flows/s")
    print(f"DBOS  {dbos_best:10,.0f} flows/s")
    print(f"ratio {vorn_best / dbos_best:10.2f}x")


if __name__ == "__main__":
    main()
