"""execute_async: the full path on the shared runtime, the pass-through of nested calls,
flow admission in call order, cancellation, and calls made back into the handle from
inside an asynchronous effect."""

import asyncio
import gc
import os
import subprocess
import sys
import textwrap
import threading
import weakref

import pytest

from conftest import err, ok, request
from vorn_core import VornCore, VornCoreError

EP = "py:agents.plan:main"
TIME_KEY = "py:time.time#-"
# A healthy call takes microseconds; a deadlock never ends.
WATCHDOG_S = 10


async def bounded(awaitable):
    return await asyncio.wait_for(awaitable, WATCHDOG_S)


def step(name):
    return request(target="agent", op=f"CALL {name}", args_hash=name)


class AsyncScript:
    """An async effect that answers from a list of attempt results and counts its calls."""

    def __init__(self, *results, yields=1):
        self.results = list(results)
        self.calls = []
        self.yields = yields

    async def __call__(self, attempt):
        self.calls.append(attempt)
        for _ in range(self.yields):
            await asyncio.sleep(0)
        result = self.results[min(len(self.calls), len(self.results)) - 1]
        if isinstance(result, BaseException):
            raise result
        return result


def runtime_threads():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except (FileNotFoundError, ProcessLookupError):  # the thread ended meanwhile
            pass
    return names.count("vorn-async")


@pytest.fixture
def journal():
    return os.path.join(".vorn", "journal.db")


@pytest.fixture
def flow_core(journal):
    return VornCore(journal_path=journal)


# --- the full path -----------------------------------------------------------------------


async def test_resolves_to_the_same_dict_as_execute():
    core = VornCore()
    out = await bounded(core.execute_async(request(), AsyncScript(ok({"n": 1}))))
    assert out == core.execute(request(), lambda n: ok({"n": 1})) | {"trace_id": "t-000001"}
    assert list(out) == ["v", "result", "payload", "attempts", "from_cache", "waits_ms",
                         "throttled", "throttle_wait_ms", "breaker", "trace_id"]


async def test_gathered_calls_outside_a_flow_run_concurrently():
    core = VornCore()
    started, everyone_in = [], asyncio.Event()

    async def effect(attempt):
        started.append(attempt)
        if len(started) == 10:
            everyone_in.set()
        await everyone_in.wait()  # only returns once all ten effects are running together
        return ok(len(started))

    outs = await bounded(asyncio.gather(*(core.execute_async(request(), effect)
                                          for _ in range(10))))
    assert [o["payload"] for o in outs] == [10] * 10


@pytest.mark.parametrize("effect, message", [
    (lambda n: ok(1), "awaiting async effect result failed: TypeError: "
                      "object dict can't be used in 'await' expression"),
    (42, "async effect callback raised: TypeError: 'int' object is not callable"),
    (AsyncScript(ValueError("boom")), "awaiting async effect result failed: ValueError: boom"),
    (AsyncScript(asyncio.CancelledError()),
     "awaiting async effect result failed: CancelledError"),
    (AsyncScript("no dict"), "effect result is not a valid attempt result: "),
])
async def test_failed_attempts_resolve_to_outcomes(effect, message):
    core = VornCore()
    out = await bounded(core.execute_async(request(), effect))
    assert out["result"] == "error" and out["error"]["class"] == "other"
    assert message in out["error"]["message"]


async def test_an_effect_that_raises_when_called_fails_the_attempt():
    def effect(attempt):
        raise LookupError("no coroutine today")

    out = await bounded(VornCore().execute_async(request(), effect))
    assert out["error"]["message"].endswith(
        "async effect callback raised: LookupError: no coroutine today")


async def test_bad_request_raises_at_once_before_any_awaitable():
    core = VornCore()
    effect = AsyncScript(ok())
    with pytest.raises(VornCoreError) as info:
        core.execute_async(["not", "a", "request"], effect)
    assert info.value.code == "VORN-E003"
    assert info.value.message.startswith("request envelope invalid: ")
    assert effect.calls == []


