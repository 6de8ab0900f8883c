"""A short run of the installed module on whatever interpreter runs it: the class and the
error type, a policy, a call retried on the virtual clock, a flow on a temporary SQLite
journal and on the PostgreSQL test server's database when VORN_TEST_POSTGRES names one
(entered, stepped, exited, replayed, listed, and read by the installed `vorn` tool), the
report, an asyncio call, and the `vorn` package of the same wheel. VORN_SMOKE_REQUIRE_POSTGRES=1
makes a missing server a failure.

Needs nothing but the module and the standard library (the pyenv interpreters have no
pytest). Run from any directory: python tests/install/smoke.py
"""

import asyncio
import importlib
import importlib.util
import os
import subprocess
import sys
import tempfile
import traceback
import uuid
import weakref

import vorn_core
from vorn_core import VornCore, VornCoreError

CHECKS = []
SKIPPED = object()


def check(fn):
    CHECKS.append(fn)
    return fn


def request(target="api.test", op="GET /x", **extra):
    req = {"v": 1, "target": target, "op": op, "idempotent": True}
    req.update(extra)
    return req


@check
def module_surface():
    assert sorted(n for n in vars(vorn_core) if not n.startswith("__")) == [
        "VornCore",
        "VornCoreError",
    ]
    assert VornCore.__module__ == "vorn_core" and VornCore.__qualname__ == "VornCore"
    assert VornCore.__text_signature__ == "(paused=False, journal_path=None)"
    assert VornCore.execute.__text_signature__ == "($self, request, effect, idempotency_key=None)"
    try:

        class Sub(VornCore):  # noqa: F841 - defining it is the check
            pass

    except TypeError:
        pass
    else:
        raise AssertionError("VornCore can be subclassed")
    core = VornCore()
    assert not hasattr(core, "__dict__")
    for attempt in (lambda: setattr(core, "anything", 1), lambda: weakref.ref(core)):
        try:
            attempt()
        except (AttributeError, TypeError):
            pass
        else:
            raise AssertionError("a handle took an attribute or a weak reference")
    assert issubclass(VornCoreError, Exception)
    assert VornCoreError.__module__ == "vorn_core"
    assert VornCoreError.__doc__.startswith("Vorn core error. Carries the stable `code`")


@check
def bad_request_raises_the_error_type():
    try:
        VornCore().execute([], lambda attempt: None)
    except VornCoreError as e:
        assert e.code == "VORN-E003", e.code
        assert str(e) == f"{e.code}: {e.message}"
    else:
        raise AssertionError("no VornCoreError")


@check
def configure_and_retry_on_the_virtual_clock():
    core = VornCore(paused=True)
    core.configure({"target": {"api.test": {"retry": {"attempts": 3, "schedule": "fixed(250ms)"}}}})
    assert core.layer("api.test", "retry") == {"attempts": 3, "schedule": "fixed(250ms)"}
    calls = []

    def flaky(attempt):
        calls.append(attempt)
        if attempt < 3:
            return {"status": "error", "class": "http", "http_status": 503, "message": "busy"}
        return {"status": "ok", "payload": {"n": attempt}}

    out = core.execute(request(), flaky)
    assert out["result"] == "ok" and out["payload"] == {"n": 3}, out
    assert out["attempts"] == 3 and out["waits_ms"] == [250, 250], out
    assert calls == [1, 2, 3]

    failing = core.execute(request(), lambda a: {"status": "error", "class": "conn"})
    assert failing["error"]["code"] == "VORN-E010", failing

    try:
        core.configure({"target": {"api.test": {"retry": {"attempts": "three"}}}})
    except VornCoreError as e:
        assert e.code == "VORN-E001"
    else:
        raise AssertionError("an invalid policy was taken")

    report = core.report()
    assert report["v"] == 1 and report["clock_ms"] >= 500, report
    target = report["targets"]["api.test"]
    assert (target["calls"], target["attempts"], target["successes"], target["failures"]) == (
        2,
        6,
        1,
        1,
    ), target


def open_journal(location):
    """A handle on the journal at `location`: a file path through the constructor, a
    "postgres://" location through the policy."""
    if location.startswith("postgres://"):
        core = VornCore()
        core.configure({"journal": location})
        return core
    return VornCore(journal_path=location)


