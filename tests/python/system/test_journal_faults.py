"""A flow never runs a step twice or loses one when its journal cannot store a record: a
step key no journal can hold is refused before it runs, a step whose running record cannot
be stored does not run, and a flow whose results were not all stored is not completed
until a resume has run those steps again."""

import sys
import textwrap

import pytest

from conftest import CHILD_STEP_HELPERS, run_child, shop_step
from journal_backends import RESTART

EP = "py:shop.checkout:main"

PRELUDE = """
import json, os, resource, signal, subprocess, sys
from vorn_core import VornCoreError
from journal_backends import open_core

EP = %r
""" % EP + CHILD_STEP_HELPERS


def run(body, *args, timeout=60):
    return run_child(PRELUDE + textwrap.dedent(body), *args, timeout=timeout)


step = shop_step


@pytest.mark.parametrize("args_hash, why", [
    ("a\x00b", "it contains a NUL character"),
    ("f" * 2800, "it is 2805 bytes long, over the limit of 2048"),
    ("f" * 2030, "it is 2035 bytes long, and with the flow id's 24 over the limit of 2048"),
])
def test_a_step_key_no_journal_can_store_is_refused_before_it_runs(backend, args_hash, why):
    core = backend.handle()
    flow_id = core.enter_flow(EP, "h")["flow_id"]
    calls = []

    def effect(attempt):
        calls.append(attempt)
        return {"status": "ok", "payload": "ran"}

    bad = dict(step("charge"), args_hash=args_hash)
    out = core.execute(bad, effect)
    assert calls == []
    assert (out["result"], out["attempts"], out["error"]["code"]) == ("error", 0, "VORN-E040")
    assert out["error"]["message"] == (
        f"flow {flow_id} cannot journal a step under this key: {why}; nothing ran (VORN-E040)")
    with pytest.raises(Exception) as raised:
        core.journal_time("py:time.time#" + args_hash, 5)
    assert raised.value.code == "VORN-E040"
    # The refused call took no step: the flow goes on, completes and replays.
    assert core.execute(step("ship"), effect)["replayed"] is False
    core.exit_flow("completed")
    assert [s["step_key"] for s in core.steps_for_flow(flow_id)] == ["flow:attempt", "shop#ship"]
    core.enter_flow(EP, "h")
    assert core.execute(bad, effect)["error"]["code"] == "VORN-E040"
    assert core.execute(step("ship"), effect)["replayed"] is True
    assert calls == [1]


def test_an_sqlite_journal_that_cannot_write_loses_no_step(tmp_path):
    # A file size limit of one byte fails every write as a full disk does.
    code, out, err = run("""
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        path = sys.argv[1]
        calls = []

        def effect(name, then=None):
            def run(attempt):
                calls.append(name)
                if then:
                    then()
                return ok(name)
            return run

        def disk_full():
            resource.setrlimit(resource.RLIMIT_FSIZE, (1, hard))

        core = open_core(path)
        flow_id = core.enter_flow(EP, "h")["flow_id"]
        core.execute(step("quote"), effect("quote"), idempotency_key="k-quote")
        charged = core.execute(step("charge"), effect("charge", disk_full),
                               idempotency_key="k-charge")
        shipped = core.execute(step("ship"), effect("ship"), idempotency_key="k-ship")
        try:
            core.exit_flow("completed")
            refused = None
        except VornCoreError as e:
            refused = [e.code, e.message]
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))

        resumed = open_core(path)
        resumed.enter_flow(EP, "h")
        keys, replayed = [], []
        for name in ("quote", "charge", "ship"):
            keys.append(resumed.recorded_idempotency_key("shop#" + name))
            replayed.append(resumed.execute(step(name), effect(name),
                                            idempotency_key=keys[-1] or "k2-" + name)["replayed"])
        resumed.exit_flow("completed")
        again = open_core(path)
        again.enter_flow(EP, "h")
        final = [again.execute(step(n), effect(n))["replayed"] for n in ("quote", "charge", "ship")]
        print(json.dumps({"flow_id": flow_id, "charged": charged["result"],
                          "shipped": [shipped["result"], shipped["error"]["code"],
                                      shipped["error"]["message"]],
                          "refused": refused, "keys": keys, "replayed": replayed,
                          "final": final, "calls": calls}))
    """, tmp_path / "journal.db")
    assert code == 0, err
    import json
    r = json.loads(out)
    flow_id = r["flow_id"]
    # The charge ran; its result could not be stored. The ship never ran: its running
    # record could not be stored.
    assert r["charged"] == "ok"
    assert r["shipped"][:2] == ["error", "VORN-E040"]
    assert r["shipped"][2].startswith(
        f"flow {flow_id} did not run step 3: its running record could not be journaled "
        "(record_step failed: ")
    assert r["refused"][0] == "VORN-E040"
    assert r["refused"][1].startswith(
        f"flow {flow_id} not completed: steps 2 (shop#charge), 3 (shop#ship) could not be "
        "journaled (")
    # The resume replays the quote and runs the charge again under its recorded key.
    assert r["keys"] == [None, "k-charge", None]
    assert r["replayed"] == [True, False, False]
    assert r["final"] == [True, True, True]
    assert r["calls"] == ["quote", "charge", "charge", "ship"]


@pytest.mark.restarts_server
@pytest.mark.skipif(RESTART is None, reason="needs the restartable server of with-postgres")
def test_a_postgres_restart_during_a_flow_loses_no_step(backend):
    if backend.name != "postgres":
        pytest.skip("restarts the PostgreSQL server")
    code, out, err = run("""
        location, restart = sys.argv[1], sys.argv[2]
        names = ["s%d" % i for i in range(8)]
        calls = {n: [] for n in names}

        def effect(name, key):
            def run(attempt):
                calls[name].append(key)
                if name == "s3" and len(calls[name]) == 1:
                    # The server gets none of the sanitizer runtimes a sanitized run
                    # preloads into this interpreter.
                    env = {k: v for k, v in os.environ.items()
                           if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
                    subprocess.run(restart, shell=True, check=True, capture_output=True,
                                   cwd="/", env=env, timeout=120)
                return ok(name)
            return run

        # Rounds of a process that runs the flow to its end and completes it; a round
        # whose records did not all reach the journal cannot complete, and the next resumes.
        outcomes = []
        for round in range(4):
            core = open_core(location)
            core.enter_flow(EP, "h", lease_ms=2000)
            results = []
            for name in names:
                key = core.recorded_idempotency_key("shop#" + name) or "%s-r%d" % (name, round)
                out = core.execute(step(name), effect(name, key), idempotency_key=key)
                results.append([out["result"], out["replayed"]])
            try:
                core.exit_flow("completed")
                outcomes.append(["completed", results])
                break
            except VornCoreError as e:
                outcomes.append([e.code, results])
        replay = open_core(location)
        replay.enter_flow(EP, "h")
        final = [replay.execute(step(n), effect(n, "never"))["replayed"] for n in names]
        print(json.dumps({"outcomes": outcomes, "final": final, "calls": calls}))
    """, backend.location, RESTART, timeout=120)
    assert code == 0, err
    import json
    r = json.loads(out)
    assert r["outcomes"][-1][0] == "completed", r
    assert r["final"] == [True] * 8
    for name, keys in r["calls"].items():
        # A step whose result was stored never ran again; one that ran again (its result
        # lost, or its running record refused) ran under the key its first run recorded.
        assert "never" not in keys
        assert len(set(keys)) == 1, (name, keys)
