"""Durable flows across stalled processes, containers and fork: a stale lease holder
resumed after a takeover writes nothing over the new holder, processes in separate PID
namespaces never share a lease, a forked child never runs its parent's flow, and a
damaged step payload never stops a flow."""

import json
import logging
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import finish_child

EP = "py:shop.checkout:main"
WAIT_S = 30
# The suite's root (conftest.py, journal_backends.py), one level up.
TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Every child gets the journal's location and opens it with open_core.
PRELUDE = """
import json, os, signal, sys, time
import vorn_core
from vorn_core import VornCore, VornCoreError
from journal_backends import open_core

EP = %r

def step(name):
    return {"v": 1, "target": "shop", "op": "POST /" + name, "idempotent": True,
            "args_hash": name}

def ok(payload):
    return {"status": "ok", "payload": payload}

def wait_for(path, timeout=30):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            sys.exit("gave up waiting for " + path)
        time.sleep(0.01)

def touch(path):
    open(path, "w").close()
""" % EP


def child_env(**extra):
    env = dict(os.environ, **extra)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [TESTS_DIR, env.get("PYTHONPATH")]))
    return env


def spawn(body, *args, prefix=(), **env):
    return subprocess.Popen([*prefix, sys.executable, "-c", PRELUDE + textwrap.dedent(body),
                             *map(str, args)], env=child_env(**env),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def run(body, *args):
    return finish(spawn(body, *args))


def finish(proc, timeout=WAIT_S):
    return finish_child(proc, timeout)


def wait_for(path, timeout=WAIT_S):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        assert time.monotonic() < deadline, f"gave up waiting for {path}"
        time.sleep(0.01)


# --- a stale holder resumed after a takeover ---------------------------------------------


@pytest.mark.parametrize("then", ["continue", "exit_flow"])
def test_a_stopped_holder_resumed_after_a_takeover_writes_nothing(backend, tmp_path, then):
    journal = backend.location
    stale = spawn("""
        journal, then, d = sys.argv[1], sys.argv[2], sys.argv[3]
        core = open_core(journal)
        core.enter_flow(EP, "h", lease_ms=300)
        core.execute(step("reserve"), lambda a: ok("A1"))
        def charge(attempt):
            touch(d + "/in-charge")   # the parent stops this process here
            wait_for(d + "/resume")
            return ok("A2")
        out = core.execute(step("charge"), charge)
        result = {"charge": [out["result"], out.get("payload")]}
        if then == "continue":
            nxt = core.execute(step("ship"), lambda a: ok("A3"))
            result["ship"] = nxt["error"]["code"]
        else:
            try:
                core.exit_flow("failed")
                result["exit"] = "closed"
            except VornCoreError as e:
                result["exit"] = [e.code, "another holder" in e.message]
        print(json.dumps(result))
    """, journal, then, tmp_path)
    try:
        wait_for(tmp_path / "in-charge")
        stale.send_signal(signal.SIGSTOP)
        time.sleep(0.7)  # well past the stopped holder's 300 ms lease

        taker = spawn("""
            journal, d = sys.argv[1], sys.argv[2]
            core = open_core(journal)
            while True:
                try:
                    core.enter_flow(EP, "h", lease_ms=10_000)
                    break
                except VornCoreError as e:
                    assert e.code == "VORN-E030", e
                    time.sleep(0.05)
            outs = [core.execute(step(n), lambda a, n=n: ok("B-" + n)) for n in ("reserve", "charge")]
            touch(d + "/taker-mid-flow")
            wait_for(d + "/stale-done")
            outs += [core.execute(step(n), lambda a, n=n: ok("B-" + n)) for n in ("ship", "notify")]
            core.exit_flow("completed")
            print(json.dumps([[o["payload"], o["replayed"]] for o in outs]))
        """, journal, tmp_path)
        wait_for(tmp_path / "taker-mid-flow")
        stale.send_signal(signal.SIGCONT)
        (tmp_path / "resume").touch()
        code, out, err = finish(stale)
        assert code == 0, err
        (tmp_path / "stale-done").touch()
        taker_code, taker_out, taker_err = finish(taker)
        assert taker_code == 0, taker_err
    finally:
        stale.kill()

    expected = {"charge": ["ok", "A2"]}
    expected.update({"ship": "VORN-E030"} if then == "continue" else {"exit": ["VORN-E030", True]})
    assert json.loads(out) == expected
    assert json.loads(taker_out) == [["A1", True], ["B-charge", False], ["B-ship", False],
                                     ["B-notify", False]]
    # The new holder's record of the charge is the one that stands, and its run completed.
    steps = backend.sql("SELECT step_key, outcome FROM steps ORDER BY seq")
    assert [k for k, _ in steps] == ["flow:attempt", "shop#reserve", "shop#charge", "shop#ship",
                                     "shop#notify"]
    assert {o for _, o in steps} == {"ok"}
    assert backend.sql("SELECT status, lease_holder FROM flows") == [("completed", None)]
    code, out, err = run("""
        core = open_core(sys.argv[1])
        print(json.dumps([s["payload"] for s in core.steps_for_flow(EP + "#h#")][1:]))
    """, journal)
    assert json.loads(out) == ["A1", "B-charge", "B-ship", "B-notify"], err


# --- two processes that both think they are PID 1 ----------------------------------------


def test_processes_in_separate_pid_namespaces_never_share_a_lease(backend, tmp_path):
    unshare = shutil.which("unshare")
    if os.geteuid() != 0 or not unshare:
        pytest.skip("needs root and unshare(1) to run processes in their own PID namespaces")
    journal = backend.location
    body = """
        journal, d, name = sys.argv[1], sys.argv[2], sys.argv[3]
        core = open_core(journal)
        try:
            core.enter_flow(EP, "h", lease_ms=30_000)
            touch(d + "/" + name + "-entered")
            wait_for(d + "/release")
            print(os.getpid(), "entered")
        except VornCoreError as e:
            touch(d + "/" + name + "-refused")
            print(os.getpid(), e.code)
    """
    prefix = (unshare, "--pid", "--fork", "--kill-child")
    first = spawn(body, journal, tmp_path, "first", prefix=prefix)
    try:
        wait_for(tmp_path / "first-entered")
        second = spawn(body, journal, tmp_path, "second", prefix=prefix)
        second_code, second_out, second_err = finish(second)
        (tmp_path / "release").touch()
        first_code, first_out, first_err = finish(first)
    finally:
        first.kill()
    assert (first_code, second_code) == (0, 0), first_err + second_err
    assert first_out.split() == ["1", "entered"] and second_out.split() == ["1", "VORN-E030"]


# --- fork ---------------------------------------------------------------------------------


FORK_BODY = """
    import multiprocessing
    journal, how = sys.argv[1], sys.argv[2]
    core = open_core(journal)
    flow_id = core.enter_flow(EP, "h")["flow_id"]
    core.execute(step("reserve"), lambda a: ok("parent-1"))
    events = os.path.join(".vorn", "events")

    def in_child(_=None):
        out = core.execute(step("charge"), lambda a: ok("child"))
        try:
            core.journal_time("py:time.time#-", 5)
            read = "journaled"
        except VornCoreError as e:
            read = e.message
        for i in range(2000):
            core.execute(step("x"), lambda a: ok(i))
        started = time.monotonic()
        core.flush_events()
        return ["replayed" in out, out["payload"], read, time.monotonic() - started < 2,
                os.getpid()]

    if how == "os.fork":
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            os.write(w, json.dumps(in_child()).encode())
            os._exit(0)
        os.close(w)
        child = json.loads(os.read(r, 65536).decode())
        os.waitpid(pid, 0)
    else:
        with multiprocessing.get_context("fork").Pool(2) as pool:
            child = pool.map(in_child, range(2))[0]

    out = core.execute(step("charge"), lambda a: ok("parent-2"))
    core.exit_flow("completed")
    core.flush_events()
    files = {}
    for name in os.listdir(events):
        with open(os.path.join(events, name)) as f:
            lines = [json.loads(line) for line in f]
        files[lines[0]["pid"]] = len(lines)
    print(json.dumps({"child": child, "parent": [out["replayed"], out["payload"]],
                      "steps": [s["step_key"] for s in core.steps_for_flow(flow_id)],
                      "feeds": {str(pid): n for pid, n in files.items()},
                      "me": os.getpid()}))
"""


@pytest.mark.skipif(
    os.environ.get("VORN_TSAN") == "1",
    reason="ThreadSanitizer cannot start threads in the child of a multi-threaded fork",
)
@pytest.mark.parametrize("how", ["os.fork", "multiprocessing"])
def test_a_forked_child_never_runs_its_parents_flow(backend, how):
    code, out, err = finish(spawn(FORK_BODY, backend.location, how, VORN_EVENTS="1"), timeout=120)
    assert code == 0, err
    result = json.loads(out)
    has_replayed, payload, read, flushed_fast, child_pid = result["child"]
    # The child's calls are plain calls: no flow, nothing journaled, its own feed file.
    assert (has_replayed, payload, flushed_fast) == (False, "child", True)
    assert read == "journal_time called outside a flow"
    assert result["parent"] == [False, "parent-2"]
    assert result["steps"] == ["flow:attempt", "shop#reserve", "shop#charge"]
    feeds = result["feeds"]
    assert str(child_pid) in feeds and str(result["me"]) in feeds
    assert feeds[str(child_pid)] > 2000  # every child event reached the child's own file


# --- a damaged payload --------------------------------------------------------------------


def test_a_payload_that_is_not_valid_never_stops_the_flow(backend):
    code, _, err = run("""
        core = open_core(sys.argv[1])
        core.enter_flow(EP, "h")
        core.execute(step("quote"), lambda a: ok("fine"))
        core.execute(step("charge"), lambda a: ok("to be damaged"))
        core.exit_flow("completed")
    """, backend.location)
    assert code == 0, err
    # A step envelope whose payload is a MessagePack string that is not UTF-8.
    damaged = (b"\x82\xa6schema\xacvorn.step/v1\xa7payload" + b"\xa2\xff\xfe")
    backend.sql("UPDATE steps SET payload = ?1 WHERE step_key = 'shop#charge'", damaged)

    code, out, err = run("""
        core = open_core(sys.argv[1])
        flow_id = core.enter_flow(EP, "h")["flow_id"]
        outs = [core.execute(step(n), lambda a: ok("ran again")) for n in ("quote", "charge")]
        history = core.steps_for_flow(flow_id)
        print(json.dumps({"outs": [[o["result"], o.get("payload"), o["replayed"]] for o in outs],
                          "history": [[s["step_key"], s["payload"]] for s in history]}))
    """, backend.location)
    assert code == 0, err
    result = json.loads(out)
    assert result["outs"] == [["ok", "fine", True], ["ok", None, True]]
    assert result["history"] == [["flow:attempt", None], ["shop#quote", "fine"],
                                 ["shop#charge", None]]


def test_closing_a_flow_while_its_lease_is_renewed_warns_of_nothing(backend, caplog):
    # A renewal every millisecond: one would often fall between the completion, which
    # clears the lease, and the end of the renewals, and find the lease gone.
    caplog.set_level(logging.WARNING, logger="vornex_core.flow")
    core = backend.handle(paused=False)
    for i in range(300):
        flow = core.open_flow(EP, f"closed-{i}", lease_ms=2)
        until = time.monotonic() + 0.001 + (i % 10) * 0.0001
        while time.monotonic() < until:  # open across a renewal or so
            pass
        flow.exit("completed")
    assert [r.getMessage() for r in caplog.records if r.name == "vornex_core.flow"] == []
