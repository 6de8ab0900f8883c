"""Many flows open at once on one handle (`open_flow`): fifty flows from eight threads and
from one event loop, each journaling exactly its own steps in its own call order; one engine
shared by all of them; the context-manager statuses; and a flow open once per process. Each
test runs on an SQLite and on a PostgreSQL journal."""

import asyncio
import threading

import pytest

from conftest import Script, err, ok, request
from vorn_core import VornCoreError

EP = "py:orders.fulfil:main"
FLOWS = 50
STEPS = 4


def step(flow, n):
    return request(target="shop", op=f"POST /{flow}/{n}", args_hash=f"{flow}-{n}")


def effect_steps(core, flow_id):
    return [s["step_key"] for s in core.steps_for_flow(flow_id) if s["kind"] == "effect"]


def own_steps(flow):
    return [f"shop#{flow}-{n}" for n in range(STEPS)]


def test_fifty_flows_from_eight_threads_each_journal_their_own_steps(backend):
    core = backend.handle(paused=False)
    flows = [core.open_flow(EP, f"t{i}") for i in range(FLOWS)]
    barrier = threading.Barrier(8)
    failures = []

    def worker(w):
        barrier.wait()
        # Each thread takes every flow in turn, so the steps of every flow come from several
        # threads, one after another, interleaved with the other flows' steps.
        for n in range(STEPS):
            for i in range(w, FLOWS, 8):
                out = flows[i].execute(step(f"t{i}", n), Script(ok([i, n])))
                if out["result"] != "ok" or out["replayed"] or out["payload"] != [i, n]:
                    failures.append(out)

    threads = [threading.Thread(target=worker, args=(w,)) for w in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
        assert not t.is_alive()
    assert failures == []
    for i, flow in enumerate(flows):
        assert effect_steps(core, flow.flow_id) == own_steps(f"t{i}")
        flow.exit("completed")
    assert {f["status"] for f in core.flows_by_entrypoint(EP)} == {"completed"}
    assert core.report()["targets"]["shop"]["calls"] == FLOWS * STEPS


async def test_fifty_flows_on_one_event_loop_keep_each_call_order(backend):
    core = backend.handle(paused=False)

    async def run_flow(i):
        async with core.open_flow(EP, f"a{i}") as flow:
            async def answer(attempt, n):
                # Later calls of a flow finish first: the journal keeps the call order.
                await asyncio.sleep(0.001 * (STEPS - n))
                return ok([i, n])

            calls = [flow.execute_async(step(f"a{i}", n), lambda attempt, n=n: answer(attempt, n))
                     for n in range(STEPS)]
            outs = await asyncio.gather(*calls)
            return flow.flow_id, outs

    results = await asyncio.gather(*(run_flow(i) for i in range(FLOWS)))
    for i, (flow_id, outs) in enumerate(results):
        assert [o["payload"] for o in outs] == [[i, n] for n in range(STEPS)]
        assert all(o["replayed"] is False for o in outs)
        assert effect_steps(core, flow_id) == own_steps(f"a{i}")
    assert {f["status"] for f in core.flows_by_entrypoint(EP)} == {"completed"}


def test_flows_share_the_handles_engine(backend):
    core = backend.handle()
    core.configure({"target": {"shop": {"breaker": {"failures": 2, "cooldown": "30s"}}}})
    first, second = core.open_flow(EP, "b1"), core.open_flow(EP, "b2")
    for n in range(2):
        assert first.execute(step("b1", n), Script(err("conn")))["result"] == "error"
    never = Script(ok(1))
    rejected = second.execute(step("b2", 0), never)
    assert rejected["error"]["code"] == "VORN-E012"
    assert rejected["replayed"] is False and never.calls == []
    # The handle's own calls and the flows' calls are counted together.
    assert core.execute(request(target="shop"), never)["error"]["code"] == "VORN-E012"
    assert core.report()["targets"]["shop"]["calls"] == 4


class Interrupt(BaseException):
    pass


@pytest.mark.parametrize("raised, status", [
    (None, "completed"),
    (ValueError("boom"), "failed"),
    (KeyboardInterrupt(), "running"),
    (Interrupt(), "running"),
])
def test_leaving_the_block_sets_the_flow_status(backend, raised, status):
    core = backend.handle()
    try:
        with core.open_flow(EP, "ctx") as flow:
            flow.execute(step("ctx", 0), Script(ok(0)))
            if raised is not None:
                raise raised
    except BaseException as caught:  # noqa: B036 - the test raised it
        assert caught is raised
    [row] = core.flows_by_entrypoint(EP)
    assert row["status"] == status
    # Closed in this process either way; a flow left running is free to resume at once here.
    with pytest.raises(VornCoreError, match="is closed"):
        flow.execute(step("ctx", 1), Script(ok(1)))
    if status == "running":
        again = core.open_flow(EP, "ctx")
        assert again.info == {"flow_id": flow_id_of("ctx"), "replay": False, "status": "running"}
        again.exit("completed")


@pytest.mark.parametrize("raised, status", [
    (None, "completed"),
    (ValueError("boom"), "failed"),
    (asyncio.CancelledError(), "running"),
])
async def test_leaving_the_async_block_sets_the_flow_status(backend, raised, status):
    core = backend.handle(paused=False)

    async def slow(attempt):
        await asyncio.sleep(0.01)
        return ok(attempt)

    with pytest.raises(type(raised)) if raised is not None else _no_error():
        async with core.open_flow(EP, "actx") as flow:
            # Still in flight when the block ends: closing waits for it without blocking
            # the loop it needs.
            pending = asyncio.ensure_future(flow.execute_async(step("actx", 0), slow))
            await asyncio.sleep(0)
            if raised is not None:
                raise raised
    assert (await pending)["result"] == "ok"
    [row] = core.flows_by_entrypoint(EP)
    assert row["status"] == status
    assert effect_steps(core, flow_id_of("actx")) == ["shop#actx-0"]


class _no_error:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def flow_id_of(args_hash):
    return f"{EP}#{args_hash}#"


def test_a_flow_is_open_once_in_this_process(backend):
    core = backend.handle()
    other = backend.handle()
    already = f"flow {flow_id_of('once')} is already open in this process (VORN-E030)"
    flow = core.open_flow(EP, "once")
    for attempt in (lambda: core.open_flow(EP, "once"), lambda: other.open_flow(EP, "once"),
                    lambda: core.enter_flow(EP, "once"), lambda: other.enter_flow(EP, "once")):
        with pytest.raises(VornCoreError) as info:
            attempt()
        assert (info.value.code, info.value.message) == ("VORN-E030", already)
    flow.exit("failed")

    # The active flow of any handle keeps open_flow out; enter_flow keeps replacing.
    core.enter_flow(EP, "once")
    assert core.enter_flow(EP, "once")["flow_id"] == flow_id_of("once")
    with pytest.raises(VornCoreError) as info:
        other.open_flow(EP, "once")
    assert info.value.message == already
    core.exit_flow("completed")
    replay = other.open_flow(EP, "once")
    assert replay.info == {"flow_id": flow_id_of("once"), "replay": True, "status": "completed"}
    replay.exit("completed")


def entries(core, flow_id):
    """How many times the flow has been entered: its seq-0 marker's count."""
    return core.steps_for_flow(flow_id)[0]["attempt"]


async def test_waiting_openers_take_the_flow_in_turn(backend):
    core = backend.handle()
    held = core.open_flow(EP, "turn")
    # Each asks now, in this order; the second gives up before its turn comes.
    first, gone, last = (core.open_flow_async(EP, "turn") for _ in range(3))
    gone.cancel()
    assert not first.done()
    await held.__aexit__(RuntimeError, RuntimeError("boom"), None)  # closes it failed
    flow = await asyncio.wait_for(first, 30)
    assert flow.flow_id == flow_id_of("turn") and not last.done()
    await flow.__aexit__(RuntimeError, RuntimeError("boom"), None)
    flow = await asyncio.wait_for(last, 30)
    # The opener that gave up never entered it: three entries, all within the cap.
    assert entries(core, flow.flow_id) == 3
    await flow.__aexit__(None, None, None)
    assert core.flow_summary(flow_id_of("turn"))["status"] == "completed"


def test_a_thread_waits_for_the_flow_and_ctrl_c_ends_its_wait(backend):
    import _thread

    core = backend.handle()
    held = core.open_flow(EP, "thread-turn")
    asked = threading.Event()
    got = []

    def opener():
        asked.set()
        flow = core.open_flow(EP, "thread-turn", wait=True)
        got.append(flow.info["status"])
        flow.exit("completed")

    t = threading.Thread(target=opener)
    t.start()
    asked.wait(30)
    t.join(0.1)  # most likely waiting in the queue by now
    # A second waiter, on the main thread, interrupted: it leaves the queue.
    threading.Timer(0.05, _thread.interrupt_main).start()
    with pytest.raises(KeyboardInterrupt):
        core.open_flow(EP, "thread-turn", wait=True)
    held.exit("failed")
    t.join(30)
    assert got == ["failed"]  # reopened by the thread, then completed
    assert core.flow_summary(flow_id_of("thread-turn"))["status"] == "completed"
    # Nobody holds or waits for it any more.
    core.open_flow(EP, "thread-turn").exit("completed")


async def test_an_active_flow_refuses_a_waiting_opener_at_once(backend):
    core = backend.handle()
    core.enter_flow(EP, "active")
    already = f"flow {flow_id_of('active')} is already open in this process (VORN-E030)"
    for attempt in (lambda: core.open_flow(EP, "active", wait=True),
                    lambda: core.open_flow_async(EP, "active")):
        with pytest.raises(VornCoreError) as info:
            await asyncio.wait_for(asyncio.ensure_future(_as_awaitable(attempt)), 30)
        assert info.value.message == already
    core.exit_flow("completed")


async def _as_awaitable(call):
    out = call()
    return await out if asyncio.isfuture(out) else out


TIME_KEY = "py:time.time#-"
RANDOM_KEY = "py:os.urandom#2"


async def test_awaited_reads_are_steps_in_call_order_and_replay(backend):
    core = backend.handle(paused=False)
    flow = core.open_flow(EP, "reads")
    release = asyncio.Event()
    inside = []

    async def slow(attempt):
        await release.wait()
        # Inside an effect the reads are live and not journaled.
        inside.append(await flow.journal_time_async(TIME_KEY, 7))
        inside.append(await flow.journal_random_async(RANDOM_KEY, b"in"))
        return ok("a")

    first = flow.execute_async(step("reads", 0), slow)
    clock = flow.journal_time_async(TIME_KEY, 1000)
    draw = flow.journal_random_async(RANDOM_KEY, bytearray(b"ab"))
    draw.cancel()  # made when called: recorded all the same, in its place
    last = flow.execute_async(step("reads", 1), answer("b"))
    release.set()
    await asyncio.wait_for(asyncio.gather(first, clock, last), 30)
    assert (clock.result(), inside) == (1000, [7, b"in"])
    assert [s["step_key"] for s in core.steps_for_flow(flow.flow_id)] == [
        "flow:attempt", "shop#reads-0", TIME_KEY, RANDOM_KEY, "shop#reads-1"]
    with pytest.raises(RuntimeError):  # no running loop on that thread
        await asyncio.to_thread(flow.journal_time_async, TIME_KEY, 1)
    await flow.__aexit__(None, None, None)

    replay = core.open_flow(EP, "reads")
    assert replay.info["replay"] is True
    assert (await replay.execute_async(step("reads", 0), slow))["replayed"] is True
    assert await replay.journal_time_async(TIME_KEY, 2000) == 1000
    assert await replay.journal_random_async(RANDOM_KEY, b"zzzz") == b"ab"
    assert (await replay.execute_async(step("reads", 1), slow))["payload"] == "b"
    with pytest.raises(VornCoreError) as info:
        await replay.journal_time_async(TIME_KEY, 3000)
    assert info.value.code == "VORN-E031"
    await replay.__aexit__(None, None, None)


def answer(payload):
    async def effect(attempt):
        return ok(payload)
    return effect


class JournalLock:
    """Another connection holding the journal's steps locked (SQLite's whole file,
    PostgreSQL's steps table) until release()."""

    def __init__(self, backend):
        if backend.name == "sqlite":
            import sqlite3

            self.conn = sqlite3.connect(backend.location)
            self.conn.execute("BEGIN EXCLUSIVE")
        else:
            import psycopg2

            self.conn = psycopg2.connect(backend.location)
            self.conn.cursor().execute("LOCK TABLE steps IN ACCESS EXCLUSIVE MODE")

    def release(self):
        self.conn.rollback()
        self.conn.close()


async def test_awaited_reads_leave_the_loop_free_while_the_journal_is_locked(backend):
    core = backend.handle(paused=False)
    flow = core.open_flow(EP, "locked")
    lock = JournalLock(backend)
    reads = asyncio.gather(flow.journal_time_async(TIME_KEY, 1000),
                           flow.journal_random_async(RANDOM_KEY, b"ab"))
    await asyncio.sleep(0.2)  # the reads wait for the journal by now
    assert not reads.done()
    # Released from the loop's thread: a read that blocked it would wait for this forever.
    lock.release()
    assert await asyncio.wait_for(reads, 30) == [1000, b"ab"]
    await flow.__aexit__(None, None, None)
