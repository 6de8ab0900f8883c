"""`python -m vorn worker`: processes killed with SIGKILL at random points and recovered by
workers until every flow completed, no recorded step running twice; several workers on
one PostgreSQL journal sharing the pending flows; SIGTERM stopping a worker and leaving
its flow in flight to the next one."""

import collections
import os
import random
import re
import signal
import subprocess
import sys
import time

import pytest

import recovery_jobs
import vorn
from support import HERE, Ledger, child_env, journal_backends, needs_open_flow
from vorn._hashing import ArgsHasher

pytestmark = needs_open_flow

JOBS = ("py:jobs.fulfil", "py:jobs.fulfil_async")
LINE = re.compile(r"flow (\S+) \((\S+)\) (completed|failed|skipped)(?: in [0-9.]+s)?(?:: (.*))?$")


def ran_a_step(ledger, pid, unless=lambda: False):
    """Waits until the process `pid` has run a step, or `unless()` holds."""
    ledger.wait_for(lambda lines: any(int(p) == pid for _, _, p in lines) or unless(),
                    f"process {pid} ran a step")


def env(ledger, **extra):
    return child_env(VORN_TEST_LEDGER=ledger.path, VORN_EVENTS="0", **extra)


def starter(journal, ledger, orders):
    return subprocess.Popen([sys.executable, os.path.join(HERE, "recovery_jobs.py"), "start",
                             journal, *orders], env=env(ledger))


def worker(journal, ledger, log, *options, lease_ms=None):
    extra = {} if lease_ms is None else {"VORN_TEST_LEASE_MS": str(lease_ms)}
    with open(log, "ab") as out:
        return subprocess.Popen([sys.executable, "-m", "vorn", "worker", "recovery_jobs",
                                 "--journal", journal, *options], env=env(ledger, **extra),
                                stdout=subprocess.DEVNULL, stderr=out)


def logged(log):
    """(flow id, entry point, outcome, reason) of every flow line a worker's log holds."""
    with open(log) as f:
        return [m.groups() for m in map(LINE.search, f.read().splitlines()) if m]


def flow_id_of(order):
    fn, entrypoint = ((recovery_jobs.fulfil_async, JOBS[1]) if order.startswith("a")
                      else (recovery_jobs.fulfil, JOBS[0]))
    return f"{entrypoint}#{ArgsHasher(fn, strict=True)((order,), {})}#"


def job_flows(core, orders):
    """The flows of `orders` that were entered, by order: (flow id, status, result, [status
    of each step]). A flow whose process died inside its first entry, before the entry was
    recorded, ran nothing and recorded no arguments to resume it with: left out."""
    by_id = {flow_id_of(order): order for order in orders}
    flows = {}
    for row in core.list_flows():
        if row["flow_id"] not in by_id:
            continue
        steps = [s["status"] for s in core.steps_for_flow(row["flow_id"])
                 if not s["step_key"].startswith("flow:")]
        if row["entries"] == 0:
            assert steps == [] and row["status"] in ("running", "pending"), row
            continue
        flows[by_id[row["flow_id"]]] = (row["flow_id"], row["status"],
                                        row["record"].get("result"), steps)
    return flows


def wait_for_no_live_lease(core):
    """Waits until no job flow is held by a live lease (killed holders' leases run out)."""
    deadline = time.monotonic() + 30
    while any(row["entrypoint"] in JOBS for row in core.list_flows("running")):
        assert time.monotonic() < deadline, "a lease never ran out"
        time.sleep(0.02)


def finish(journal, ledger, log, core, orders):
    """Runs workers once each until every job flow is completed."""
    for _ in range(5):
        wait_for_no_live_lease(core)
        if all(status == "completed" for _, status, _, _ in job_flows(core, orders).values()):
            return
        done = worker(journal, ledger, log, "--once", "--concurrency", "4")
        assert done.wait(timeout=120) == 0, open(log).read()[-4000:]
    raise AssertionError(f"flows left unfinished: {job_flows(core, orders)}")


