"""fn.start: flows run in the background, and their references (vorn.FlowRef, vorn.flow_ref)
in this process and in others; the errors a reference raises."""

import asyncio
import importlib
import os
import subprocess
import sys
import threading

import pytest

import vorn
from support import HERE, child_env, needs_open_flow

pytestmark = needs_open_flow

JOBS = os.path.join(HERE, "started_jobs.py")


class Crash(BaseException):
    """Stops a durable function as a dying process would: its flow is left running."""


class TwoArguments(Exception):
    def __init__(self, code, text):
        super().__init__(f"{code}: {text}")


def run_child(go_dir, *args):
    return subprocess.Popen([sys.executable, JOBS, *args],
                            env=child_env(VORN_TEST_GO_DIR=str(go_dir)),
                            stdout=subprocess.PIPE, text=True)


@pytest.mark.parametrize("kind", ["sync", "async from sync code", "async on the loop"])
def test_a_started_flow_runs_in_the_background_and_its_reference_waits(tmp_path, kind):
    vorn.configure(journal=str(tmp_path / "journal.db"))
    go = threading.Event()
    ran_on = []

    @vorn.step("py:tests.pack")
    def pack(n):
        ran_on.append(threading.current_thread().name)
        return n + 1

    @vorn.durable("py:tests.work")
    def work(n):
        assert go.wait(10)
        return [pack(n), n]

    @vorn.durable("py:tests.work_async")
    async def work_async(n):
        while not go.is_set():
            await asyncio.sleep(0.005)
        return [pack(n), n]

    async def on_the_loop():
        ref = work_async.start(4)
        assert ref.status() == "running"  # recorded, not yet ended
        go.set()
        return ref, await ref

    if kind == "async on the loop":
        ref, result = asyncio.run(on_the_loop())
    else:
        ref = (work if kind == "sync" else work_async).start(4)
        # The flow and its arguments are recorded before start returns.
        assert vorn.flow(ref.flow_id).arguments is not None
        assert ref.status() == "running"
        with pytest.raises(TimeoutError):
            ref.result(timeout=0.05)
        go.set()
        result = ref.result(timeout=10)
    assert result == [5, 4]
    assert ref.status() == "completed"
    # A thread of its own, or a task of the caller's loop (here on the main thread).
    assert (ran_on[0] == threading.main_thread().name) == (kind == "async on the loop")
    # Any other reference to it, here or elsewhere, answers from the journal.
    assert vorn.flow_ref(ref.flow_id, journal=str(tmp_path / "journal.db")).result() == [5, 4]
    # Started again, the completed flow answers its recorded result without running.
    assert (work if kind == "sync" else work_async).start(4).result(10) == [5, 4]
    assert len(ran_on) == 1


def test_start_refuses_what_a_call_refuses(tmp_path):
    vorn.configure(journal=str(tmp_path / "journal.db"))

    @vorn.durable("py:tests.unhashable")
    def unhashable(thing):
        return 1

    with pytest.raises(TypeError):
        unhashable.start(object())
    assert vorn.flows() == []


def test_result_rebuilds_the_error_or_raises_flow_failed(tmp_path):
    journal = str(tmp_path / "journal.db")
    vorn.configure(journal=journal)
    raised = {
        "builtin": ValueError("no such order"),
        "own class": LookupError("gone"),
        "two arguments": TwoArguments(7, "refused"),
    }

    @vorn.durable("py:tests.fails")
    def fails(case):
        raise raised[case]

    cases = [
        ("builtin", ValueError, "no such order"),
        ("own class", LookupError, "gone"),
        ("two arguments", vorn.FlowFailed, f"{__name__}.TwoArguments: 7: refused"),
    ]
    for case, expected, text in cases:
        started = fails.start(case)
        # The run started here raises its very exception ...
        with pytest.raises(type(raised[case])) as local:
            started.result(10)
        assert local.value is raised[case]
        # ... another reference the one the journal recorded, rebuilt when it can be.
        with pytest.raises(expected) as elsewhere:
            vorn.flow_ref(started.flow_id, journal=journal).result(10)
        assert text in str(elsewhere.value)
        assert started.status() == "failed"
    failed = elsewhere.value
    assert isinstance(failed, vorn.VornError)
    assert (failed.flow_id, failed.status, failed.type_name, failed.message) == (
        started.flow_id, "failed", f"{__name__}.TwoArguments", "7: refused")


