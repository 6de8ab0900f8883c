"""How long a page of `VornCore.list_flows` takes with 100,000 flows in the journal: the
first page, a page deep in the listing, and pages filtered by status and by entry point, on
SQLite and (with scripts/with-postgres) PostgreSQL.

The journal is made by the core (its schema as a real handle writes it), then filled in one
transaction with flows as durable functions leave them: a "flow:attempt" marker with its
record and four effect steps each; one flow in 100 failed, one in 1,000 dead, one in 50
running. Each figure is the median over rounds, in milliseconds.

Run: PYTHONPATH=build .venv/bin/python bench/list_flows_bench.py [--flows N] [--rounds R]
     scripts/with-postgres env PYTHONPATH=build .venv/bin/python bench/list_flows_bench.py
"""

import argparse
import os
import sqlite3
import statistics
import sys
import tempfile
import time

import vorn_core

PAGE = 50
ENTRYPOINTS = ("py:shop.checkout", "py:shop.refund", "py:mail.welcome", "py:billing.invoice")
MARKER = '{"format":"vorn.step/v1","value":{"input":{"order":1},"result":"ch_1"}}'
STEP = '{"format":"vorn.step/v1","value":{"status":200}}'

# One statement per table, rows made by the database itself from a series of numbers.
SERIES = {
    "sqlite": "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {n}) ",
    "postgres": "WITH n(i) AS (SELECT generate_series(1, {n})) ",
}
FLOWS = """INSERT INTO flows (flow_id, entrypoint, args_hash, code_hash, status, lease_holder,
  lease_expires, created_at, updated_at)
SELECT 'flow-' || i, CASE i % 4 WHEN 0 THEN '{e0}' WHEN 1 THEN '{e1}' WHEN 2 THEN '{e2}'
  ELSE '{e3}' END, 'h' || i, NULL,
  CASE WHEN i % 1000 = 0 THEN 'dead' WHEN i % 100 = 0 THEN 'failed'
       WHEN i % 50 = 0 THEN 'running' ELSE 'completed' END,
  NULL, NULL, 1700000000000 + i, 1700000000000 + i FROM n"""
STEPS = """INSERT INTO steps (flow_id, seq, step_key, kind, attempt, outcome, payload,
  error_class, started_at, ended_at)
SELECT 'flow-' || i, s, CASE s WHEN 0 THEN 'flow:attempt' ELSE 'shop#step' || s END,
  CASE s WHEN 0 THEN 'marker' ELSE 'effect' END, 1, 'ok', {payload}, NULL,
  1700000000000 + i, 1700000000000 + i
FROM n CROSS JOIN (SELECT 0 AS s UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3
  UNION ALL SELECT 4) AS seqs"""
PAYLOAD = f"CASE s WHEN 0 THEN '{MARKER}' ELSE '{STEP}' END"
# The payload column is a BLOB (SQLite) or BYTEA (PostgreSQL).
AS_BYTES = {"sqlite": f"CAST({PAYLOAD} AS BLOB)", "postgres": f"convert_to({PAYLOAD}, 'UTF8')"}


def fill(backend, execute, n):
    names = {f"e{k}": e for k, e in enumerate(ENTRYPOINTS)}
    execute(SERIES[backend].format(n=n) + FLOWS.format(**names))
    execute(SERIES[backend].format(n=n) + STEPS.format(payload=AS_BYTES[backend]))


def open_core(location):
    if location.startswith("postgres://"):
        core = vorn_core.VornCore()
        core.configure({"journal": location})
        return core
    return vorn_core.VornCore(journal_path=location)


def sqlite_journal(n, workdir):
    path = os.path.join(workdir, "journal.db")
    vorn_core.VornCore(journal_path=path)  # the schema, as the core makes it
    db = sqlite3.connect(path)
    with db:
        fill("sqlite", db.execute, n)
    db.close()
    return path


def postgres_journal(n):
    import psycopg

    admin = os.environ["VORN_TEST_POSTGRES"]
    name = f"vorn_list_bench_{os.getpid()}"
    with psycopg.connect(admin, autocommit=True) as conn:
        conn.execute(f"DROP DATABASE IF EXISTS {name}")
        conn.execute(f"CREATE DATABASE {name}")
    location = admin.rsplit("/", 1)[0] + "/" + name
    open_core(location)  # the schema, as the core makes it
    with psycopg.connect(location) as conn:
        fill("postgres", conn.execute, n)
        conn.execute("ANALYZE")
    return location, lambda: _drop(admin, name)


def _drop(admin, name):
    import psycopg

    with psycopg.connect(admin, autocommit=True) as conn:
        conn.execute(f"DROP DATABASE IF EXISTS {name}")


def measure(location, rounds):
    core = open_core(location)
    first = core.list_flows(limit=PAGE)
    assert len(first) == PAGE
    deep = core.list_flows(limit=PAGE, before=(first[-1]["created_at"] - 60_000,
                                               first[-1]["flow_id"]))
    assert len(deep) == PAGE
    anchor = (deep[0]["created_at"], deep[0]["flow_id"])
    cases = {
        "first page": lambda: core.list_flows(limit=PAGE),
        "a page 60,000 rows in": lambda: core.list_flows(limit=PAGE, before=anchor),
        "status failed": lambda: core.list_flows(status="failed", limit=PAGE),
        "status dead": lambda: core.list_flows(status="dead", limit=PAGE),
        "status pending": lambda: core.list_flows(status="pending", limit=PAGE),
        "entry point": lambda: core.list_flows(entrypoint=ENTRYPOINTS[2], limit=PAGE),
        "one flow": lambda: core.flow_summary("flow-77777"),
    }
    times = {name: [] for name in cases}
    for _ in range(rounds):
        for name, run in cases.items():
            start = time.perf_counter()
            run()
            times[name].append((time.perf_counter() - start) * 1000)
    return {name: statistics.median(t) for name, t in times.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--flows", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    results = {}
    with tempfile.TemporaryDirectory(prefix="vorn-list-") as workdir:
        results["sqlite"] = measure(sqlite_journal(args.flows, workdir), args.rounds)
    if os.environ.get("VORN_TEST_POSTGRES"):
        location, drop = postgres_journal(args.flows)
        try:
            results["postgres"] = measure(location, args.rounds)
        finally:
            drop()
    else:
        print("VORN_TEST_POSTGRES not set: SQLite only", file=sys.stderr)
    print(f"list_flows, {args.flows:,} flows, pages of {PAGE}, median of {args.rounds} "
          "rounds (ms)")
    backends = list(results)
    print(f"  {'':26}" + "".join(f"{b:>10}" for b in backends))
    for name in results[backends[0]]:
        print(f"  {name:26}" + "".join(f"{results[b][name]:10.2f}" for b in backends))


if __name__ == "__main__":
    main()
