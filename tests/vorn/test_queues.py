"""Queued flows (`fn.enqueue`) run by `python -m vorn worker` processes: results read from
another process, concurrency bounds held across workers on one PostgreSQL journal, rates,
cancellation, and long sleeps released by the worker instead of waited."""

import collections
import subprocess
import sys
import time

import pytest

import queue_jobs
import vorn
from support import Ledger, child_env, journal_backends, needs_open_flow
from vorn._hashing import ArgsHasher

pytestmark = needs_open_flow


def worker(journal, tmp_path, *options, name="worker"):
    log = open(tmp_path / f"{name}.log", "ab")
    return subprocess.Popen(
        [sys.executable, "-m", "vorn", "worker", "queue_jobs", "--journal", journal,
         "--poll", "0.05", *options],
        env=child_env(VORN_TEST_LEDGER=str(tmp_path / "ledger"),
                      VORN_TEST_COUNTER=str(tmp_path / "counter"), VORN_EVENTS="0"),
        stdout=subprocess.DEVNULL, stderr=log)


def stop(process, tmp_path, name="worker"):
    process.terminate()
    assert process.wait(timeout=60) == 0, (tmp_path / f"{name}.log").read_text()[-4000:]


@pytest.fixture
def ledger(tmp_path, monkeypatch):
    monkeypatch.setenv("VORN_TEST_LEDGER", str(tmp_path / "ledger"))
    return Ledger(tmp_path / "ledger")


def test_enqueued_flows_run_in_a_worker_and_answer_here(journal, tmp_path, ledger):
    vorn.configure(journal=journal)
    refs = [queue_jobs.twice.enqueue(1), queue_jobs.twice_async.enqueue(2)]
    assert queue_jobs.twice.enqueue(1).flow_id == refs[0].flow_id
    core = vorn.core()
    assert [core.flow_summary(r.flow_id)["status"] for r in refs] == ["pending", "pending"]
    assert ledger.lines() == []  # nothing ran here
    process = worker(journal, tmp_path)
    try:
        assert [r.result(timeout=60) for r in refs] == [2, 4]
        assert queue_jobs.twice.enqueue(1).result(timeout=5) == 2  # completed stays completed
    finally:
        stop(process, tmp_path)
    assert sorted(line[:2] for line in ledger.lines()) == [["1", "twice"], ["2", "twice_async"]]
    assert {line[2] for line in ledger.lines()} == {str(process.pid)}
    assert core.queued_flows("py:queue.twice") == []


def test_three_workers_keep_a_concurrency_of_two_on_postgres(tmp_path, ledger):
    if journal_backends.ADMIN is None:
        pytest.skip(journal_backends.NO_POSTGRES)
    db = journal_backends.ScratchDatabase()
    try:
        journal = db.store.location
        vorn.configure(journal=journal)
        # One flow at a time each: a worker whose slot frees claims again at once, so with
        # more slots one worker would take both of the bound's places and keep them; with
        # one, the bound's second place is always another process's, and the third
        # worker must be held back.
        workers = [worker(journal, tmp_path, "--concurrency", "1", name=f"w{i}")
                   for i in range(3)]
        # Every worker up before the queue fills, so that all of them claim from it.
        deadline = time.monotonic() + 60
        while not all("recovering" in (tmp_path / f"w{i}.log").read_text() for i in range(3)):
            assert time.monotonic() < deadline, "the workers never started"
            time.sleep(0.01)
        refs = [queue_jobs.bounded.enqueue(n) for n in range(30)]
        try:
            assert [r.result(timeout=120) for r in refs] == list(range(30))
        finally:
            for i, process in enumerate(workers):
                stop(process, tmp_path, name=f"w{i}")
        runs = collections.Counter(line[0] for line in ledger.lines())
        assert runs == {str(n): 1 for n in range(30)}  # every flow ran once
        assert len({line[2] for line in ledger.lines()}) >= 2  # shared between workers
        now, most = (tmp_path / "counter").read_text().split()
        assert (now, most) == ("0", "2")
    finally:
        db.drop()


