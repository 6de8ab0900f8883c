"""The asynchronous path under faults: an exception that is not an `Exception` ends the
call and propagates from the awaitable as on the synchronous path (a flow step stays
"running", to run again on resume); the first calls from many threads at once all start;
running out of file descriptors or threads is a VornCoreError naming the resource; a loop
dropped without being closed gives its steps up once collected, and a step given up with
its closed loop keeps its flow from completing; journals that stall delay only their own
flows."""

import asyncio
import json
import os
import sys
import textwrap

import pytest

from conftest import CHILD_STEP_HELPERS, run_child, shop_step

EP = "py:shop.checkout:main"

PRELUDE = """
import asyncio, json, os, resource, sys, threading
import vorn_core
from vorn_core import VornCore, VornCoreError
from journal_backends import open_core

EP = %r
""" % EP + CHILD_STEP_HELPERS


def run(body, *args, timeout=60):
    return run_child(PRELUDE + textwrap.dedent(body), *args, timeout=timeout)


step = shop_step


def ok(payload):
    return {"status": "ok", "payload": payload}


class Halt(BaseException):
    """A BaseException of the program's own."""


def raising_effect(exc):
    def effect(attempt):
        raise exc
    return effect


def raising_coroutine(exc):
    async def effect(attempt):
        await asyncio.sleep(0)
        raise exc
    return effect


@pytest.mark.parametrize("make_effect, exc", [
    (raising_effect, KeyboardInterrupt),
    (raising_effect, SystemExit),
    (raising_effect, GeneratorExit),
    (raising_effect, Halt),
    (raising_coroutine, GeneratorExit),
    (raising_coroutine, Halt),
], ids=lambda v: getattr(v, "__name__", None))
def test_a_base_exception_in_an_async_effect_ends_the_call_and_leaves_the_step_running(
        backend, make_effect, exc):
    core = backend.handle(paused=False)
    flow_id = core.enter_flow(EP, "h")["flow_id"]

    async def main():
        with pytest.raises(exc):
            await asyncio.wait_for(
                core.execute_async(step("charge"), make_effect(exc), idempotency_key="k1"), 10)
        # The flow's slot was released: the next step runs.
        async def fine(attempt):
            return ok("shipped")
        out = await asyncio.wait_for(core.execute_async(step("ship"), fine), 10)
        assert out["result"] == "ok"

    asyncio.run(main())
    steps = core.steps_for_flow(flow_id)
    assert [(s["step_key"], s["status"]) for s in steps] == [
        ("flow:attempt", "ok"), ("shop#charge", "running"), ("shop#ship", "ok")]
    core.exit_flow("failed")
    # A resume runs the interrupted step again under its recorded key.
    resumed = backend.handle(paused=False)
    resumed.enter_flow(EP, "h")
    assert resumed.recorded_idempotency_key("shop#charge") == "k1"


def test_a_base_exception_outside_a_flow_propagates_too(core):
    async def main():
        with pytest.raises(Halt):
            await asyncio.wait_for(core.execute_async(step("x"), raising_coroutine(Halt)), 10)
        # An Exception stays a failed attempt.
        out = await asyncio.wait_for(
            core.execute_async(step("x"), raising_coroutine(ValueError("no"))), 10)
        assert out["error"]["message"].endswith(
            "awaiting async effect result failed: ValueError: no")

    asyncio.run(main())


def test_ctrl_c_inside_an_async_effect_leaves_the_step_running(backend):
    code, out, err = run("""
        core = open_core(sys.argv[1])
        flow_id = core.enter_flow(EP, "h")["flow_id"]

        async def interrupted(attempt):
            await asyncio.sleep(0)
            raise KeyboardInterrupt

        async def main():
            await core.execute_async(step("charge"), interrupted, idempotency_key="k1")

        try:
            asyncio.run(main())
            print("not interrupted")
        except KeyboardInterrupt:
            print(flow_id)
    """, backend.location)
    assert code == 0, err
    flow_id = out.strip()
    core = backend.handle(paused=False)
    assert [(s["step_key"], s["status"]) for s in core.steps_for_flow(flow_id)] == [
        ("flow:attempt", "ok"), ("shop#charge", "running")]


