"""The Flow objects of open_flow as Python sees them: the type, members after exit,
calls made from inside a running effect, and flows inherited by a forked child. An SQLite
journal each; tests/python/system/test_open_flows.py runs flows at scale on both backends."""

import os

import pytest

import vorn_core
from conftest import Script, ok, request
from vorn_core import VornCore, VornCoreError

EP = "py:reports.nightly:main"


@pytest.fixture
def core():
    return VornCore(paused=True, journal_path=os.path.join("state", "journal.db"))


def step(name):
    return request(target="db", op=f"GET /{name}", args_hash=name)


def test_flow_type_is_made_only_by_open_flow(core):
    flow = core.open_flow(EP, "t")
    cls = type(flow)
    assert (cls.__module__, cls.__qualname__) == ("vorn_core", "Flow")
    assert not hasattr(vorn_core, "Flow")  # the module keeps its two attributes
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(AttributeError):
        flow.anything = 1
    assert flow.flow_id == f"{EP}#t#"
    assert flow.info == {"flow_id": f"{EP}#t#", "replay": False, "status": "running"}
    assert list(flow.info) == ["flow_id", "replay", "status"]
    flow.info["status"] = "changed"  # a copy each time
    assert flow.info["status"] == "running"
    flow.exit("completed")


def test_open_flow_needs_a_journal_and_valid_arguments():
    with pytest.raises(VornCoreError) as info:
        VornCore().open_flow(EP, "x")
    assert info.value.code == "VORN-E040"
    assert info.value.message.startswith("Tier 2 durable flows require a native core")
    with pytest.raises(TypeError):
        VornCore().open_flow(EP)
    with pytest.raises(OverflowError):  # as enter_flow: the interpreter's argument error
        VornCore().open_flow(EP, "x", lease_ms=-1)
    with pytest.raises(ValueError, match="'max_attempts' must be 1 to 4294967295, got 0"):
        VornCore().open_flow(EP, "x", max_attempts=0)


def test_exit_records_the_result_or_the_error_in_the_flows_record(core):
    flow = core.open_flow(EP, "ok", inputs={"n": [1, 2]})
    assert flow.record == {"input": {"n": [1, 2]}}
    del flow  # left running, as a crash leaves it
    flow = core.open_flow(EP, "ok", inputs={"n": "ignored: one is recorded"})
    assert flow.record == {"input": {"n": [1, 2]}}
    flow.exit("completed", result={"total": 3})
    replay = core.open_flow(EP, "ok")
    assert replay.info["replay"]
    assert replay.record == {"input": {"n": [1, 2]}, "result": {"total": 3}}
    replay.exit("completed", result="a replay writes nothing")
    assert core.open_flow(EP, "ok").record["result"] == {"total": 3}

    class Declined(Exception):
        pass

    with pytest.raises(Declined):
        with core.open_flow(EP, "bad") as flow:
            raise Declined("no funds")
    failed = core.open_flow(EP, "bad")
    assert failed.record == {}  # reopened: the error is dropped
    failed.exit("failed", error={"type": "x.Y", "message": "again"})
    steps = core.steps_for_flow(f"{EP}#bad#")
    assert steps[0]["payload"] == {"error": {"type": "x.Y", "message": "again"}}


@pytest.mark.parametrize("status, kwargs, message", [
    ("completed", {"error": {"type": "T", "message": ""}}, 'error= is for status "failed"'),
    ("failed", {"result": 1}, 'result= is for status "completed"'),
    ("failed", {"error": "boom"}, "'error' must be a dict"),
    ("completed", {"result": object()}, "'result' has no JSON form: unsupported type"),
])
def test_exit_refuses_an_outcome_that_does_not_fit(core, status, kwargs, message):
    flow = core.open_flow(EP, "refused")
    with pytest.raises(TypeError, match=message):
        flow.exit(status, **kwargs)
    with pytest.raises(TypeError, match="'inputs' has no JSON form"):
        core.open_flow(EP, "other", inputs=object())
    flow.exit("completed")  # still open: nothing was closed


