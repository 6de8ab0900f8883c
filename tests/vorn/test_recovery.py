"""vorn.recover and vorn.recover_async: pending flows resumed in this process with their
recorded arguments, and the flows they leave alone (and why)."""

import asyncio
import os
import subprocess
import sys
import time

import pytest

import vorn
from support import HERE, child_env, journal_backends, needs_open_flow
from vorn import _recovery
from vorn._hashing import ArgsHasher, rebuild

pytestmark = needs_open_flow


# The lease of the durable functions here: short, so that a flow they leave running is
# soon pending.
LEASE_MS = 50


class Crash(BaseException):
    """Stops a durable function as a dying process would: its flow is left running."""


def wait_pending(count, **filters):
    """Waits until `count` flows are pending (their 1 ms leases have run out)."""
    deadline = time.monotonic() + 20
    while len(vorn.flows(status="pending", **filters)) < count:
        assert time.monotonic() < deadline, "the flows never became pending"
        time.sleep(0.005)
    return vorn.flows(status="pending", **filters)


def leave_pending(entrypoint, args_hash, inputs):
    """A flow begun with its recorded arguments and dropped, as a crashed process leaves
    one, under a lease that runs out at once."""
    flow = vorn.core().open_flow(entrypoint, args_hash, inputs=inputs, lease_ms=1)
    del flow


def f_positional(a, b=2, /, c=3, *, d):
    return [a, b, c, d]


def f_rest(a, /, *rest, **named):
    return [a, list(rest), named]


def f_default_before_rest(a=0, *rest):
    return [a, list(rest)]


def f_only_keywords(*, k, m=None):
    return [k, m]


@pytest.mark.parametrize("fn, args, kwargs, returns", [
    (f_positional, (1, 5), {"d": 4}, [1, 5, 3, 4]),
    (f_positional, (1,), {"c": 7, "d": 4}, [1, 2, 7, 4]),
    (f_positional, (1, 2, 9), {"d": None}, [1, 2, 9, None]),  # b at its default, before c
    (f_rest, (1, 2, 3), {"x": 4, "a": 5}, [1, [2, 3], {"x": 4, "a": 5}]),
    (f_default_before_rest, (0, 9), {}, [0, [9]]),  # a at its default, yet passed by position
    (f_only_keywords, (), {"k": (1, 2)}, [[1, 2], None]),  # a tuple comes back as a list
])
def test_recorded_arguments_bind_back_to_the_same_call(fn, args, kwargs, returns):
    hasher = ArgsHasher(fn, strict=True)
    digest, form = hasher.hash_and_json(args, kwargs)
    again_args, again_kwargs = hasher.unbind(rebuild(form))
    assert hasher(again_args, again_kwargs) == digest
    assert fn(*again_args, **again_kwargs) == returns


def test_arguments_that_no_longer_fit_are_refused():
    hasher = ArgsHasher(f_positional, strict=True)
    with pytest.raises(TypeError, match="no parameter 'gone'"):
        hasher.unbind({"a": 1, "d": 2, "gone": 3})
    with pytest.raises(TypeError, match="missing argument 'a'"):
        hasher.unbind({"b": 1, "d": 2})


def test_recover_resumes_sync_and_async_flows_where_they_stopped(journal):
    vorn.configure(journal=journal)
    ran = []

    @vorn.step("py:tests.pack")
    def pack(order, n):
        ran.append((order, n))
        return f"{order}/{n}"

    @vorn.step("py:tests.pack_async")
    async def pack_async(order, n):
        ran.append((order, n))
        return f"{order}/{n}"

    crashing = {"s-1", "a-1"}

    @vorn.durable("py:tests.ship", lease_ms=LEASE_MS)
    def ship(order, /, boxes=2):
        parts = [pack(order, n) for n in range(boxes)]
        if order in crashing:
            raise Crash()
        return parts

    @vorn.durable("py:tests.ship_async", lease_ms=LEASE_MS)
    async def ship_async(order):
        parts = [await pack_async(order, n) for n in range(2)]
        if order in crashing:
            raise Crash()
        return parts

    with pytest.raises(Crash):
        ship("s-1", 3)
    with pytest.raises(Crash):
        asyncio.run(ship_async("a-1"))
    pending = wait_pending(2)
    crashing.clear()
    ran.clear()

    recovered = vorn.recover()
    assert {(r.flow_id, r.entrypoint, r.outcome, r.reason) for r in recovered} == {
        (f.flow_id, f.entrypoint, "completed", None) for f in pending}
    assert all(r.seconds > 0 for r in recovered)
    assert ran == []  # every step had been recorded: replayed, not run again
    results = {f.entrypoint: vorn.flow(f.flow_id).result for f in pending}
    assert results == {"py:tests.ship": ["s-1/0", "s-1/1", "s-1/2"],
                       "py:tests.ship_async": ["a-1/0", "a-1/1"]}
    assert vorn.recover() == []  # nothing is pending any more