def test_first_calls_from_many_threads_at_once_all_start():
    code, out, err = run("""
        core = VornCore()
        n = 16
        barrier = threading.Barrier(n)
        results, failures = [], []

        async def effect(attempt):
            return ok("fine")

        async def call():
            barrier.wait()
            return await core.execute_async(step("x"), effect)

        def thread():
            try:
                results.append(asyncio.run(call())["result"])
            except BaseException as e:
                failures.append(repr(e))

        threads = [threading.Thread(target=thread) for _ in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(json.dumps({"results": results, "failures": failures}))
    """)
    assert code == 0, err
    r = json.loads(out)
    assert r["failures"] == []
    assert r["results"] == ["ok"] * 16


def exhaust_descriptors(free):
    return f"""
        def exhaust():
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
            held = []
            try:
                while True:
                    held.append(os.open("/dev/null", os.O_RDONLY))
            except OSError:
                pass
            for _ in range({free}):
                os.close(held.pop())
            return lambda: [os.close(fd) for fd in held]
    """


# Each case takes a resource away just before the first call (which starts the runtime)
# and gives it back afterwards. Descriptors: none to three left, fewer than the runtime
# takes (an epoll instance and a wake-up descriptor for each of its two event loops, and
# one to wake the asyncio loop), so it runs out of them at each step in turn. Threads:
# room for about one more thread stack, so the runtime's threads start part-way.
EXHAUST = {
    **{f"{n} descriptors free": ("file descriptors", exhaust_descriptors(n)) for n in range(4)},
    "threads": ("threads or processes", """
        def exhaust():
            with open("/proc/self/status") as f:
                size = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
            limits = resource.getrlimit(resource.RLIMIT_AS)
            resource.setrlimit(resource.RLIMIT_AS, (size + 12 * 2**20, limits[1]))
            return lambda: resource.setrlimit(resource.RLIMIT_AS, limits)
    """),
}


# The sanitizers' runtimes need descriptors and address space of their own
# (UndefinedBehaviorSanitizer tests whether memory is readable through a pipe), so without
# them they report faults that are not there.
@pytest.mark.skipif(os.environ.get("VORN_SANITIZED") == "1",
                    reason="the sanitizers' runtimes need these resources themselves")
@pytest.mark.parametrize("case", list(EXHAUST))
def test_running_out_of_a_resource_is_a_core_error_naming_it(case):
    resource_name, exhaust = EXHAUST[case]
    code, out, err = run(exhaust + """
        core = VornCore()

        async def effect(attempt):
            return ok("fine")

        def threads_and_descriptors():
            return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))

        async def main():
            before = threads_and_descriptors()
            give_back = exhaust()
            try:
                await core.execute_async(step("x"), effect)
                refused = None
            except VornCoreError as e:
                refused = [e.code, e.message]
            give_back()
            # Nothing of the runtime was left behind: no thread, no descriptor.
            left = threads_and_descriptors() == before
            # Once the resource is back, calls start, and so does the runtime.
            out = await core.execute_async(step("x"), effect)
            return refused, left, out["result"], threads_and_descriptors()[0] > before[0]

        print(json.dumps(asyncio.run(main())))
    """)
    assert code == 0, err
    refused, left, result, started = json.loads(out)
    assert refused[0] == "VORN-E040"
    assert refused[1].startswith(f"out of {resource_name} ("), refused
    assert left
    assert result == "ok" and started


