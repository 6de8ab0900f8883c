"""Recovery of pending flows by worker processes: vorn's `python -m vorn worker` against DBOS
Transact recovering the same kind of workflows, on an SQLite file and on PostgreSQL.

    bench/peers/run --list >/dev/null    # makes bench/peers/.venv (DBOS) once
    scripts/with-postgres env PYTHONPATH=build:src \\
        bench/peers/.venv/bin/python bench/recovery_bench.py [--flows 1000] [--rounds 3]
        [--backends sqlite,postgres] [--workers 1,4]

(without scripts/with-postgres only SQLite runs). A round, for each backend and number of
workers, runs vorn then DBOS (one round in two DBOS first), each on a fresh database:

- prepare (not timed): `--flows` workflows of 5 steps each (a step answers at once with a
  small payload) are started in one process and interrupted after 0 to 5 of their steps
  (flow i after i % 6), by a BaseException, as a crash would leave them: vorn's flows stay
  running under a 500 ms lease (the bench waits until it has run out), DBOS's workflows
  PENDING. DBOS recovers the workflows of its own executor id: with 4 workers they are
  started under 4 executor ids, a quarter each;
- timed: from starting the worker processes until every workflow has completed, as this
  process sees it in the database (polled every 10 ms). vorn: `python -m vorn worker
  recovery_bench --once --concurrency 8` per worker; all of them take from the one list of
  pending flows, a flow's lease keeping the others out. DBOS: a process per executor id
  that launches DBOS (whose start-up recovery re-enqueues its pending workflows, run by its
  queue thread on its executor's threads) and waits.

Prints the median seconds of each, and vorn/DBOS. On SQLite both keep WAL files with
synchronous=NORMAL (DBOS's connections get it through an SQLAlchemy connect hook, as in
bench/peers/durable.py); on PostgreSQL the server's fsync and synchronous_commit are
shown (off under scripts/with-postgres unless VORN_POSTGRES_DURABLE=1).
"""

import argparse
import concurrent.futures
import os
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("VORN_EVENTS", "0")

HERE = os.path.dirname(os.path.abspath(__file__))
STEPS = 5
LEASE_MS = 500
ENTRYPOINT = "py:bench.recovery"
PREPARING = os.environ.get("VORN_RECOVERY_BENCH_PREPARE") == "1"


class Interrupted(BaseException):
    """Stops a workflow during preparation as a crash would: it stays pending."""


def cut_after(i):
    """The steps workflow i does before it is interrupted during preparation."""
    return i % (STEPS + 1)


# vorn's side: imported by `python -m vorn worker recovery_bench` (and by this process,
# which prepares the flows).
if __name__ != "__main__" or PREPARING:
    import vorn

    @vorn.step("py:bench.step")
    def vorn_step(i, n):
        return {"id": i, "step": n}

    @vorn.durable(ENTRYPOINT, lease_ms=LEASE_MS)
    def vorn_work(i):
        for n in range(STEPS):
            if PREPARING and n == cut_after(i):
                raise Interrupted()
            vorn_step(i, n)
        if PREPARING and cut_after(i) == STEPS:
            raise Interrupted()
        return i


def sqlite_like_vorn():
    """Gives every SQLite connection that SQLAlchemy opens the settings of vorn's journal
    (WAL, synchronous=NORMAL)."""
    import sqlalchemy
    from sqlalchemy import event

    @event.listens_for(sqlalchemy.engine.Engine, "connect")
    def _settings(dbapi_connection, record):
        if type(dbapi_connection).__module__.startswith("sqlite3"):
            dbapi_connection.execute("PRAGMA journal_mode=WAL")
            dbapi_connection.execute("PRAGMA synchronous=NORMAL")


def dbos_launch(url, executor):
    """DBOS on the system database `url` as executor `executor`, its workflow registered."""
    from dbos import DBOS

    if url.startswith("sqlite"):
        sqlite_like_vorn()
    DBOS(config={"name": "vorn-recovery-bench", "system_database_url": url,
                 "executor_id": executor, "application_version": "bench",
                 "log_level": "WARNING"})

    @DBOS.step()
    def dbos_step(i, n):
        return {"id": i, "step": n}

    @DBOS.workflow()
    def dbos_work(i):
        for n in range(STEPS):
            if PREPARING and n == cut_after(i):
                raise Interrupted()
            dbos_step(i, n)
        if PREPARING and cut_after(i) == STEPS:
            raise Interrupted()
        return i

    DBOS.launch()
    return DBOS, dbos_work