KILLS = 26  # per backend
BATCH = 8   # flows a starter begins, half of them async


def test_killed_processes_and_workers_leave_nothing_run_twice(journal, tmp_path):
    rng = random.Random(os.environ.get("VORN_TEST_SEED"))
    ledger, log = Ledger(tmp_path / "ledger"), tmp_path / "workers.log"
    core = journal_backends.open_core(journal)
    snapshots = []  # at each kill: the ledger's counts and every flow's step statuses
    orders = []
    for _ in range(KILLS):
        flows = job_flows(core, orders)
        if all(status == "completed" for _, status, _, _ in flows.values()):
            batch = [f"{'a' if i % 2 else 's'}{len(orders)}-{i}" for i in range(BATCH)]
            orders += batch
            process = starter(journal, ledger, batch)
            ran_a_step(ledger, process.pid)
        else:
            process = worker(journal, ledger, log, "--interval", "0.05", "--concurrency", "3")
            # A flow that died after recording its result completes without running a step.
            ran_a_step(ledger, process.pid, unless=lambda: all(
                status == "completed" for _, status, _, _ in job_flows(core, orders).values()))
        time.sleep(rng.uniform(0, 0.12))
        process.send_signal(signal.SIGKILL)
        assert process.wait(timeout=30) == -signal.SIGKILL
        snapshots.append((ledger.counts(), job_flows(core, orders)))

    finish(journal, ledger, log, core, orders)
    flows = job_flows(core, orders)
    assert len(flows) >= BATCH
    for order, (_, status, result, steps) in flows.items():
        assert (status, result) == ("completed", recovery_jobs.expected(order)), order
        assert steps == ["ok"] * recovery_jobs.STEPS, order

    counts = ledger.counts()
    assert {order for order, _ in counts} <= flows.keys()  # steps ran only in entered flows
    for order in flows:
        for step in range(recovery_jobs.STEPS):
            runs = counts[(order, step)]
            in_flight = sum(1 for _, at_kill in snapshots
                            if order in at_kill and step < len(at_kill[order][3])
                            and at_kill[order][3][step] == "running")
            # Every run but the first was one in flight at a kill...
            assert 1 <= runs <= 1 + in_flight, (order, step, runs, in_flight)
    # ... and a step recorded as ended at a kill never ran again afterwards.
    for at_kill_counts, at_kill in snapshots:
        for order, (_, _, _, steps) in at_kill.items():
            for step, step_status in enumerate(steps):
                if step_status != "running":
                    assert counts[(order, step)] == at_kill_counts[(order, step)], (order, step)
    # Some kills landed inside a step, or this run proved little.
    assert any(status == "running" for _, at_kill in snapshots
               for _, _, _, steps in at_kill.values() for status in steps)


def leave_pending(core, fn, entrypoint, order):
    """A job flow begun and dropped with nothing done, its lease run out at once."""
    args_hash, inputs = ArgsHasher(fn, strict=True).hash_and_json((order,), {})
    core.open_flow(entrypoint, args_hash, inputs=inputs, lease_ms=1)  # dropped at once
    return f"{entrypoint}#{args_hash}#"