def test_on_the_loop_thread_a_step_in_flight_refuses_only_closing_the_flow(backend):
    # The step's effect needs the loop: closing the flow would wait for it there. The other
    # members take their turn beside it, waiting for nobody.
    code, out, err = run("""
        core = open_core(sys.argv[1])
        core.enter_flow(EP, "h")
        members = {
            "recorded_idempotency_key": lambda: core.recorded_idempotency_key("shop#x"),
            "journal_time": lambda: core.journal_time("py:time.time#-", 1),
            "journal_random": lambda: core.journal_random("py:random#1", b"x").hex(),
            "execute": lambda: core.execute(step("x"), lambda a: ok("x"))["payload"],
            "exit_flow": lambda: core.exit_flow("completed"),
        }

        async def main():
            started, release = asyncio.Event(), asyncio.Event()

            async def slow(attempt):
                started.set()
                await release.wait()
                return ok("slow")

            pending = asyncio.ensure_future(core.execute_async(step("slow"), slow))
            await started.wait()
            answers = {}
            for name, member in members.items():
                try:
                    answers[name] = member()
                except VornCoreError as e:
                    answers[name] = [e.code, e.message]
            release.set()
            out = await pending
            core.exit_flow("completed")  # with nothing in flight
            return answers, out["result"]

        print(json.dumps(asyncio.run(main())))
    """, backend.location)
    assert code == 0, err
    answers, result = json.loads(out)
    assert result == "ok"
    code_, message = answers.pop("exit_flow")
    assert code_ == "VORN-E040"
    assert message.startswith(
        "exit_flow called on an event loop's thread while an asynchronous step of this flow "
        "is in flight: waiting for it here would freeze the loop that step needs. Use the "
        "asynchronous form: "), message
    assert answers == {"recorded_idempotency_key": None, "journal_time": 1,
                       "journal_random": "78", "execute": "x"}


def test_an_effect_reads_its_own_steps_recorded_key(backend):
    core = backend.handle(paused=False)
    core.enter_flow(EP, "h")
    seen = []

    def sync_effect(attempt):
        seen.append(("sync", core.current_idempotency_key()))
        return ok("s")

    async def async_effect(attempt):
        seen.append(("async", core.current_idempotency_key()))
        seen.append(("to_thread", await asyncio.to_thread(core.current_idempotency_key)))
        return ok("a")

    async def crashing(attempt):
        raise Halt

    async def main():
        # Awaited together: each effect sees its own step's key, not the next step's.
        await asyncio.gather(
            core.execute_async(step("a"), async_effect, idempotency_key="ka"),
            core.execute_async(step("b"), async_effect, idempotency_key="kb"))
        with pytest.raises(Halt):
            await core.execute_async(step("c"), crashing, idempotency_key="kc")

    core.execute(step("s"), sync_effect, idempotency_key="ks")
    core.execute(step("none"), sync_effect)
    asyncio.run(main())
    # The two gathered effects run at the same time, so their reads interleave.
    assert seen[:2] == [("sync", "ks"), ("sync", None)]
    assert sorted(seen[2:]) == [("async", "ka"), ("async", "kb"), ("to_thread", "ka"),
                                ("to_thread", "kb")]
    assert core.current_idempotency_key() is None
    core.exit_flow("failed")

    # Resumed without a key, the crashed step runs under the key its first run recorded,
    # and keeps it.
    resumed = backend.handle(paused=False)
    flow_id = resumed.enter_flow(EP, "h")["flow_id"]
    seen.clear()
    for name in ("s", "none"):
        resumed.execute(step(name), sync_effect)

    async def resume():
        for name in ("a", "b", "c"):
            await resumed.execute_async(step(name), async_effect)

    asyncio.run(resume())
    assert seen == [("async", "kc"), ("to_thread", "kc")]
    (charge,) = [s for s in resumed.steps_for_flow(flow_id) if s["step_key"] == "shop#c"]
    assert charge["status"] == "ok"


