"""The `vorn` command-line tool against what the module really writes: the trace of a failed
call named by its message, the flows and steps of a journal with a crashed flow in it, and
broken inputs, each of which must end in one line on stderr and the documented exit status
(0 done, 1 not found or unreadable, 2 usage). The binary comes from VORN_TOOL, which the
ctest entry sets."""

import asyncio
import hashlib
import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import urllib.parse
from pathlib import Path

import pytest

import vorn_core
from conftest import SOURCE_DIR, err, holder_of, ok, request
from journal_backends import ADMIN, NO_POSTGRES, ScratchDatabase

VORN = os.environ.get("VORN_TOOL") or os.path.join(SOURCE_DIR, "build", "vorn")
JOURNAL = os.path.join(".vorn", "journal.db")
EP = "py:shop.checkout:main"
WAIT_S = 20
TRACE_IN_MESSAGE = re.compile(r" trace: vorn trace (\S+)$")

pytestmark = pytest.mark.skipif(not os.access(VORN, os.X_OK),
                                reason=f"the vorn tool is not built at {VORN}; set VORN_TOOL")


def vorn(*args):
    """Runs the tool; a signal (a crash) fails the test whatever the caller expects."""
    done = subprocess.run([VORN, *args], capture_output=True, text=True, timeout=WAIT_S)
    assert done.returncode >= 0, f"vorn {args} died of signal {-done.returncode}: {done.stderr}"
    return done


def ok_output(*args):
    done = vorn(*args)
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    return done.stdout


def table(text):
    """The rows of an aligned table as lists of cells (cells hold no double spaces)."""
    return [re.split(r"\s{2,}", line.strip()) for line in text.splitlines()]


def feed_records(run):
    return [json.loads(line) for line in Path(".vorn", "events", run + ".ndjson").read_text()
            .splitlines()]


@pytest.fixture
def feed_on(monkeypatch):
    monkeypatch.setenv("VORN_EVENTS", "1")


# --- trace ------------------------------------------------------------------------------


def test_trace_of_a_failed_call_shows_its_attempts_backoffs_and_end(feed_on):
    core = vorn_core.VornCore(paused=True)
    core.configure({"target": {"api": {"retry": {"attempts": 3, "schedule": "fixed(250ms)"}}}})
    assert core.execute(request(), lambda attempt: ok(1))["result"] == "ok"
    results = iter([err("http", http_status=503), err("conn"), err("http", http_status=500)])
    out = core.execute(request(op="GET /orders"), lambda attempt: next(results))
    core.flush_events()
    ref = TRACE_IN_MESSAGE.search(out["error"]["message"]).group(1)
    run, seq = ref.split("#")
    assert feed_records(run)[int(seq)]["event"] == "call_start"

    lines = ok_output("trace", ref).splitlines()
    assert lines[0] == f"call {out['trace_id']}  run {run}  seq {seq}"
    assert table("\n".join(lines[1:])) == [
        ["MS", "EVENT", "DETAIL"],
        ["0", "call_start", "api GET /orders"],
        ["0", "attempt_start", "attempt 1"],
        ["0", "attempt_error", "attempt 1 failed: http, HTTP 503"],
        ["0", "backoff", "after attempt 1, wait 250 ms"],
        ["250", "attempt_start", "attempt 2"],
        ["250", "attempt_error", "attempt 2 failed: conn"],
        ["250", "backoff", "after attempt 2, wait 250 ms"],
        ["500", "attempt_start", "attempt 3"],
        ["500", "attempt_error", "attempt 3 failed: http, HTTP 500"],
        ["500", "call_end", "error VORN-E010 after 3 attempts"],
    ]
    # The columns line up: every event name starts where the header's EVENT does.
    column = lines[1].index("EVENT")
    assert all(line[column - 2:column] == "  " and line[column] != " " for line in lines[1:])


async def test_trace_follows_one_call_among_interleaved_ones(feed_on):
    core = vorn_core.VornCore()
    core.configure({"target": {"api": {"retry": {"attempts": 2, "schedule": "fixed(1ms)"}}}})
    failing_started, other_started = asyncio.Event(), asyncio.Event()

    async def failing(attempt):
        # The other call runs while this one is inside its first attempt, so that its
        # records land among this call's.
        failing_started.set()
        await other_started.wait()
        return err("conn")

    async def other(attempt):
        await failing_started.wait()
        other_started.set()
        return ok(attempt)

    failed, _ = await asyncio.wait_for(asyncio.gather(
        core.execute_async(request(), failing), core.execute_async(request(), other)), WAIT_S)
    core.flush_events()
    ref = TRACE_IN_MESSAGE.search(failed["error"]["message"]).group(1)
    run, seq = ref.split("#")
    records = feed_records(run)
    mine = [r for r in records[int(seq):] if r.get("call") == failed["trace_id"]]
    assert len(mine) < len(records) - int(seq)  # the other call is interleaved

    raw = ok_output("trace", ref, "--json").splitlines()
    assert [json.loads(line) for line in raw] == mine
    events = [row[1] for row in table(ok_output("trace", ref))[2:]]
    assert events == ["call_start", "attempt_start", "attempt_error", "backoff",
                      "attempt_start", "attempt_error", "call_end"]