def dbos_prepare(url, executor, first, count):
    """(child process) Starts workflows first..first+count-1 and interrupts each."""
    DBOS, work = dbos_launch(url, executor)

    def one(i):
        try:
            work(i)
        except Interrupted:
            return
        raise SystemExit("a DBOS workflow was not interrupted")

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        list(pool.map(one, range(first, first + count)))
    DBOS.destroy()


def dbos_worker(url, executor):
    """(child process) Launches DBOS, whose start-up recovery runs this executor's pending
    workflows, and waits to be stopped."""
    DBOS, _ = dbos_launch(url, executor)
    signal.sigwait({signal.SIGTERM})
    DBOS.destroy()
    os._exit(0)


class Database:
    """A fresh store for one side of one measurement and a way to count finished
    workflows in it."""

    def __init__(self, backend, name, scratch):
        self.backend = backend
        if backend == "sqlite":
            self.path = os.path.join(scratch, f"{name}.db")
            self.location = self.path
            self.dbos_url = "sqlite:///" + self.path
        else:
            import psycopg

            self.admin = psycopg.connect(os.environ["VORN_TEST_POSTGRES"], autocommit=True)
            self.name = f"{name}_{os.getpid()}"
            self.admin.execute(f"DROP DATABASE IF EXISTS {self.name} WITH (FORCE)")
            self.admin.execute(f"CREATE DATABASE {self.name}")
            base = os.environ["VORN_TEST_POSTGRES"].split("?", 1)[0]
            self.location = base[:base.rfind("/") + 1] + self.name
            self.dbos_url = "postgresql://" + self.location.split("://", 1)[1]
        self._conn = None

    def count(self, statement):
        if self.backend == "sqlite":
            if self._conn is None:
                self._conn = sqlite3.connect(self.path, timeout=30)
            return self._conn.execute(statement).fetchone()[0]
        import psycopg

        if self._conn is None:
            self._conn = psycopg.connect(self.location, autocommit=True)
        return self._conn.execute(statement).fetchone()[0]

    def drop(self):
        if self._conn is not None:
            self._conn.close()
        if self.backend == "sqlite":
            for suffix in ("", "-wal", "-shm"):
                if os.path.exists(self.path + suffix):
                    os.remove(self.path + suffix)
        if self.backend == "postgres":
            self.admin.execute(f"DROP DATABASE IF EXISTS {self.name} WITH (FORCE)")
            self.admin.close()


def child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([HERE, *env.get("PYTHONPATH", "").split(os.pathsep)])
    env.pop("VORN_RECOVERY_BENCH_PREPARE", None)
    return env


def wait_until(db, statement, total, processes, what):
    """Polls until `statement` counts `total`; returns the time it was seen."""
    while db.count(statement) < total:
        for p in processes:
            if p.poll() not in (None, 0):
                raise SystemExit(f"recovery bench: a {what} worker exited with {p.returncode}")
        time.sleep(0.01)
    return time.perf_counter()


def stop(processes):
    for p in processes:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in processes:
        try:
            p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def vorn_prepare(location, count):
    """(child process) Starts flows 0..count-1 and interrupts each."""
    vorn.configure(journal=location)

    def one(i):
        try:
            vorn_work(i)
        except Interrupted:
            return
        raise SystemExit("a vorn flow was not interrupted")

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        list(pool.map(one, range(count)))


def vorn_round(backend, flows, workers, scratch):
    db = Database(backend, "vorn_recovery", scratch)
    try:
        env = child_env()
        env["VORN_RECOVERY_BENCH_PREPARE"] = "1"
        subprocess.run([sys.executable, __file__, "vorn-prepare", db.location, str(flows)],
                       env=env, check=True)
        pending = "SELECT count(*) FROM flows WHERE status = 'running' AND " \
                  "(lease_expires IS NULL OR lease_expires < {now})"
        while db.count(pending.format(now=int(time.time() * 1000))) < flows:
            time.sleep(0.02)
        command = [sys.executable, "-m", "vorn", "worker", "recovery_bench", "--once",
                   "--journal", db.location, "--concurrency", "8", "--log-level", "WARNING"]
        start = time.perf_counter()
        processes = [subprocess.Popen(command, env=child_env()) for _ in range(workers)]
        try:
            end = wait_until(db, "SELECT count(*) FROM flows WHERE status = 'completed'", flows,
                             processes, "vorn")
        finally:
            stop(processes)
        return end - start
    finally:
        db.drop()