def test_claims_keep_to_the_rate_of_the_entry_point(journal):
    core = journal_backends.open_core(journal)
    for n in range(5):
        assert core.enqueue_flow("py:queue.rated", f"h{n}")
    assert len(core.claim_flows("py:queue.rated", 10, rate="3/min")) == 3
    assert core.claim_flows("py:queue.rated", 10, rate="3/min") == []
    assert len(core.claim_flows("py:queue.rated", 10)) == 2
    with pytest.raises(ValueError, match="rate"):
        core.claim_flows("py:queue.rated", 1, rate="3 per minute")


@pytest.mark.parametrize("bad", [{"rate": "fast"}, {"rate": 3}, {"concurrency": 0},
                                 {"concurrency": True}])
def test_bad_bounds_are_refused_when_decorated(bad):
    with pytest.raises(ValueError):
        vorn.durable("py:queue.bad", **bad)(lambda: None)


def test_a_cancelled_queued_flow_is_never_run(journal, tmp_path, ledger):
    vorn.configure(journal=journal)
    cancelled = queue_jobs.twice.enqueue(7)
    vorn.cancel(cancelled.flow_id)
    kept = queue_jobs.twice.enqueue(8)
    assert vorn.core().queued_flows("py:queue.twice") == [kept.flow_id]
    process = worker(journal, tmp_path, "--once")
    assert process.wait(timeout=60) == 0, (tmp_path / "worker.log").read_text()[-4000:]
    assert [line[:2] for line in ledger.lines()] == [["8", "twice"]]
    assert cancelled.status() == "cancelled"
    vorn.revive(cancelled.flow_id)  # back to failed: its next call runs it
    assert queue_jobs.twice(7) == 14


def left_pending(core, napper, *args):
    """The flow of `napper(*args)` begun by a process that died at once (its lease run out),
    for a worker's recovery pass rather than its queue."""
    args_hash, inputs = ArgsHasher(napper.__wrapped__, strict=True).hash_and_json(args, {})
    entrypoint = f"py:queue.{napper.__name__}"
    core.open_flow(entrypoint, args_hash, inputs=inputs, lease_ms=1)  # dropped at once
    time.sleep(0.005)  # past the 1 ms lease
    return vorn.flow_ref(f"{entrypoint}#{args_hash}#")


@pytest.mark.parametrize("napper,reached", [(queue_jobs.napper, "queued"),
                                            (queue_jobs.napper_async, "queued"),
                                            (queue_jobs.napper, "recovered")])
def test_a_long_sleep_gives_the_lease_and_the_thread_back(napper, reached, tmp_path, ledger):
    journal = str(tmp_path / "journal.db")
    vorn.configure(journal=journal)
    core = vorn.core()
    # 2 s against a 300 ms lease.
    sleeper = (napper.enqueue("nap", 2.0) if reached == "queued"
               else left_pending(core, napper, "nap", 2.0))
    process = worker(journal, tmp_path, "--concurrency", "1", "--interval", "0.1")
    try:
        ledger.wait_for(lambda lines: ["nap", "before"] in [l[:2] for l in lines], "slept")

        def released():
            row = core.flow_summary(sleeper.flow_id)
            return row["lease_holder"] is None and row["status"] == "pending"

        deadline = time.monotonic() + 30
        while not released():
            assert time.monotonic() < deadline, core.flow_summary(sleeper.flow_id)
            time.sleep(0.01)
        assert core.queued_flows(sleeper.flow_id.split("#")[0]) == [sleeper.flow_id]
        # The worker's one slot is free: another flow runs while the first one sleeps.
        assert queue_jobs.twice.enqueue(5).result(timeout=30) == 10
        assert core.flow_summary(sleeper.flow_id)["status"] == "pending"
        assert sleeper.result(timeout=60) == "nap"
    finally:
        stop(process, tmp_path)
    marks = [l[:2] for l in ledger.lines() if l[0] == "nap"]
    assert marks == [["nap", "before"], ["nap", "after"]]  # replayed, not run again
    steps = [s["step_key"] for s in core.steps_for_flow(sleeper.flow_id)]
    assert steps.count("py:vorn.sleep#-") == 1


def test_outside_a_worker_a_long_sleep_is_waited(tmp_path, ledger):
    vorn.configure(journal=str(tmp_path / "j.db"), paused=True)
    assert queue_jobs.napper("here", 60.0) == "here"
    assert [l[:2] for l in ledger.lines()] == [["here", "before"], ["here", "after"]]