def test_trace_reads_a_call_across_the_files_of_a_rotated_feed(monkeypatch):
    # Files of at most 500 bytes, about six records each: every call of three attempts
    # spans files, and with 3000 bytes kept the first calls' files are deleted.
    monkeypatch.setenv("VORN_EVENTS", "1")
    monkeypatch.setenv("VORN_EVENTS_MAX_BYTES", "500")
    monkeypatch.setenv("VORN_EVENTS_KEEP_BYTES", "3000")
    core = vorn_core.VornCore(paused=True)
    core.configure({"target": {"api": {"retry": {"attempts": 3, "schedule": "fixed(5ms)"}}}})
    outs = [core.execute(request(), lambda attempt: err("conn")) for _ in range(10)]
    core.flush_events()
    refs = [TRACE_IN_MESSAGE.search(out["error"]["message"]).group(1) for out in outs]
    run = refs[0].split("#")[0]

    def part(path):  # RUN.ndjson is part 0, RUN.N.ndjson part N
        return int(path.name.split(".")[1]) if path.name.count(".") == 2 else 0

    files = sorted(Path(".vorn", "events").iterdir(), key=part)
    assert part(files[0]) > 0  # the first files are gone
    placed = [(path.name, json.loads(line)) for path in files
              for line in path.read_text().splitlines()]

    seq = int(refs[-1].split("#")[1])
    mine = [(name, r) for name, r in placed
            if r["seq"] >= seq and r.get("call") == outs[-1]["trace_id"]]
    assert len({name for name, _ in mine}) > 1  # the call spans files
    raw = ok_output("trace", refs[-1], "--json").splitlines()
    assert [json.loads(line) for line in raw] == [r for _, r in mine]
    assert [row[1] for row in table(ok_output("trace", refs[-1]))[2:]] == [
        "call_start", "attempt_start", "attempt_error", "backoff", "attempt_start",
        "attempt_error", "backoff", "attempt_start", "attempt_error", "call_end"]

    done = vorn("trace", refs[0])
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == (
        f"vorn trace: run {run} has no record with seq {refs[0].split('#')[1]}: its oldest "
        f"file kept, {files[0]}, starts at seq {placed[0][1]['seq']} (older ones were "
        "deleted to keep the feed within its size)\n")


# --- flows and steps --------------------------------------------------------------------

CRASHING_CHILD = """
import os, signal, vorn_core
core = vorn_core.VornCore(journal_path=%r)
core.enter_flow(%r, "crashed", lease_ms=60000)
core.execute({"v": 1, "target": "shop", "op": "POST /reserve", "idempotent": True,
              "args_hash": "reserve"}, lambda attempt: {"status": "ok", "payload": {"held": 2}})
core.journal_random("py:random.randbytes#-", bytes([0, 1, 254, 255]))
def charge(attempt):
    os.kill(os.getpid(), signal.SIGKILL)  # dies with the step recorded as running
core.execute({"v": 1, "target": "shop", "op": "POST /charge", "idempotent": True,
              "args_hash": "charge"}, charge, idempotency_key="charge-key-7")
"""


@pytest.fixture
def journal_with_flows():
    """A journal with a completed flow whose step took three attempts, a failed flow, and a
    flow whose process was killed in the middle of a step; yields the killed child's pid."""
    core = vorn_core.VornCore(paused=True, journal_path=JOURNAL)
    core.configure({"target": {"shop": {"retry": {"attempts": 3, "schedule": "fixed(10ms)"}}}})
    core.enter_flow(EP, "done")
    assert core.journal_time("py:time.time#-", 1_700_000_000_123) == 1_700_000_000_123
    flaky = iter([err("http", http_status=502), err("conn"), ok({"order": 7, "note": "é"})])
    out = core.execute(request(target="shop", args_hash="pay"), lambda attempt: next(flaky))
    assert out["attempts"] == 3
    core.exit_flow("completed")
    core.enter_flow("py:shop.refund:main", "broken")
    core.exit_flow("failed")
    del core

    child = subprocess.Popen([sys.executable, "-c", CRASHING_CHILD % (JOURNAL, EP)],
                             stderr=subprocess.PIPE, text=True)
    _, errs = child.communicate(timeout=WAIT_S)
    assert child.returncode == -signal.SIGKILL, errs
    return child.pid