def test_flows_it_cannot_run_are_skipped_and_stay_pending(tmp_path):
    vorn.configure(journal=str(tmp_path / "journal.db"))

    @vorn.durable("py:tests.keyed", key="k", lease_ms=LEASE_MS)
    def keyed(conn):
        raise Crash()

    @vorn.durable("py:tests.declined", lease_ms=LEASE_MS)
    def declined(order):
        raise ValueError(f"card declined for {order}")

    with pytest.raises(Crash):
        keyed(object())  # an argument without a JSON form: nothing recorded
    leave_pending("py:tests.gone", "h1", {"order": "o-1"})  # no function in this process
    leave_pending("py:tests.declined", vorn.args_hash(declined, "o-2"), {"order": "o-2"})
    leave_pending("py:tests.declined", "stale", {"order": "o-3"})  # hashed otherwise then
    leave_pending("py:tests.declined", "h4", {"customer": "c-4"})  # a renamed parameter
    pending = {f.flow_id: f for f in wait_pending(5)}

    by_id = {r.flow_id: r for r in vorn.recover()}
    assert by_id.keys() == pending.keys()
    reasons = {(r.entrypoint, r.outcome, r.reason) for r in by_id.values()}
    assert reasons == {
        ("py:tests.keyed", "skipped", "arguments not recorded"),
        ("py:tests.gone", "skipped", "not registered in this process"),
        ("py:tests.declined", "failed", "ValueError: card declined for o-2"),
        ("py:tests.declined", "skipped", "its recorded arguments now make another flow, "
                                         f"py:tests.declined#{vorn.args_hash(declined, 'o-3')}#"),
        ("py:tests.declined", "skipped", f"arguments cannot be rebuilt: {declined.__qualname__} "
                                         "has no parameter 'customer'")}
    assert {f.flow_id for f in vorn.flows(status="pending")} == \
        pending.keys() - {r.flow_id for r in by_id.values() if r.outcome == "failed"}
    assert [f.status for f in vorn.flows(status="failed")] == ["failed"]


def test_entrypoints_and_older_than_choose_the_flows(tmp_path):
    vorn.configure(journal=str(tmp_path / "journal.db"))
    done = []

    @vorn.durable("py:tests.a")
    def a(n):
        done.append(("a", n))

    @vorn.durable("py:tests.b")
    def b(n):
        done.append(("b", n))

    for fn, name in ((a, "py:tests.a"), (b, "py:tests.b")):
        for n in range(2):
            leave_pending(name, vorn.args_hash(fn, n), {"n": n})
    wait_pending(4)

    assert vorn.recover(older_than=3600) == []  # each was updated just now
    assert vorn.recover(entrypoints=["py:tests.b", "py:tests.none"]) != []
    assert sorted(done) == [("b", 0), ("b", 1)]
    assert {f.entrypoint for f in vorn.flows(status="pending")} == {"py:tests.a"}


def test_every_page_of_pending_flows_is_walked(tmp_path, monkeypatch):
    monkeypatch.setattr(_recovery, "PAGE", 3)
    vorn.configure(journal=str(tmp_path / "journal.db"))

    @vorn.durable("py:tests.job")
    def job(n):
        return n

    for n in range(8):
        leave_pending("py:tests.job", vorn.args_hash(job, n), {"n": n})
    wait_pending(8)
    recovered = vorn.recover(concurrency=2)
    assert [r.outcome for r in recovered] == ["completed"] * 8
    assert sorted(vorn.flow(r.flow_id).result for r in recovered) == list(range(8))


HOLD = """
import sys, vorn_core
sys.path.insert(0, {here!r})
from journal_backends import open_core
flow = open_core(sys.argv[1]).open_flow({entrypoint!r}, {args_hash!r}, lease_ms=600_000)
print("held", flush=True)
sys.stdin.read()  # holds the flow until the test closes stdin
"""