def dbos_round(backend, flows, workers, scratch):
    db = Database(backend, "dbos_recovery", scratch)
    try:
        env = child_env()
        env["VORN_RECOVERY_BENCH_PREPARE"] = "1"
        share = flows // workers
        for w in range(workers):
            count = share if w < workers - 1 else flows - share * (workers - 1)
            subprocess.run([sys.executable, __file__, "dbos-prepare", db.dbos_url,
                            f"executor-{w}", str(w * share), str(count)], env=env, check=True)
        table = "workflow_status" if backend == "sqlite" else "dbos.workflow_status"
        assert db.count(f"SELECT count(*) FROM {table} WHERE status = 'PENDING'") == flows
        start = time.perf_counter()
        processes = [subprocess.Popen([sys.executable, __file__, "dbos-worker", db.dbos_url,
                                       f"executor-{w}"], env=child_env())
                     for w in range(workers)]
        try:
            end = wait_until(db, f"SELECT count(*) FROM {table} WHERE status = 'SUCCESS'",
                             flows, processes, "DBOS")
        finally:
            stop(processes)
        return end - start
    finally:
        db.drop()


def postgres_settings():
    import psycopg

    with psycopg.connect(os.environ["VORN_TEST_POSTGRES"], autocommit=True) as conn:
        return ", ".join(f"{name} {conn.execute(f'SHOW {name}').fetchone()[0]}"
                         for name in ("fsync", "synchronous_commit"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--flows", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--backends", default="sqlite,postgres")
    parser.add_argument("--workers", default="1,4")
    args = parser.parse_args()
    backends = [b for b in args.backends.split(",") if b]
    if "postgres" in backends and not os.environ.get("VORN_TEST_POSTGRES"):
        print("recovery bench: no PostgreSQL server (run under scripts/with-postgres); "
              "SQLite only", file=sys.stderr)
        backends.remove("postgres")
    counts = [int(w) for w in args.workers.split(",")]
    scratch = tempfile.mkdtemp(prefix="vorn-recovery-bench-")
    times = {(b, w, side): [] for b in backends for w in counts for side in ("vorn", "DBOS")}
    try:
        for r in range(args.rounds):
            for backend in backends:
                for workers in counts:
                    sides = [("vorn", vorn_round), ("DBOS", dbos_round)]
                    for side, run in sides if r % 2 == 0 else sides[::-1]:
                        seconds = run(backend, args.flows, workers, scratch)
                        times[(backend, workers, side)].append(seconds)
                        print(f"  round {r + 1}: {backend}, {workers} worker(s), {side}: "
                              f"{seconds:.2f} s", file=sys.stderr, flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"Recovery of {args.flows} pending workflows of {STEPS} steps (interrupted after 0 "
          f"to {STEPS} steps), median of {args.rounds} rounds, seconds from starting the "
          "workers to the last one completed")
    print(f"{'backend':<12} {'workers':>7} {'vorn':>8} {'DBOS':>8} {'vorn/DBOS':>10}")
    for backend in backends:
        label = backend if backend == "sqlite" else "postgres"
        for workers in counts:
            v = statistics.median(times[(backend, workers, "vorn")])
            d = statistics.median(times[(backend, workers, "DBOS")])
            print(f"{label:<12} {workers:>7} {v:>8.2f} {d:>8.2f} {v / d:>10.2f}")
    if "postgres" in backends:
        print(f"PostgreSQL: {postgres_settings()}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["vorn-prepare"]:
        vorn_prepare(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1:2] == ["dbos-prepare"]:
        dbos_prepare(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    elif sys.argv[1:2] == ["dbos-worker"]:
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
        dbos_worker(sys.argv[2], sys.argv[3])
    else:
        main()