def test_a_type_this_process_has_not_imported_is_not_rebuilt(tmp_path):
    vorn.configure(journal=str(tmp_path / "journal.db"))
    flow = vorn.core().open_flow("py:tests.elsewhere", "h1")
    flow.exit("failed", error={"type": "shop.errors.OutOfStock", "message": "sku 7"})
    with pytest.raises(vorn.FlowFailed, match="shop.errors.OutOfStock: sku 7") as info:
        vorn.flow_ref(flow.flow_id).result(1)
    assert "shop.errors" not in sys.modules
    assert info.value.type_name == "shop.errors.OutOfStock"


def test_a_reference_to_an_unknown_flow(tmp_path):
    vorn.configure(journal=str(tmp_path / "journal.db"))
    ref = vorn.flow_ref("py:tests.nothing#h#")
    with pytest.raises(LookupError):
        ref.status()


def test_a_flow_started_in_one_process_is_awaited_in_another(journal, tmp_path):
    child = run_child(tmp_path, "start", journal, "21")
    try:
        flow_id = child.stdout.readline().strip()
        ref = vorn.flow_ref(flow_id, journal=journal)
        assert ref.status() == "running"
        with open(tmp_path / "21.go", "w"):
            pass
        assert ref.result(timeout=30) == 42
        assert child.wait(30) == 0  # the process ends once its started flow has
    finally:
        child.kill()
        child.wait()


def test_a_crash_right_after_start_leaves_a_flow_recovery_completes(journal, tmp_path,
                                                                   monkeypatch):
    monkeypatch.setenv("VORN_TEST_GO_DIR", str(tmp_path))
    child = run_child(tmp_path, "crash", journal, "8")
    flow_id = child.stdout.readline().strip()
    assert child.wait(30) == -9
    vorn.configure(journal=journal)
    import started_jobs
    importlib.reload(started_jobs)  # registers its durable functions in this process
    ref = vorn.flow_ref(flow_id)
    assert ref.status() == "pending"  # its holder has ended
    assert vorn.flow(flow_id).arguments is not None
    with open(tmp_path / "8.go", "w"):
        pass
    recovered = vorn.recover()
    assert [(r.flow_id, r.outcome) for r in recovered] == [(flow_id, "completed")]
    assert ref.result(1) == 16


HOLD = """
import sys, time, vorn_core
core = vorn_core.VornCore(journal_path=sys.argv[1])
flow = core.open_flow("py:tests.held", sys.argv[2], lease_ms=60_000)
print(flow.flow_id, flush=True)
time.sleep(60)
"""


@pytest.mark.parametrize("on_busy", ["fail", "skip", "wait"])
def test_start_of_a_flow_another_live_process_holds(tmp_path, on_busy):
    journal = str(tmp_path / "journal.db")
    vorn.configure(journal=journal)
    ran = []

    @vorn.durable("py:tests.held", on_busy=on_busy)
    def held(n):
        ran.append(n)
        return n

    holder = subprocess.Popen([sys.executable, "-c", HOLD, journal, vorn.args_hash(held, 1)],
                              env=child_env(), stdout=subprocess.PIPE, text=True)
    try:
        flow_id = holder.stdout.readline().strip()
        if on_busy == "fail":
            with pytest.raises(vorn.VornError, match="VORN-E030"):
                held.start(1)
        else:  # that process's run is the one referred to; nothing runs here
            ref = held.start(1)
            assert (ref.flow_id, ref.status()) == (flow_id, "running")
            with pytest.raises(TimeoutError):
                ref.result(timeout=0.05)
        assert ran == []
    finally:
        holder.kill()
        holder.wait()