# Whatever the function's on_busy, recovery neither waits for nor quietly skips a flow
# that another live process holds.
@pytest.mark.parametrize("on_busy", ["fail", "skip", "wait"])
def test_a_flow_another_process_took_after_the_listing_is_skipped(journal, monkeypatch,
                                                                   caplog, on_busy):
    vorn.configure(journal=journal)
    ran = []

    @vorn.durable("py:tests.job", lease_ms=LEASE_MS, on_busy=on_busy)
    def job(n):
        ran.append(n)

    leave_pending("py:tests.job", vorn.args_hash(job, 1), {"n": 1})
    leave_pending("py:tests.job", vorn.args_hash(job, 2), {"n": 2})
    wait_pending(2)
    first, second = (f"py:tests.job#{vorn.args_hash(job, n)}#" for n in (1, 2))
    holder = subprocess.Popen(
        [sys.executable, "-c", HOLD.format(here=os.path.join(HERE, "..", "python"),
                                           entrypoint="py:tests.job",
                                           args_hash=vorn.args_hash(job, 1)), journal],
        env=child_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    listing = _recovery.pending

    def listed_then_taken(*args):
        flows = listing(*args)
        assert holder.stdout.readline() == "held\n"  # another process takes flow 1
        job(2)  # and flow 2 completes meanwhile
        return flows

    monkeypatch.setattr(_recovery, "pending", listed_then_taken)
    try:
        recovered = vorn.recover()
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
    assert {(r.flow_id, r.outcome, r.reason) for r in recovered} == {
        (first, "skipped", "taken by another process"),
        (second, "skipped", "completed by another process")}
    assert ran == [2]  # run once, by the call that completed it
    assert not [r for r in caplog.records if "on_busy" in r.getMessage()]


async def test_recover_async_runs_in_the_callers_loop(tmp_path):
    vorn.configure(journal=str(tmp_path / "journal.db"))
    loops = []

    @vorn.durable("py:tests.sync_job")
    def sync_job(n):
        loops.append(("sync", n))
        return n

    @vorn.durable("py:tests.async_job")
    async def async_job(n):
        loops.append(("async", asyncio.get_running_loop()))
        await asyncio.sleep(0)
        return n

    for n in range(3):
        leave_pending("py:tests.sync_job", vorn.args_hash(sync_job, n), {"n": n})
        leave_pending("py:tests.async_job", vorn.args_hash(async_job, n), {"n": n})
    wait_pending(6)

    with pytest.raises(RuntimeError, match="await vorn.recover_async"):
        vorn.recover()
    recovered = await vorn.recover_async(concurrency=2)
    assert sorted((r.entrypoint, r.outcome) for r in recovered) == \
        [("py:tests.async_job", "completed")] * 3 + [("py:tests.sync_job", "completed")] * 3
    assert [loop for kind, loop in loops if kind == "async"] == [asyncio.get_running_loop()] * 3
    assert sorted(n for kind, n in loops if kind == "sync") == [0, 1, 2]


@pytest.mark.parametrize("concurrency", [0, -1, True, 1.5])
def test_concurrency_is_a_positive_int(concurrency):
    with pytest.raises(ValueError, match="concurrency must be an int of at least 1"):
        vorn.recover(concurrency=concurrency)


async def test_cancelling_recover_async_leaves_the_flow_in_flight_running(tmp_path):
    core = vorn.configure(journal=str(tmp_path / "journal.db"))
    started = asyncio.Event()

    @vorn.step("py:tests.wait")
    async def wait_for_ever():
        started.set()
        await asyncio.Event().wait()

    @vorn.durable("py:tests.stuck", lease_ms=LEASE_MS)
    async def stuck(n):
        await wait_for_ever()

    leave_pending("py:tests.stuck", vorn.args_hash(stuck, 1), {"n": 1})
    [flow] = wait_pending(1)
    recovering = asyncio.ensure_future(vorn.recover_async())
    await started.wait()
    recovering.cancel()
    with pytest.raises(asyncio.CancelledError):
        await recovering
    assert vorn.flow(flow.flow_id).status in ("running", "pending")  # neither failed nor done
    [step] = [s for s in core.steps_for_flow(flow.flow_id) if s["step_key"] != "flow:attempt"]
    assert step["status"] == "running"  # to run again wherever the flow is resumed