def test_flows_lists_every_flow_with_status_attempt_and_lease(journal_with_flows):
    rows = table(ok_output("flows"))
    assert rows[0] == ["FLOW_ID", "STATUS", "ATTEMPT", "LEASE_HOLDER", "LEASE_EXPIRES",
                       "CREATED", "UPDATED", "ERROR"]
    by_id = {row[0]: row for row in rows[1:]}
    assert list(by_id) == [f"{EP}#done#", "py:shop.refund:main#broken#", f"{EP}#crashed#"]
    stamp = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")

    done, failed, crashed = by_id.values()
    assert done[1:5] == ["completed", "1", "-", "-"]
    assert failed[1:5] == ["failed", "1", "-", "-"]
    assert crashed[1:3] == ["pending", "1"]  # its 60 s lease is live, but its holder is gone
    assert holder_of(journal_with_flows).fullmatch(crashed[3])
    assert all(stamp.fullmatch(cell) for row in by_id.values() for cell in row[5:7])
    assert [row[7] for row in by_id.values()] == ["-", "-", "-"]  # none recorded an error
    assert stamp.fullmatch(crashed[4])

    assert [r[0] for r in table(ok_output("flows", "--status", "pending"))[1:]] == [
        f"{EP}#crashed#"]
    assert table(ok_output("flows", "--status", "running"))[1:] == []
    assert [r[0] for r in table(ok_output("flows", "--entrypoint", EP,
                                          "--journal", "file:" + JOURNAL))[1:]] == [
        f"{EP}#done#", f"{EP}#crashed#"]


LAPSED_CHILD = """
import os, signal, vorn_core
core = vorn_core.VornCore(journal_path=%r)
core.enter_flow(%r, "lapsed", lease_ms=1)
os.kill(os.getpid(), signal.SIGKILL)  # its lease lapses a millisecond after its last renewal
"""


def test_a_running_flow_whose_lease_lapsed_or_whose_holder_ended_is_pending(journal_with_flows):
    child = subprocess.run([sys.executable, "-c", LAPSED_CHILD % (JOURNAL, EP)],
                           capture_output=True, text=True, timeout=WAIT_S)
    assert child.returncode == -signal.SIGKILL, child.stderr
    holder = vorn_core.VornCore(journal_path=JOURNAL)  # this process, alive: its flow runs
    holder.enter_flow(EP, "live", lease_ms=60_000)
    statuses = {row[0]: row[1] for row in table(ok_output("flows"))[1:]}
    assert statuses[f"{EP}#lapsed#"] == "pending"
    assert statuses[f"{EP}#crashed#"] == "pending"  # its 60 s lease is live, its process gone
    assert statuses[f"{EP}#live#"] == "running"
    for status, expected in [("pending", [f"{EP}#crashed#", f"{EP}#lapsed#"]),
                             ("running", [f"{EP}#live#"])]:
        assert [r[0] for r in table(ok_output("flows", "--status", status))[1:]] == expected


def test_steps_show_the_crashed_step_running_and_payloads_decoded(journal_with_flows):
    before = hashlib.sha256(Path(JOURNAL).read_bytes()).hexdigest()
    steps = json.loads(ok_output("steps", f"{EP}#crashed#", "--json"))
    assert [(s["seq"], s["step_key"], s["kind"], s["status"]) for s in steps] == [
        (0, "flow:attempt", "marker", "ok"),
        (1, "shop#reserve", "effect", "ok"),
        (2, "py:random.randbytes#-", "random", "ok"),
        (3, "shop#charge", "effect", "running"),
    ]
    reserve, draw, charge = steps[1:]
    assert (reserve["payload"], reserve["attempt"]) == ({"held": 2}, 1)
    assert (draw["payload"], draw["payload_hex"]) == (None, "0001feff")
    assert charge["payload"] == {"idempotency_key": "charge-key-7"}
    assert (charge["attempt"], charge["ended_at"], charge["duration_ms"]) == (0, None, None)
    assert all("payload_note" not in s for s in steps)

    rows = table(ok_output("steps", f"{EP}#crashed#"))
    assert rows[0] == ["SEQ", "STEP_KEY", "REQUEST", "KIND", "STATUS", "ATTEMPT", "ERROR",
                       "STARTED", "ENDED", "DURATION_MS", "PAYLOAD"]
    assert rows[3][:7] == ["2", "py:random.randbytes#-", "-", "random", "ok", "0", "-"]
    assert rows[3][9:] == ["0", "hex:0001feff"]
    assert rows[4][:7] == ["3", "shop#charge", "-", "effect", "running", "0", "-"]
    assert rows[4][8:] == ["-", "-", '{"idempotency_key":"charge-key-7"}']

    done = json.loads(ok_output("steps", f"{EP}#done#", "--json"))
    assert [(s["kind"], s["attempt"], s["payload"]) for s in done[1:]] == [
        ("time", 0, 1_700_000_000_123), ("effect", 3, {"note": "é", "order": 7})]
    # Reading changed nothing in the journal file.
    assert hashlib.sha256(Path(JOURNAL).read_bytes()).hexdigest() == before