def test_without_a_running_loop_the_interpreter_error_is_raised():
    with pytest.raises(RuntimeError, match="no running event loop"):
        VornCore().execute_async(request(), AsyncScript(ok()))


async def test_retries_backoff_and_breaker_on_the_async_path():
    core = VornCore()
    core.configure({"target": {"api": {
        "retry": {"attempts": 3, "schedule": "fixed(1ms)"},
        "breaker": {"failures": 2, "cooldown": "1h"},
    }}})
    flaky = AsyncScript(err("conn"), err("conn"), ok("third"))
    out = await bounded(core.execute_async(request(), flaky))
    assert (out["result"], out["attempts"], out["waits_ms"]) == ("ok", 3, [1, 1])
    assert flaky.calls == [1, 2, 3]

    failing = AsyncScript(err("conn"))
    for _ in range(2):
        out = await bounded(core.execute_async(request(), failing))
        assert out["error"]["code"] == "VORN-E010"
    out = await bounded(core.execute_async(request(), failing))
    assert (out["error"]["code"], out["breaker"], out["attempts"]) == ("VORN-E012", "open", 0)
    report = core.report()["targets"]["api"]
    assert (report["calls"], report["successes"], report["failures"]) == (4, 1, 3)


async def test_a_paused_handle_retries_asynchronous_calls_on_the_real_clock():
    # Only synchronous calls follow a paused handle's virtual clock: the backoff waits of an
    # asynchronous call pass by themselves, with nobody moving the clock.
    core = VornCore(paused=True)
    core.configure({"target": {"api": {"retry": {"attempts": 3, "schedule": "fixed(5ms)"}}}})
    for _ in range(20):
        flaky = AsyncScript(err("conn"), err("conn"), ok("third"))
        out = await bounded(core.execute_async(request(), flaky))
        assert (out["result"], out["waits_ms"], flaky.calls) == ("ok", [5, 5], [1, 2, 3])


async def test_a_timed_out_attempt_cancels_its_task_on_the_loop():
    # Asynchronous calls run on the real clock. The first attempt never ends, so its
    # timeout always fires; the second must be scheduled and finish within the same
    # limit, which a loaded sanitizer build can take tens of milliseconds to do.
    core = VornCore()
    core.configure({"target": {"api": {"timeout": "1s",
                                       "retry": {"attempts": 2, "schedule": "fixed(0ms)"}}}})
    seen = []

    async def effect(attempt):
        if attempt == 2:
            return ok("second")
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            seen.append("cancelled")
            raise

    out = await bounded(core.execute_async(request(), effect))
    assert (out["result"], out["payload"], out["attempts"]) == ("ok", "second", 2)
    await asyncio.sleep(0)
    assert seen == ["cancelled"]