def flow_on(location):
    # The entry point is new on every run: a PostgreSQL journal outlives the run and is
    # shared with the other interpreters' runs.
    entrypoint = f"py:smoke.main.{uuid.uuid4().hex}"
    step = request("shop.test", "POST /charge", args_hash="order-1")

    core = open_journal(location)
    assert core.persistent
    info = core.enter_flow(entrypoint, "args-1")
    assert info["replay"] is False and info["status"] == "running", info
    live = core.execute(step, lambda a: {"status": "ok", "payload": {"charged": 1}})
    assert live["replayed"] is False and live["payload"] == {"charged": 1}, live
    assert core.journal_time("py:time.time#-", 1234) == 1234
    core.exit_flow("completed")
    del core

    again = open_journal(location)
    info = again.enter_flow(entrypoint, "args-1")
    assert info["replay"] is True and info["status"] == "completed", info
    replayed = again.execute(step, lambda a: {"status": "ok", "payload": "ran again"})
    assert replayed["replayed"] is True and replayed["payload"] == {"charged": 1}, replayed
    assert again.journal_time("py:time.time#-", 99) == 1234
    again.exit_flow("completed")

    flows = again.flows_by_entrypoint(entrypoint)
    assert [f["status"] for f in flows] == ["completed"], flows
    steps = again.steps_for_flow(info["flow_id"])
    # The attempt counter's marker, the call, the clock read.
    assert [(s["kind"], s["status"]) for s in steps] == [
        ("marker", "ok"),
        ("effect", "ok"),
        ("time", "ok"),
    ], steps

    # The tool installed with the package, beside the interpreter (or the build's, when
    # run from the build directory), reads what the core wrote.
    tool = os.environ.get("VORN_TOOL") or os.path.join(os.path.dirname(sys.executable), "vorn")
    listed = subprocess.run(
        [tool, "flows", "--journal", location, "--entrypoint", entrypoint],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert listed.returncode == 0, listed
    assert entrypoint in listed.stdout and "completed" in listed.stdout, listed.stdout
    shown = subprocess.run(
        [tool, "steps", info["flow_id"], "--journal", location],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert shown.returncode == 0 and '"charged"' in shown.stdout, shown


@check
def flow_on_a_temporary_sqlite_journal():
    with tempfile.TemporaryDirectory() as tmp:
        flow_on(os.path.join(tmp, "state", "journal.db"))


@check
def flow_on_a_postgres_journal():
    # The test server of scripts/with-postgres; without one the check is skipped.
    location = os.environ.get("VORN_TEST_POSTGRES")
    if not location:
        assert os.environ.get("VORN_SMOKE_REQUIRE_POSTGRES") != "1", "VORN_TEST_POSTGRES is not set"
        return SKIPPED
    flow_on(location)


@check
def async_call_on_a_running_loop():
    core = VornCore()
    core.configure({"target": {"api.test": {"retry": {"attempts": 2, "schedule": "fixed(1ms)"}}}})

    async def effect(attempt):
        await asyncio.sleep(0)
        if attempt == 1:
            return {"status": "error", "class": "timeout"}
        return {"status": "ok", "payload": attempt}

    async def main():
        return await asyncio.gather(*(core.execute_async(request(), effect) for _ in range(3)))

    outcomes = asyncio.run(main())
    assert [(o["result"], o["payload"], o["attempts"]) for o in outcomes] == [("ok", 2, 2)] * 3


@check
def the_vorn_package():
    # The pure-Python package of the same wheel, on this interpreter: a decorated function
    # retried on the virtual clock, an async one, the argument hash, a journaled read
    # refused outside a durable function; typed (py.typed beside it). Skipped where the
    # installation has no package.
    if importlib.util.find_spec("vorn") is None:
        return SKIPPED
    import vorn

    assert os.path.isfile(os.path.join(os.path.dirname(vorn.__file__), "py.typed")), vorn.__file__
    core = vorn.configure(
        {"target": {"py:smoke.fetch": {"retry": {"attempts": 3, "schedule": "fixed(100ms)"}}}},
        journal=None,
        paused=True,
    )
    calls = []

    @vorn.call("py:smoke.fetch")
    def fetch(n):
        calls.append(n)
        if len(calls) < 3:
            raise ConnectionResetError("reset")
        return {"n": n}

    @vorn.call("py:smoke.fetch")
    async def fetch_async(n):
        await asyncio.sleep(0)
        return n

    assert fetch(5) == {"n": 5} and calls == [5, 5, 5], calls
    assert core.report()["clock_ms"] >= 200
    assert asyncio.run(fetch_async(2)) == 2
    assert vorn.args_hash(fetch, 1) == vorn.args_hash(fetch, n=1)
    try:
        vorn.time()
    except RuntimeError:
        pass
    else:
        raise AssertionError("vorn.time() outside a durable function")


@check
def a_second_module_object_has_its_own_types():
    # The module keeps its types in its own state: executing the file again makes a
    # second, independent module object whose handles work beside the first one's.
    spec = importlib.util.find_spec("vorn_core")
    other = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(other)
    assert other.VornCore is not VornCore and other.VornCoreError is not VornCoreError
    out = other.VornCore().execute(request(), lambda a: {"status": "ok", "payload": None})
    assert out["result"] == "ok"
    try:
        other.VornCore().execute([], lambda a: None)
    except other.VornCoreError as e:
        assert not isinstance(e, VornCoreError)
    else:
        raise AssertionError("no error from the second module")


def main():
    print(f"vorn_core smoke on Python {sys.version.split()[0]} ({sys.executable})")
    print(f"module: {vorn_core.__file__}")
    passed = failed = skipped = 0
    with tempfile.TemporaryDirectory() as cwd:
        os.chdir(cwd)
        os.environ["VORN_EVENTS"] = "0"
        for fn in CHECKS:
            try:
                outcome = fn()
            except Exception:
                failed += 1
                print(f"FAILED {fn.__name__}")
                traceback.print_exc()
            else:
                if outcome is SKIPPED:
                    skipped += 1
                    print(f"skip   {fn.__name__}")
                else:
                    passed += 1
                    print(f"ok     {fn.__name__}")
        os.chdir("/")
    print(f"{passed} passed, {failed} failed, {skipped} skipped")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