def test_a_payload_that_does_not_decode_is_a_note(journal_with_flows):
    db = sqlite3.connect(JOURNAL)
    with db:
        db.execute("UPDATE steps SET payload = ?1 WHERE step_key = 'shop#reserve'",
                   (bytes([0xc1, 0x05]),))
    db.close()
    (step,) = [s for s in json.loads(ok_output("steps", f"{EP}#crashed#", "--json"))
               if s["step_key"] == "shop#reserve"]
    assert (step["payload"], step["payload_hex"], step["payload_note"]) == (
        None, "c105", "undecodable payload, 2 bytes")
    assert "(undecodable payload, 2 bytes) hex:c105" in ok_output("steps", f"{EP}#crashed#")


LONG = "card declined by the issuer, " + "x" * 100

# name -> (the error the flow records, or raw bytes of its seq-0 marker's payload; the
# ERROR cell of the table; "error" of --json)
FLOW_ERRORS = {
    "type and message": ({"type": "shop.PaymentDeclined", "message": "card declined"},
                         "shop.PaymentDeclined: card declined",
                         {"type": "shop.PaymentDeclined", "message": "card declined"}),
    "long message shortened, whole in json": (
        {"type": "shop.PaymentDeclined", "message": LONG},
        ("shop.PaymentDeclined: " + LONG)[:60] + "...",
        {"type": "shop.PaymentDeclined", "message": LONG}),
    "lines joined": ({"type": "ValueError", "message": "bad\n   input\n"},
                     "ValueError: bad input", {"type": "ValueError", "message": "bad\n   input\n"}),
    "control characters escaped": ({"type": "x.E", "message": "\x1b[31mred"}, "x.E: \\x1b[31mred",
                                   {"type": "x.E", "message": "\x1b[31mred"}),
    # Written by another front end, or damaged: never a failure of the listing.
    "not an object": (b"\x82\xa6schema\xacvorn.step/v1\xa7payload\x92\x01\x02", "-", None),
    "error of another shape": (b"\x81\xa5error\xa4oops", '"oops"', "oops"),
    "undecodable record": (b"\xc1", "-", None),
}


def test_flows_show_the_error_a_failed_flow_recorded():
    core = vorn_core.VornCore(paused=True, journal_path=JOURNAL)
    for name, (error, _, _) in FLOW_ERRORS.items():
        flow = core.open_flow(EP, name)
        flow.exit("failed", error=error if isinstance(error, dict) else None)
    del core
    db = sqlite3.connect(JOURNAL)
    with db:
        for name, (error, _, _) in FLOW_ERRORS.items():
            if isinstance(error, bytes):
                db.execute("UPDATE steps SET payload = ?1 WHERE flow_id = ?2 AND seq = 0",
                           (error, f"{EP}#{name}#"))
    db.close()

    cells = {row[0]: row[7] for row in table(ok_output("flows"))[1:]}
    listed = {f["flow_id"]: f for f in json.loads(ok_output("flows", "--json"))}
    for name, (_, cell, whole) in FLOW_ERRORS.items():
        assert cells[f"{EP}#{name}#"] == cell, name
        assert listed[f"{EP}#{name}#"]["error"] == whole, name
    one = listed[f"{EP}#type and message#"]
    assert (one["status"], one["attempt"], one["entrypoint"], one["lease_holder"]) == (
        "failed", 1, EP, None)
    assert set(one) == {"flow_id", "entrypoint", "status", "attempt", "lease_holder",
                        "lease_expires", "created_at", "updated_at", "error"}
    assert [f["flow_id"] for f in json.loads(ok_output("flows", "--json", "--status",
                                                        "completed"))] == []


ENVELOPE = {"status": 201, "headers": [["Content-Type", "application/json"]], "body_b64": "e30="}

# step -> (the payload its effect returned, the REQUEST cell, "method" and "path" of --json)
HTTP_STEPS = {
    "new": ({**ENVELOPE, "method": "POST", "path": "/orders/7/items", "idempotency_key": "k"},
            "POST /orders/7/items", ("POST", "/orders/7/items")),
    "recorded before requests were": (ENVELOPE, "-", (None, None)),
    "not an envelope": ({"method": "GET", "path": "/x"}, "-", (None, None)),
    "method not a string": ({**ENVELOPE, "method": 1, "path": "/x"}, "-", (None, None)),
}