def test_a_synchronous_steps_effect_is_recognised_on_threads_that_carry_its_context(backend):
    # In a child: without the context, the nested call below would wait for the step's own
    # slot forever.
    status, out, err = run("""
        import contextvars
        from concurrent.futures import ThreadPoolExecutor
        core = open_core(sys.argv[1])
        core.enter_flow(EP, "h")

        def nested(attempt):
            return ok("inner")

        def effect(attempt):
            carried = contextvars.copy_context()
            with ThreadPoolExecutor(1) as pool:
                inner = pool.submit(carried.run, core.execute, step("inner"), nested).result()
                key = pool.submit(carried.run, core.current_idempotency_key).result()
                bare = pool.submit(core.current_idempotency_key).result()
            return ok([inner["result"], inner["payload"], key, bare])

        out = core.execute(step("outer"), effect, idempotency_key="k1")
        core.exit_flow("completed")
        print(json.dumps(out["payload"]))
    """, backend.location, timeout=30)
    assert status == 0, err
    assert json.loads(out) == ["ok", "inner", "k1", None]


def test_ctrl_c_ends_a_wait_for_a_step_in_flight_on_a_stopped_loop(backend):
    code, out, err = run("""
        import signal
        core = open_core(sys.argv[1])
        core.enter_flow(EP, "h")
        loop = asyncio.new_event_loop()
        started = asyncio.Event()

        async def forever(attempt):
            started.set()
            await asyncio.Event().wait()

        async def begin():
            pending = asyncio.ensure_future(core.execute_async(step("stuck"), forever))
            await started.wait()
            return pending

        pending = loop.run_until_complete(begin())
        # The program stops using the loop without closing it; the step stays in flight.
        # Closing the flow waits for it; a clock read, the next step, does not.
        for member in (lambda: core.exit_flow("completed"),
                       lambda: core.journal_time("py:time.time#-", 1)):
            threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
            try:
                member()
                print("returned")
            except KeyboardInterrupt:
                print("interrupted")
    """, backend.location, timeout=30)
    assert code == 0, err
    assert out.split() == ["interrupted", "returned"]


@pytest.mark.parametrize("loop_kind", ["asyncio", "uvloop"])
@pytest.mark.parametrize("pending", ["effect", "delivery", "read"])
def test_a_loop_dropped_without_closing_gives_its_step_up(backend, pending, loop_kind):
    # effect: the step's effect never finishes. delivery: the loop stops as the effect
    # returns, so the step's delivery is left queued for the loop. read: the same for an
    # awaited clock read. The process lives on past the runtime's sweep of loops (every
    # second), which must not touch a freed loop. uvloop never frees a loop that has run
    # until it is closed: there the step is given up once the loop is closed.
    if loop_kind == "uvloop":
        pytest.importorskip("uvloop")
    code, out, err = run("""
        import gc, time, weakref
        core = open_core(sys.argv[1])
        flow = core.open_flow(EP, "d")
        pending, loop_kind = sys.argv[2:4]

        def new_loop():
            if loop_kind == "uvloop":
                import uvloop
                return uvloop.new_event_loop()
            return asyncio.new_event_loop()

        def start_and_drop():
            loop = new_loop()
            started = asyncio.Event()

            async def effect(attempt):
                started.set()
                if pending == "effect":
                    await asyncio.Event().wait()
                return {"status": "ok", "payload": 1}

            async def begin():
                if pending == "read":
                    return flow.journal_time_async("py:time.time#-", 5)
                call = asyncio.ensure_future(flow.execute_async(step("dropped"), effect))
                await started.wait()
                return call

            loop.run_until_complete(begin())
            return weakref.ref(loop)

        gone = start_and_drop()
        # A delivery still in the runtime's hands keeps the loop alive until it is queued.
        deadline = time.monotonic() + (20 if loop_kind == "asyncio" else 1)
        while gone() is not None and time.monotonic() < deadline:
            gc.collect()
            time.sleep(0.02)
        print(gone() is None)
        if gone() is not None:
            gone().close()
        time.sleep(2.5)  # two sweeps
        # The slot is free again: the flow's synchronous members go on.
        print(flow.journal_time("py:time.time#-", 1))
        print([s["status"] for s in core.steps_for_flow(flow.flow_id)
               if s["step_key"] != "flow:attempt"])
    """, backend.location, pending, loop_kind, timeout=60)
    assert code == 0, err
    # A step whose effect returned, or a read, was recorded before its delivery was given up.
    first = "running" if pending == "effect" else "ok"
    assert out.split("\n")[:3] == [str(loop_kind == "asyncio"), "1", f"['{first}', 'ok']"]