@pytest.mark.parametrize("workers", [2, 4])
def test_workers_on_one_postgres_journal_run_each_flow_once(workers, tmp_path):
    if journal_backends.ADMIN is None:
        pytest.skip(journal_backends.NO_POSTGRES)
    db = journal_backends.ScratchDatabase()
    try:
        journal = db.store.location
        ledger = Ledger(tmp_path / "ledger")
        core = journal_backends.open_core(journal)
        orders = [f"{'a' if i % 2 else 's'}-{i}" for i in range(40)]
        ids = {leave_pending(core, recovery_jobs.fulfil_async if o.startswith("a")
                             else recovery_jobs.fulfil,
                             JOBS[o.startswith("a")], o): o for o in orders}
        time.sleep(0.005)  # past the 1 ms leases
        logs = [tmp_path / f"worker{n}.log" for n in range(workers)]
        # Leases long enough to outlast a loaded machine's stalls: a lapsed lease lets a
        # second worker finish a flow whose result is recorded, and both say completed.
        running = [worker(journal, ledger, log, "--once", "--concurrency", "4", lease_ms=10_000)
                   for log in logs]
        for process, log in zip(running, logs):
            assert process.wait(timeout=120) == 0, open(log).read()[-4000:]

        assert set(ledger.counts().values()) == {1}  # every step of every flow ran once
        assert len(ledger.counts()) == len(orders) * recovery_jobs.STEPS
        completed = collections.Counter()
        for log in logs:
            for flow_id, _, outcome, reason in logged(log):
                assert outcome in ("completed", "skipped"), (flow_id, outcome, reason)
                if outcome == "completed":
                    completed[flow_id] += 1
                else:
                    assert reason in ("taken by another process",
                                      "completed by another process"), reason
        assert completed == {flow_id: 1 for flow_id in ids}  # each by one worker
        flows = job_flows(core, orders)
        assert {flows[o][0] for o in orders} == set(ids)
        assert all(flows[o][1:3] == ("completed", recovery_jobs.expected(o)) for o in orders)
    finally:
        db.drop()


@pytest.mark.parametrize("name", ["sync-job", "async-job"])
def test_sigterm_stops_a_worker_and_leaves_its_flow_to_the_next(journal, tmp_path, name):
    ledger, log = Ledger(tmp_path / "ledger"), tmp_path / "workers.log"
    core = journal_backends.open_core(journal)
    fn, entrypoint = ((recovery_jobs.hold_async, "py:jobs.hold_async") if name.startswith("a")
                      else (recovery_jobs.hold, "py:jobs.hold"))
    args_hash, inputs = ArgsHasher(fn, strict=True).hash_and_json((name,), {})
    core.open_flow(entrypoint, args_hash, inputs=inputs, lease_ms=1)  # dropped at once
    flow_id = f"{entrypoint}#{args_hash}#"

    first = worker(journal, ledger, log, "--interval", "0.05", "--grace", "0.2")
    ran_a_step(ledger, first.pid)  # its step waits for the go file
    first.send_signal(signal.SIGTERM)
    assert first.wait(timeout=60) == 0, open(log).read()
    row = core.flow_summary(flow_id)
    assert row["status"] in ("running", "pending")  # neither completed nor failed
    [step] = [s for s in core.steps_for_flow(flow_id) if not s["step_key"].startswith("flow:")]
    assert step["status"] == "running"

    (tmp_path / f"{name}.go").touch()
    wait_for_no_live_lease_of(core, flow_id)
    second = worker(journal, ledger, log, "--once")
    assert second.wait(timeout=60) == 0, open(log).read()
    assert core.flow_summary(flow_id)["status"] == "completed"
    # The step in flight at the stop ran again in the next worker.
    assert [int(pid) for _, _, pid in ledger.lines()] == [first.pid, second.pid]


def wait_for_no_live_lease_of(core, flow_id):
    deadline = time.monotonic() + 30
    while core.flow_summary(flow_id)["status"] != "pending":
        assert time.monotonic() < deadline, "the stopped worker's lease never ran out"
        time.sleep(0.02)


@pytest.mark.parametrize("arguments, status, says", [
    (["no_such_module"], 2, "cannot import no_such_module"),
    (["support"], 2, "the modules support have no durable function"),
    (["recovery_jobs", "--concurrency", "0"], 2, "--concurrency must be at least 1"),
    (["recovery_jobs", "--interval", "0"], 2, "--interval must be above 0"),
    (["recovery_jobs", "--journal", "postgres://nobody@127.0.0.1:1/none?connect_timeout=2"],
     1, "cannot open the journal"),
])
def test_a_worker_that_cannot_start_says_why(arguments, status, says, tmp_path):
    done = subprocess.run([sys.executable, "-m", "vorn", "worker", "--journal",
                           str(tmp_path / "journal.db"), *arguments],
                          env=env(Ledger(tmp_path / "ledger")), capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == status and says in done.stderr, done.stderr