def test_steps_show_the_request_of_an_http_step():
    core = vorn_core.VornCore(paused=True, journal_path=JOURNAL)
    core.enter_flow(EP, "http")
    for name, (payload, _, _) in HTTP_STEPS.items():
        core.execute(request(target="shop", args_hash=name), lambda attempt: ok(payload))
    core.exit_flow("completed")
    del core

    rows = {row[1]: row for row in table(ok_output("steps", f"{EP}#http#"))[1:]}
    steps = {s["step_key"]: s for s in json.loads(ok_output("steps", f"{EP}#http#", "--json"))}
    for name, (payload, cell, (method, path)) in HTTP_STEPS.items():
        assert rows[f"shop#{name}"][2] == cell, name
        step = steps[f"shop#{name}"]
        assert (step["method"], step["path"], step["payload"]) == (method, path, payload), name
    assert (steps["flow:attempt"]["method"], steps["flow:attempt"]["path"]) == (None, None)


def dead_flow(core, name):
    """Enters the flow until the attempt cap marks it dead."""
    for _ in range(4):
        try:
            core.enter_flow(EP, name)
        except vorn_core.VornCoreError as e:
            assert e.code == "VORN-E032"
            return
        core.exit_flow("failed")
    raise AssertionError(f"flow {name} did not die")


@pytest.fixture
def journal_with_every_status():
    core = vorn_core.VornCore(paused=True, journal_path=JOURNAL)
    dead_flow(core, "dead")
    core.enter_flow(EP, "done")
    core.exit_flow("completed")
    core.enter_flow(EP, "broken")
    core.exit_flow("failed")
    core.enter_flow(EP, "open", lease_ms=60_000)  # running, held by this live handle
    return core


# flow -> (exit status, the one line of stdout or stderr)
REVIVALS = {
    "dead": (0, f"revived {EP}#dead#: it is failed now, with its entries counted from zero; "
                "its next call resumes it\n"),
    "done": (1, f"vorn flows: flow '{EP}#done#' is completed, not dead: only a dead flow is "
                "revived\n"),
    "broken": (1, f"vorn flows: flow '{EP}#broken#' is failed, not dead: only a dead flow is "
                  "revived\n"),
    "open": (1, f"vorn flows: flow '{EP}#open#' is running, not dead: only a dead flow is "
                "revived\n"),
    "missing": (1, f"vorn flows: journal {JOURNAL}: no flow '{EP}#missing#'\n"),
}


@pytest.mark.parametrize("name", REVIVALS)
def test_revive_turns_only_a_dead_flow_back_into_a_failed_one(journal_with_every_status, name):
    status, line = REVIVALS[name]
    before = {f["flow_id"]: (f["status"], f["attempt"])
              for f in json.loads(ok_output("flows", "--json"))}
    done = vorn("flows", "revive", f"{EP}#{name}#", "--journal", JOURNAL)
    assert (done.returncode, done.stdout if status == 0 else done.stderr) == (status, line)
    assert (done.stderr if status == 0 else done.stdout) == ""
    after = {f["flow_id"]: (f["status"], f["attempt"])
             for f in json.loads(ok_output("flows", "--json"))}
    if status == 0:
        # Failed, and its entries count from zero: its next call resumes it.
        assert after.pop(f"{EP}#{name}#") == ("failed", 0)
        before.pop(f"{EP}#{name}#")
        info = journal_with_every_status.enter_flow(EP, name)
        assert (info["status"], info["replay"]) == ("failed", False)
    assert after == before  # nothing else changed


@pytest.mark.parametrize("args, status, pattern", [
    (["flows", "revive"], 2, r"revive: missing FLOW_ID"),
    (["flows", "revive", "a", "b"], 2, r"unexpected argument"),
    (["flows", "revive", "a", "--status", "dead"], 2, r"unknown option '--status'"),
    (["flows", "revive", "a", "--journal", "missing.db"], 1,
     r"no journal at missing\.db \(no such file\)"),
])
def test_revive_usage_and_a_missing_journal(args, status, pattern):
    done = vorn(*args)
    assert (done.returncode, done.stdout) == (status, "")
    assert re.fullmatch(r"vorn flows: " + pattern + r".*\n", done.stderr), done.stderr
    assert not os.path.exists("missing.db")