async def test_calls_from_two_event_loops_in_two_threads_at_once():
    core = VornCore()
    results = {}

    def loop_thread(name):
        async def main():
            outs = await asyncio.gather(*(core.execute_async(request(target=name),
                                                             AsyncScript(ok(i)))
                                          for i in range(50)))
            results[name] = [o["payload"] for o in outs]
        asyncio.run(main())

    threads = [threading.Thread(target=loop_thread, args=(n,)) for n in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        await asyncio.to_thread(t.join, WATCHDOG_S)
    assert results == {"a": list(range(50)), "b": list(range(50))}
    report = core.report()["targets"]
    assert report["a"]["calls"] == report["b"]["calls"] == 50


async def test_many_gathered_calls_keep_the_thread_count():
    core = VornCore()
    await bounded(core.execute_async(request(), AsyncScript(ok())))
    before = runtime_threads()
    assert before >= 2
    await bounded(asyncio.gather(*(core.execute_async(request(), AsyncScript(ok()))
                                   for _ in range(2000))))
    assert runtime_threads() == before


async def test_a_loop_without_reader_support_is_woken_from_the_runtime():
    class NoReaders(asyncio.SelectorEventLoop):
        def add_reader(self, *args):
            raise NotImplementedError

    async def call():
        return await VornCore().execute_async(request(), AsyncScript(ok("woken")))

    def run():
        loop = NoReaders()
        try:
            return loop.run_until_complete(call())
        finally:
            loop.close()

    out = await asyncio.wait_for(asyncio.to_thread(run), WATCHDOG_S)
    assert out["payload"] == "woken"


# --- nested calls and the guard ----------------------------------------------------------


@pytest.mark.parametrize("in_flow", [False, True])
async def test_nested_call_from_inside_an_effect_passes_through(flow_core, in_flow):
    core = flow_core
    core.configure({"target": {"agent": {"retry": {"attempts": 3, "schedule": "fixed(0ms)"}}}})
    if in_flow:
        flow_id = core.enter_flow(EP, "h")["flow_id"]
    inner = AsyncScript(err("conn"))

    async def outer(attempt):
        return ok(await core.execute_async(step("inner"), inner))

    out = await bounded(core.execute_async(step("outer"), outer))
    nested = out["payload"]
    assert (nested["trace_id"], nested["attempts"], nested["error"]["code"]) == (
        "t-nested", 1, "VORN-E015")
    assert "replayed" not in nested and inner.calls == [1]
    assert out["attempts"] == 1 and ("replayed" in out) == in_flow
    if in_flow:
        keys = [s["step_key"] for s in core.steps_for_flow(flow_id)]
        assert keys == ["flow:attempt", "agent#outer"]


class AwaitableOf:
    """An awaitable that is not a coroutine."""

    def __init__(self, coroutine):
        self.coroutine = coroutine

    def __await__(self):
        return self.coroutine.__await__()


# What an effect may return: its coroutine, a task it started itself, any other awaitable.
EFFECT_SHAPES = {
    "coroutine": lambda body: body,
    "task": lambda body: lambda attempt: asyncio.ensure_future(body(attempt)),
    "awaitable": lambda body: lambda attempt: AwaitableOf(body(attempt)),
}


@pytest.mark.parametrize("shape", EFFECT_SHAPES)
async def test_only_the_task_running_a_guarded_effect_sees_the_flag(shape):
    core = VornCore()
    await bounded(core.execute_async(request(), AsyncScript(ok())))
    guard = sys.modules["_vorn_async_guard"]  # made by the first execute_async
    inside, outside = asyncio.Event(), []

    async def body(attempt):
        seen = guard._vorn_in_effect()
        inside.set()
        await asyncio.sleep(0)
        # A call from in here passes through, whatever shape the effect had.
        nested = await core.execute_async(request(op="inner"), AsyncScript(ok()))
        return ok([seen, nested["trace_id"]])

    effect = EFFECT_SHAPES[shape](body)

    async def bystander():
        await inside.wait()
        outside.append(guard._vorn_in_effect())

    out, _ = await bounded(asyncio.gather(core.execute_async(request(), effect), bystander()))
    assert out["payload"] == [True, "t-nested"] and outside == [False]
    assert guard._vorn_in_effect() is False
    assert guard.__file__ == "_vorn_async_guard.py"


async def test_synchronous_members_inside_an_async_effect_in_a_flow(flow_core):
    core = flow_core
    flow_id = core.enter_flow(EP, "h")["flow_id"]
    seen = {}

    def refused(call):
        with pytest.raises(VornCoreError) as info:
            call()
        return info.value.code, info.value.message.split(" called")[0]

    async def effect(attempt):
        # Each of these would wait for the flow slot that this very step holds.
        seen["execute"] = core.execute(step("sync"), lambda n: ok("inner"))
        seen["time"] = core.journal_time(TIME_KEY, 1000)
        seen["random"] = core.journal_random("py:random#-", b"\x01")
        seen["key"] = core.recorded_idempotency_key("agent#outer")
        seen["enter"] = refused(lambda: core.enter_flow(EP, "other"))
        seen["exit"] = refused(lambda: core.exit_flow("completed"))
        return ok("outer")

    out = await bounded(core.execute_async(step("outer"), effect))
    assert (out["payload"], out["replayed"]) == ("outer", False)
    assert (seen["execute"]["trace_id"], seen["execute"]["payload"]) == ("t-nested", "inner")
    assert (seen["time"], seen["random"], seen["key"]) == (1000, b"\x01", None)
    assert seen["enter"] == ("VORN-E040", "enter_flow")
    assert seen["exit"] == ("VORN-E040", "exit_flow")
    assert [s["step_key"] for s in core.steps_for_flow(flow_id)] == ["flow:attempt", "agent#outer"]


# --- flows -------------------------------------------------------------------------------


REPLAY_CHILD = """
import asyncio, json, sys
import vorn_core
core = vorn_core.VornCore(journal_path=sys.argv[1])
core.enter_flow(%r, "h")
async def never(attempt):
    raise AssertionError("a recorded step ran again")
def step(name):
    return {"v": 1, "target": "agent", "op": "CALL " + name, "idempotent": True,
            "args_hash": name}
async def main():
    return await asyncio.gather(core.execute_async(step("slow"), never),
                                core.execute_async(step("fast"), never))
print(json.dumps([[o["payload"], o["replayed"]] for o in asyncio.run(main())]))
""" % EP


async def test_steps_awaited_together_are_journaled_in_call_order(flow_core, journal):
    core = flow_core
    flow_id = core.enter_flow(EP, "h")["flow_id"]
    finished = []
    slow, fast = AsyncScript(ok("slow"), yields=5), AsyncScript(ok("fast"), yields=0)

    async def traced(name, effect):
        out = await core.execute_async(step(name), effect)
        finished.append(name)
        return out

    outs = await bounded(asyncio.gather(traced("slow", slow), traced("fast", fast)))
    assert [(o["payload"], o["replayed"]) for o in outs] == [("slow", False), ("fast", False)]
    keys = [s["step_key"] for s in core.steps_for_flow(flow_id)]
    assert keys == ["flow:attempt", "agent#slow", "agent#fast"]
    core.exit_flow("completed")

    child = await asyncio.to_thread(subprocess.run, [sys.executable, "-c", REPLAY_CHILD, journal],
                                    capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == '[["slow", true], ["fast", true]]'


async def test_cancelling_a_step_in_flight_lets_later_calls_proceed_in_order(flow_core):
    core = flow_core
    flow_id = core.enter_flow(EP, "h")["flow_id"]
    release, first_running, cancelled_running = asyncio.Event(), asyncio.Event(), asyncio.Event()

    async def holding(attempt):
        first_running.set()
        await release.wait()
        return ok("first")

    async def forever(attempt):
        cancelled_running.set()
        await asyncio.Event().wait()

    first = asyncio.ensure_future(core.execute_async(step("first"), holding))
    await bounded(first_running.wait())
    cancelled = asyncio.ensure_future(core.execute_async(step("cancelled"), forever))
    later = [asyncio.ensure_future(core.execute_async(step(f"later{i}"), AsyncScript(ok(i))))
             for i in range(3)]
    await bounded(cancelled_running.wait())
    cancelled.cancel()
    # The later calls run while the first step is still in flight.
    assert [o["payload"] for o in await bounded(asyncio.gather(*later))] == [0, 1, 2]
    release.set()
    assert (await bounded(first))["payload"] == "first"
    assert cancelled.cancelled()
    steps = [(s["step_key"], s["status"]) for s in core.steps_for_flow(flow_id)]
    assert steps == [("flow:attempt", "ok"), ("agent#first", "ok"), ("agent#cancelled", "running"),
                     ("agent#later0", "ok"), ("agent#later1", "ok"), ("agent#later2", "ok")]


@pytest.mark.parametrize("policy", [
    None,
    {"target": {"api": {"timeout": "30s", "breaker": {"failures": 5, "cooldown": "1s"}}}},
    {"target": {"api": {"retry": {"attempts": 3, "schedule": "fixed(10ms)"}}}},
], ids=["no-policy", "timeout-breaker", "retry"])
async def test_a_cancelled_call_outside_a_flow_cancels_its_effect_and_lets_go_of_it(policy):
    core = VornCore()
    if policy:
        core.configure(policy)
    started, ended = asyncio.Event(), asyncio.Event()

    async def forever(attempt):
        started.set()
        try:
            await asyncio.Event().wait()
        finally:
            ended.set()

    gone = weakref.ref(forever)
    call = asyncio.ensure_future(core.execute_async(request(), forever))
    await bounded(started.wait())
    call.cancel()
    with pytest.raises(asyncio.CancelledError):
        await call
    await bounded(ended.wait())
    del forever
    for _ in range(WATCHDOG_S * 100):
        report = core.report()["targets"]["api"]
        gc.collect()
        if report["failures"] == 1 and gone() is None:
            break
        await asyncio.sleep(0.01)
    # The dropped call is counted as a failure, and holds nothing of its caller's.
    assert (report["calls"], report["successes"], report["failures"]) == (1, 0, 1)
    assert gone() is None
    # The handle serves the next call as usual.
    assert (await bounded(core.execute_async(request(), AsyncScript(ok(1)))))["payload"] == 1


async def test_cancelling_a_running_step_releases_the_slot(flow_core):
    core = flow_core
    flow_id = core.enter_flow(EP, "h")["flow_id"]
    running = asyncio.Event()

    async def forever(attempt):
        running.set()
        await asyncio.Event().wait()

    stuck = asyncio.ensure_future(core.execute_async(step("stuck"), forever))
    await bounded(running.wait())
    stuck.cancel()
    out = await bounded(core.execute_async(step("next"), AsyncScript(ok("next"))))
    assert out["payload"] == "next"
    steps = core.steps_for_flow(flow_id)
    # The cancelled step stays running: a crashed step for the next resume.
    assert [(s["step_key"], s["status"]) for s in steps] == [
        ("flow:attempt", "ok"), ("agent#stuck", "running"), ("agent#next", "ok")]
    # A synchronous caller after the cancellation is not held up either.
    assert core.journal_time(TIME_KEY, 5) == 5
    report = core.report()["targets"]["agent"]
    assert report["calls"] == report["successes"] + report["failures"] == 2


async def _returns_as_its_caller_is_cancelled(caller, attempt):
    # The caller's cancellation reaches the call before the effect's task reports back.
    caller.cancel()
    return ok("charged")


async def _finishes_despite_the_cancellation(caller, attempt):
    caller.cancel()
    try:
        await asyncio.sleep(10)
    except asyncio.CancelledError:
        pass  # the effect does its work all the same
    return ok("charged")


async def _heeds_the_cancellation(caller, attempt):
    caller.cancel()
    await asyncio.sleep(10)


async def _fails_with_a_retry_due(caller, attempt):
    caller.cancel()
    return err()


@pytest.mark.parametrize("effect, status, runs", [
    (_returns_as_its_caller_is_cancelled, "ok", 1),
    (_finishes_despite_the_cancellation, "ok", 1),
    (_heeds_the_cancellation, "running", 1),
    # the retry is not made once its caller went; the step runs again on resume
    (_fails_with_a_retry_due, "running", 1),
], ids=lambda v: v.__name__.strip("_") if callable(v) else None)
async def test_a_step_whose_effect_finished_is_recorded_though_its_caller_was_cancelled(
        backend, effect, status, runs):
    core = backend.handle(paused=False)
    core.configure({"target": {"agent": {"retry": {"attempts": 3, "schedule": "fixed(1ms)"}}}})
    flow = core.open_flow(EP, os.urandom(4).hex())
    calls = []

    async def run_step():
        async def attempt(n):
            calls.append(n)
            return await effect(caller, n)
        return await flow.execute_async(step("charge"), attempt)

    caller = asyncio.ensure_future(run_step())
    with pytest.raises(asyncio.CancelledError):
        await bounded(caller)
    # The flow's next step does not wait for the cancelled one; closing the flow does, until
    # it is recorded or given up.
    out = await bounded(flow.execute_async(step("next"), AsyncScript(ok("next"))))
    assert out["payload"] == "next"
    if status == "ok":
        await bounded(flow.__aexit__(None, None, None))
    else:
        # A step given up before its result was journaled keeps the flow from completing.
        with pytest.raises(VornCoreError, match="was given up before its result"):
            await bounded(flow.__aexit__(None, None, None))
    steps = core.steps_for_flow(flow.flow_id)
    assert [(s["step_key"], s["status"]) for s in steps] == [
        ("flow:attempt", "ok"), ("agent#charge", status), ("agent#next", "ok")]
    assert len(calls) == runs


# --- loops, handles and the interpreter going away ---------------------------------------


def run_child(body, timeout=60):
    return subprocess.run([sys.executable, "-c", body], capture_output=True, text=True,
                          timeout=timeout)


@pytest.mark.parametrize("ending", [
    # asyncio.run returns while a call nobody awaits is still pending
    "asyncio.run(start_and_leave())",
    # the loop is closed by hand while calls are pending
    "loop = asyncio.new_event_loop(); loop.run_until_complete(start_and_leave()); loop.close()",
    # the handle is dropped while calls are pending
    "asyncio.run(start_and_leave(drop=True))",
    # a daemon thread's loop is still running calls when the interpreter exits
    "threading.Thread(target=asyncio.run, args=(start_and_wait(),), daemon=True).start();"
    " time.sleep(0.2)",
])
def test_pending_calls_never_crash_or_hang_the_exit(ending):
    child = run_child(textwrap.dedent("""
        import asyncio, gc, threading, time
        import vorn_core
        core = vorn_core.VornCore()
        req = {"v": 1, "target": "t", "op": "GET /", "idempotent": True}
        async def forever(attempt):
            await asyncio.Event().wait()
        async def start_and_leave(drop=False):
            global core
            futures = [core.execute_async(req, forever) for _ in range(20)]
            await asyncio.sleep(0.05)
            if drop:
                core = None
                gc.collect()
        async def start_and_wait():
            await asyncio.gather(*(core.execute_async(req, forever) for _ in range(20)))
        """) + ending + "\nprint('done')\n")
    assert (child.returncode, child.stdout.strip()) == (0, "done"), child.stderr
    assert "Fatal" not in child.stderr and "Abort" not in child.stderr


def test_a_closed_loop_gives_its_pending_work_up():
    child = run_child(textwrap.dedent("""
        import asyncio, gc, os, time, weakref
        import vorn_core
        core = vorn_core.VornCore()
        core.configure({"target": {"t": {"retry": {"attempts": 5, "schedule": "fixed(1ms)"}}}})
        req = {"v": 1, "target": "t", "op": "GET /", "idempotent": True}
        class Effect:
            async def __call__(self, attempt):
                raise ConnectionError("down")
        effect = Effect()
        gone = weakref.ref(effect)
        loop = asyncio.new_event_loop()
        async def start():
            core.execute_async(req, effect)
        loop.run_until_complete(start())
        loop.close()
        del effect
        deadline = time.monotonic() + 20
        while gone() is not None and time.monotonic() < deadline:
            gc.collect()
            time.sleep(0.05)
        cpu = time.process_time()
        time.sleep(0.3)
        print(gone() is None, time.process_time() - cpu < 0.1)
        """))
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["True", "True"]


def test_ctrl_c_stops_an_asyncio_program_with_calls_pending():
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import asyncio, sys
        import vorn_core
        core = vorn_core.VornCore()
        req = {"v": 1, "target": "t", "op": "GET /", "idempotent": True}
        async def forever(attempt):
            await asyncio.Event().wait()
        async def main():
            calls = [core.execute_async(req, forever) for _ in range(20)]
            print("ready", flush=True)
            await asyncio.gather(*calls)
        asyncio.run(main())
        """)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        child.send_signal(2)
        _, stderr = child.communicate(timeout=WATCHDOG_S)
    finally:
        child.kill()
    assert child.returncode in (-2, 1, 130), stderr
    assert "KeyboardInterrupt" in stderr and "Fatal" not in stderr