async def test_after_exit_every_member_but_exit_flow_id_and_info_raises(core):
    flow = core.open_flow(EP, "closed")
    entered = flow.info
    assert flow.execute(step("a"), Script(ok(1)))["replayed"] is False
    with pytest.raises(VornCoreError) as info:
        flow.exit("done")
    assert info.value.message == 'exit_flow status must be "completed" or "failed", got "done"'
    assert flow.exit("completed") is None
    closed = ("VORN-E040", f"flow {EP}#closed# is closed")
    members = [
        lambda: flow.execute(step("b"), Script(ok(2))),
        lambda: flow.execute_async(step("b"), Script(ok(2))),
        lambda: flow.journal_time("py:time.time#-", 5),
        lambda: flow.journal_random("py:random#-", b"x"),
        lambda: flow.journal_time_async("py:time.time#-", 5),
        lambda: flow.journal_random_async("py:random#-", b"x"),
        lambda: flow.recorded_idempotency_key("db#b"),
        lambda: flow.record,
        lambda: flow.__enter__(),
    ]
    for member in members:
        with pytest.raises(VornCoreError) as info:
            member()
        assert (info.value.code, info.value.message) == closed
    # As a closed file keeps its name: read after the `with` block.
    assert (flow.flow_id, flow.info) == (f"{EP}#closed#", entered)
    assert flow.exit("failed") is None  # a no-op: the flow stays completed
    assert core.flows_by_entrypoint(EP)[0]["status"] == "completed"


def test_flow_and_active_flow_are_independent(core):
    core.enter_flow(EP, "active")
    flow = core.open_flow(EP, "own")
    assert flow.journal_time("py:time.time#-", 11) == 11
    assert core.journal_time("py:time.time#-", 22) == 22
    assert flow.execute(step("x"), Script(ok("f")))["payload"] == "f"
    assert core.execute(step("y"), Script(ok("a")))["payload"] == "a"
    core.exit_flow("completed")
    assert flow.execute(step("z"), Script(ok("f")))["replayed"] is False
    flow.exit("failed")
    keys = {fid: [s["step_key"] for s in core.steps_for_flow(fid)]
            for fid in (f"{EP}#active#", f"{EP}#own#")}
    assert keys == {
        f"{EP}#active#": ["flow:attempt", "py:time.time#-", "db#y"],
        f"{EP}#own#": ["flow:attempt", "py:time.time#-", "db#x", "db#z"],
    }


def test_calls_from_inside_a_flows_effect_pass_through(core):
    flow = core.open_flow(EP, "nested")
    inner = Script(ok("inner"))
    seen = {}

    def outer(attempt):
        seen["flow"] = flow.execute(step("inner"), inner)
        seen["handle"] = core.execute(step("inner"), inner)
        seen["time"] = flow.journal_time("py:time.time#-", 99)
        seen["key"] = flow.recorded_idempotency_key("db#inner")
        return ok("outer")

    assert flow.execute(step("outer"), outer)["payload"] == "outer"
    for name in ("flow", "handle"):
        assert (seen[name]["trace_id"], seen[name]["attempts"]) == ("t-nested", 1)
    assert (seen["time"], seen["key"], inner.calls) == (99, None, [1, 1])
    assert [s["step_key"] for s in core.steps_for_flow(flow.flow_id)] == ["flow:attempt", "db#outer"]

    def closing(attempt):
        with pytest.raises(VornCoreError) as info:
            flow.exit("completed")
        seen["exit"] = info.value.message
        return ok(None)

    flow.execute(step("exit"), closing)
    assert seen["exit"].startswith("exit called from inside an effect of this flow's running call")
    flow.exit("completed")


async def test_async_calls_from_inside_a_flows_effect_pass_through(core):
    flow = core.open_flow(EP, "nested-async")
    inner_calls = []

    async def inner(attempt):
        inner_calls.append(attempt)
        return ok("inner")

    async def outer(attempt):
        nested = await flow.execute_async(step("inner"), inner)
        return ok(nested["trace_id"])

    out = await flow.execute_async(step("outer"), outer)
    assert (out["payload"], out["replayed"], inner_calls) == ("t-nested", False, [1])
    flow.exit("completed")


def test_a_forked_child_sees_inherited_flows_closed(core):
    if os.environ.get("VORN_TSAN"):
        pytest.skip("ThreadSanitizer cannot run a multi-threaded process's forked child")
    flow = core.open_flow(EP, "forked")
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        try:
            flow.execute(step("child"), Script(ok(1)))
            message = "ran"
        except VornCoreError as e:
            message = e.message
        message += "|" + repr(flow.exit("completed"))
        os.write(write, message.encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as f:
        message = f.read()
    assert os.waitpid(pid, 0)[1] == 0
    assert message == f"flow {EP}#forked# is closed|None"
    # The parent's flow goes on, untouched.
    assert flow.execute(step("parent"), Script(ok(2)))["payload"] == 2
    flow.exit("completed")
    assert core.flows_by_entrypoint(EP)[0]["status"] == "completed"