def test_texts_from_the_journal_cannot_break_or_steer_the_table():
    core = vorn_core.VornCore(paused=True, journal_path=JOURNAL)
    core.enter_flow("py:evil\n\x1b[31mred", "h\x85\t")
    core.execute(request(target="shop\x9b", args_hash="a"), lambda attempt: ok("\x9b31m\x07"))
    core.exit_flow("completed")
    del core
    db = sqlite3.connect(JOURNAL)
    with db:  # a lease that never expires (a saturated ttl) has no calendar date
        db.execute("UPDATE flows SET lease_holder = 'pid-1', lease_expires = ?1",
                   (2**63 - 1,))
    db.close()

    (header, row) = ok_output("flows").splitlines()
    assert row.startswith("py:evil\\n\\x1b[31mred#h\\xc2\\x85\\t#  completed")
    assert table(row)[0][3:5] == ["pid-1", "9223372036854775807"]
    # JSON output escapes C1 controls (U+0080 to U+009F) as well as C0 ones.
    text = ok_output("steps", "py:evil\n\x1b[31mred#h\x85\t#", "--json")
    assert not any(0x80 <= ord(c) < 0xa0 or (ord(c) < 0x20 and c != "\n") for c in text)
    assert [(step["step_key"], step["payload"]) for step in json.loads(text)] == [
        ("flow:attempt", None), ("shop\x9b#a", "\x9b31m\x07")]
    assert "shop\\u009b#a" in text


# --- broken inputs ----------------------------------------------------------------------


def make_journal(path="real.db"):
    core = vorn_core.VornCore(paused=True, journal_path=path)
    core.enter_flow(EP, "one")
    core.execute(request(args_hash="a"), lambda attempt: ok({"x": "y" * 5000}))
    core.exit_flow("completed")
    del core
    return path