def test_a_step_given_up_with_its_closed_loop_keeps_the_flow_from_completing(backend):
    # The loop carrying a step is closed; the program completes the flow on another loop.
    code, out, err = run("""
        core = open_core(sys.argv[1])
        flow = core.open_flow(EP, "closed")
        flow_id = flow.flow_id
        loop = asyncio.new_event_loop()
        started = asyncio.Event()

        async def forever(attempt):
            started.set()
            await asyncio.Event().wait()

        async def begin():
            pending = asyncio.ensure_future(flow.execute_async(step("stuck"), forever))
            await started.wait()
            return pending

        pending = loop.run_until_complete(begin())
        loop.close()

        async def complete():
            try:
                await flow.__aexit__(None, None, None)
                return None
            except VornCoreError as e:
                return [e.code, e.message]

        refused = asyncio.run(complete())
        steps = [[s["step_key"], s["status"]] for s in core.steps_for_flow(flow_id)]
        status = [f["status"] for f in core.flows_by_entrypoint(EP)]
        print(json.dumps([flow_id, refused, steps, status]))
        os._exit(0)  # the task left on the closed loop is not torn down
    """, backend.location, timeout=60)
    assert code == 0, err
    flow_id, refused, steps, status = json.loads(out)
    assert refused == [
        "VORN-E040",
        f"flow {flow_id} not completed: step 1 (shop#stuck) was given up before its result was "
        "journaled (its call was cancelled, or its event loop closed); the flow is left running, "
        "and resuming it runs those steps again with their recorded idempotency keys "
        "(VORN-E040)"]
    assert steps == [["flow:attempt", "ok"], ["shop#stuck", "running"]]
    assert status == ["running"]


@pytest.mark.parametrize("locked_journals", [1, 2, 3])
def test_flows_stalled_on_locked_journals_leave_other_calls_alone(tmp_path, locked_journals):
    # Six asynchronous flows on each of some SQLite journals wait for the journal, which
    # another connection holds locked: more than the shared workers, and, from two locked
    # journals on, more than the journal work's threads. A handle without a journal still
    # runs calls that sleep between attempts, and a flow on another journal its steps,
    # meanwhile.
    code, out, err = run("""
        import sqlite3
        names = [f"j{n}.db" for n in range(int(sys.argv[1]))]
        flows = [VornCore(journal_path=name).open_flow(EP, f"{name}-h{i}")
                 for name in names for i in range(6)]
        elsewhere = VornCore(journal_path="k.db").open_flow(EP, "h")
        locks = [sqlite3.connect(name, isolation_level=None, check_same_thread=False)
                 for name in names]
        for lock in locks:
            lock.execute("BEGIN EXCLUSIVE")
        free = VornCore()
        free.configure({"target": {"shop": {"retry": {"attempts": 3, "schedule": "fixed(1ms)"},
                                            "timeout": "5s"}}})

        async def effect(attempt):
            return ok(attempt)

        async def flaky(attempt):
            return ok(attempt) if attempt == 3 else {"status": "error", "class": "conn",
                                                     "message": "down"}

        async def main():
            stalled = [asyncio.ensure_future(f.execute_async(step("s"), effect)) for f in flows]
            await asyncio.sleep(0.2)  # every flow is inside its journal write by now
            out = await free.execute_async(step("x"), flaky)
            other = [(await elsewhere.execute_async(step(f"y{i}"), effect))["result"]
                     for i in range(3)]
            still_stalled = not any(s.done() for s in stalled)
            for lock in locks:
                lock.execute("ROLLBACK")
            await asyncio.gather(*stalled, return_exceptions=True)
            return [out["payload"], other, still_stalled]

        print(json.dumps(asyncio.run(main())))
    """, str(locked_journals), timeout=60)
    assert code == 0, err
    assert json.loads(out) == [3, ["ok", "ok", "ok"], True]