def truncated_journal():
    data = Path(make_journal()).read_bytes()
    Path("cut.db").write_bytes(data[:len(data) // 2])
    return "cut.db"


def foreign_database():
    db = sqlite3.connect("other.db")
    with db:
        db.execute("CREATE TABLE invoices (id INTEGER PRIMARY KEY, total REAL)")
    db.close()
    return "other.db"


def feed_with_malformed_line():
    Path("feeds").mkdir()
    Path("feeds", "r1-0001.ndjson").write_text(
        '{"v":1,"seq":0,"ms":0,"event":"run_start","run":"r1-0001"}\n'
        '{"v":1,"seq":1,"ms":0,"event":"call_start","call":"t-000001","target":"a","op":"x"}\n'
        '{"v":1,"seq":2,"ms":0,"event":"attempt_start","call":"t-0\n'
        '{"v":1,"seq":3,"ms":0,"event":"call_end","call":"t-000001","target":"a",'
        '"result":"ok","attempts":1}\n')
    return "feeds"


def a_feed():
    core = vorn_core.VornCore(paused=True)
    core.execute(request(), lambda attempt: ok(1))
    core.flush_events()
    (path,) = Path(".vorn", "events").iterdir()
    return path.stem


# (setup returning a value substituted for {} in the arguments, arguments, exit status,
# pattern the one stderr line must match after "vorn...: ").
BROKEN = {
    "missing journal": (None, ["flows", "--journal", "missing.db"], 1,
                        r"no journal at missing\.db \(no such file\)"),
    "default journal missing": (None, ["steps", "f"], 1,
                                r"no journal at \.vorn/journal\.db \(no such file\)"),
    "text file as journal": (lambda: Path("notes.txt").write_text("x" * 5000) and "notes.txt",
                             ["flows", "--journal", "{}"], 1,
                             r"journal notes\.txt: file is not a database"),
    "directory as journal": (lambda: os.mkdir("dir.db") or "dir.db", ["flows", "--journal", "{}"],
                             1, r"no journal at dir\.db \(it is a directory\)"),
    "truncated database": (truncated_journal, ["steps", f"{EP}#one#", "--journal", "{}"], 1,
                           r"journal cut\.db: database disk image is malformed"),
    "database of another program": (foreign_database, ["flows", "--journal", "file:{}"], 1,
                                    r"journal other\.db: not a vorn journal "
                                    r"\(it has no vorn_meta table\)"),
    "unknown flow": (make_journal, ["steps", "py:nope#x#", "--journal", "{}"], 1,
                     r"journal real\.db: no flow 'py:nope#x#'"),
    "unknown run": (None, ["trace", "1a2b3c4d5e6-0000#1"], 1,
                    r"run 1a2b3c4d5e6-0000 not found: no file "
                    r"\.vorn/events/1a2b3c4d5e6-0000\.ndjson"),
    "unknown seq": (a_feed, ["trace", "{}#999"], 1, r"run \S+ has no record with seq 999"),
    "seq of another record": (a_feed, ["trace", "{}#0"], 1,
                              r"record \S+#0 is not a call_start but run_start"),
    "no command": (None, [], 2, r"missing COMMAND \(see \"vorn --help\"\)"),
    "unknown command": (None, ["replay"], 2, r"unknown command 'replay'"),
    "trace without reference": (None, ["trace"], 2, r"missing RUN#SEQ"),
    "not a trace reference": (None, ["trace", "../../etc/passwd#1"], 2,
                              r"'\.\./\.\./etc/passwd#1' is not a trace reference RUN#SEQ"),
    "seq out of range": (None, ["trace", "abc#18446744073709551616"], 2,
                         r"'abc#18446744073709551616' is not a trace reference"),
    "unknown option": (None, ["flows", "--verbose"], 2, r"unknown option '--verbose'"),
    "option without value": (None, ["steps", "f", "--journal"], 2, r"--journal needs a value"),
    "unknown status": (None, ["flows", "--status", "Running"], 2, r"unknown status 'Running'"),
    "steps without flow": (None, ["steps"], 2, r"missing FLOW_ID"),
    "empty file location": (None, ["flows", "--journal", "file:"], 2,
                            r"--journal needs a path"),
    "flag with a value": (None, ["trace", "a#1", "--json=yes"], 2, r"--json takes no value"),
    "policy without subcommand": (None, ["policy"], 2, r"missing explain"),
    "policy without URL": (None, ["policy", "explain"], 2, r"missing URL"),
    "policy URL without host": (None, ["policy", "explain", "http:///x", "--policy", "p"], 2,
                                r"not a URL with a host: 'http:///x'"),
    "policy without file": (None, ["policy", "explain", "http://a/"], 2,
                            r"missing --policy FILE"),
    "policy file missing": (None, ["policy", "explain", "http://a/", "--policy", "none.json"],
                            1, r"cannot read the policy file 'none.json'"),
    "policy file invalid": (lambda: Path("p.json").write_text('{"target": {"a": {"rate": 1}}}'),
                            ["policy", "explain", "http://a/", "--policy", "p.json"], 1,
                            r"the policy file 'p.json': policy invalid at target\.a\.rate"),
}


@pytest.mark.parametrize("setup, args, status, pattern", BROKEN.values(), ids=BROKEN.keys())
def test_broken_input_is_one_line_and_its_exit_status(setup, args, status, pattern, feed_on):
    value = setup() if setup else None
    done = vorn(*(a.replace("{}", str(value)) for a in args))
    assert (done.returncode, done.stdout) == (status, "")
    assert done.stderr.endswith("\n") and done.stderr.count("\n") == 1, done.stderr
    assert re.fullmatch(r"vorn( \w+)?: " + pattern + r".*\n", done.stderr), done.stderr
    assert not os.path.exists("missing.db") and not os.path.exists(JOURNAL)  # never created


def test_a_locked_database_is_reported_not_waited_for():
    path = make_journal()
    holder = sqlite3.connect(path, isolation_level=None)
    holder.execute("PRAGMA locking_mode = EXCLUSIVE")
    holder.execute("BEGIN EXCLUSIVE")  # in exclusive locking mode, readers are kept out too
    try:
        done = vorn("flows", "--journal", path)
    finally:
        holder.close()
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == "vorn flows: journal real.db: database is locked\n"


def test_a_feed_whose_last_line_was_cut_shows_the_call_so_far(feed_on):
    core = vorn_core.VornCore(paused=True)
    core.configure({"target": {"api": {"retry": {"attempts": 2, "schedule": "fixed(5ms)"}}}})
    out = core.execute(request(), lambda attempt: err("conn"))
    core.flush_events()
    run, seq = TRACE_IN_MESSAGE.search(out["error"]["message"]).group(1).split("#")
    path = Path(".vorn", "events", run + ".ndjson")
    lines = path.read_bytes().splitlines(keepends=True)
    path.write_bytes(b"".join(lines[:-1]) + lines[-1][:20])  # the call_end's write stopped

    text = ok_output("trace", f"{run}#{seq}")
    assert [row[1] for row in table(text)[2:-1]][-1] == "attempt_error"
    assert text.endswith("(no call_end: the feed ends before the call did; it was still "
                         "running, or its process stopped)\n")


def test_a_damaged_feed_line_is_skipped_and_counted():
    feeds = feed_with_malformed_line()
    text = ok_output("trace", "r1-0001#1", "--dir", feeds)
    assert [row[1] for row in table(text)[2:-1]] == ["call_start", "call_end"]
    assert text.endswith("(1 damaged line of the feed skipped: not records, as a write cut "
                         "short by a full disk leaves)\n")
    done = vorn("trace", "r1-0001#1", "--dir", feeds, "--json")
    assert done.returncode == 0
    assert [json.loads(line)["event"] for line in done.stdout.splitlines()] == [
        "call_start", "call_end"]
    assert done.stderr.startswith("(1 damaged line")


@pytest.mark.parametrize("args", [["--help"], ["-h"], ["trace", "--help"], ["flows", "-h"],
                                  ["steps", "--help"], ["steps", "x", "--json", "--help"],
                                  ["policy", "--help"]])
def test_help_is_printed_and_succeeds(args):
    text = ok_output(*args)
    assert text.startswith("usage: vorn ")
    assert "Exit status: 0" in text


POLICY = {"defaults": {"outbound": {"timeout": "30s"}},
          "target": {"api.shop.test": {"retry": {"attempts": 2}},
                     "api.shop.test/orders/*": {"timeout": "1s"},
                     "POST *.shop.test/charges/*": {"timeout": "4s"}}}


@pytest.mark.parametrize("url, method, key", [
    ("https://api.shop.test/orders/1", "GET", "api.shop.test"),
    ("https://user@PAY.shop.test:443/charges/1?x=1#f", "post", "POST *.shop.test/charges/*"),
    ("http://[::1]:8080/charges/1", "POST", None),
    ("https://api.openai.com/v1/chat", "POST", None),
])
def test_policy_explain_gives_what_the_module_resolves(url, method, key):
    Path("policy.json").write_text(json.dumps(POLICY))
    core = vorn_core.VornCore(paused=True)
    core.configure(POLICY)
    parts = urllib.parse.urlsplit(url)
    target = core.resolve_target(method.upper(), parts.hostname, parts.scheme, parts.port,
                                 parts.path)
    got = json.loads(ok_output("policy", "explain", url, "--policy", "policy.json",
                               "--method", method, "--json"))
    assert got == {"target": target, "key": key, "policy": core.resolved(target),
                   "shadowed": [{"key": k, "by": by} for k, by in core.shadowed_keys()]}
    assert got["shadowed"] == [{"key": "api.shop.test/orders/*", "by": "api.shop.test"}]

    text = ok_output("policy", "explain", url, "--policy", "policy.json", "--method", method)
    assert text.splitlines()[0] == f"{method.upper()} {url}"
    assert text.splitlines()[1] == (f"key: {key}" if key else
                                    f"key: none (runs as {target}, with the defaults only)")
    assert text.endswith("never matches: api.shop.test/orders/* (its requests resolve to "
                         "api.shop.test)\n")


# --- PostgreSQL ---------------------------------------------------------------------------


@pytest.fixture
def scratch():
    if ADMIN is None:
        pytest.skip(NO_POSTGRES)
    db = ScratchDatabase()
    try:
        yield db
    finally:
        db.drop()


def test_a_postgres_journal_is_read_without_changing_it(scratch):
    location = scratch.store.location
    core = vorn_core.VornCore(paused=True)
    core.configure({"journal": location})
    core.enter_flow(EP, "pg")
    core.execute(request(target="shop", args_hash="a"), lambda attempt: ok({"pg": True}))
    core.exit_flow("completed")
    del core

    rows = table(ok_output("flows", "--journal", location))
    assert [r[:3] for r in rows[1:]] == [[f"{EP}#pg#", "completed", "1"]]
    steps = json.loads(ok_output("steps", f"{EP}#pg#", "--journal", location, "--json"))
    assert [(s["step_key"], s["payload"]) for s in steps] == [("flow:attempt", None),
                                                              ("shop#a", {"pg": True})]


def test_revive_on_a_postgres_journal(scratch):
    location = scratch.store.location
    core = vorn_core.VornCore(paused=True)
    core.configure({"journal": location})
    dead_flow(core, "pg-dead")
    assert ok_output("flows", "revive", f"{EP}#pg-dead#", "--journal", location).startswith(
        f"revived {EP}#pg-dead#: ")
    assert [(f["status"], f["attempt"]) for f in json.loads(
        ok_output("flows", "--journal", location, "--json"))] == [("failed", 0)]
    done = vorn("flows", "revive", f"{EP}#pg-dead#", "--journal", location)
    assert (done.returncode, done.stderr) == (
        1, f"vorn flows: flow '{EP}#pg-dead#' is failed, not dead: only a dead flow is revived\n")


def test_a_postgres_database_without_a_journal_is_refused_and_left_empty(scratch):
    location = scratch.store.location
    done = vorn("flows", "--journal", location)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.endswith(": not a vorn journal (it has no vorn_meta table)\n")
    assert scratch.store.sql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'") == [
        (0,)]


@pytest.mark.parametrize("location, shown", [
    ("postgres://vorn:s3cret@127.0.0.1:1/app?connect_timeout=2",
     "postgres://***@127.0.0.1:1/app?connect_timeout=2"),
    # libpq decodes a parameter's name: this one is the password.
    ("postgresql://vorn@127.0.0.1:1/app?pass%77ord=s3cret&connect_timeout=2",
     "postgresql://***@127.0.0.1:1/app?pass%77ord=***&connect_timeout=2"),
])
def test_postgres_credentials_never_reach_a_message(location, shown):
    # Nothing listens on port 1; the password must not appear in the refusal.
    done = vorn("flows", "--journal", location)
    assert done.returncode == 1 and done.stderr.count("\n") == 1
    assert done.stderr.startswith(f"vorn flows: journal {shown}: ")
    assert "s3cret" not in done.stderr
