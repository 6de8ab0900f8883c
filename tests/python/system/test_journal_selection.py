"""A policy's journal key from Python: which store a location opens, when configuring it
again keeps the open journal, what a failed open reports and leaves in force, that the
interpreter keeps running while an open waits on a server, and a flow that outlives a
restart of its PostgreSQL server."""

import logging
import os
import socket
import subprocess
import threading
import time

import pytest

from vorn_core import VornCore, VornCoreError

from conftest import Script, ok, request
from journal_backends import RESTART, SqliteStore

EP = "py:ledger.post:main"
WAIT_S = 20
SQLITE_ADVICE = (". Check the path and directory permissions, or drop the `journal` key to use "
                 "the default .vorn/journal.db.")
POSTGRES_ADVICE = (". Check the connection string, that the server is reachable, and that the "
                   "connecting role can create tables, or drop the `journal` key to use the "
                   "default .vorn/journal.db.")


def step(name):
    return request(target="ledger", op=f"POST /{name}", args_hash=name)


def policy_location(backend):
    """The journal key naming the backend's store."""
    return backend.location if backend.name == "postgres" else "file:" + backend.location


def flow_ids(path):
    """The flows recorded in an SQLite journal file."""
    return [r[0] for r in SqliteStore(str(path)).sql("SELECT flow_id FROM flows ORDER BY 1")]


def settled_sessions(backend, expected):
    """The database sessions open on the store (eight per PostgreSQL journal), once they
    reach `expected` or a bounded wait ends: a closed session leaves the server's list a
    moment after the client hung up."""
    deadline = time.monotonic() + WAIT_S
    while (count := backend.connections()) != expected and time.monotonic() < deadline:
        time.sleep(0.01)
    return count


# --- selecting a store -------------------------------------------------------------------


def test_a_named_location_makes_the_handle_persistent(backend):
    core = VornCore(paused=True)
    assert core.persistent is False
    core.configure({"journal": policy_location(backend)})
    assert core.persistent is True
    flow_id = core.enter_flow(EP, "h1")["flow_id"]
    assert backend.sql("SELECT flow_id, status FROM flows") == [(flow_id, "running")]


@pytest.mark.parametrize("backend", ["postgres"], indirect=True)
def test_a_postgres_uri_as_journal_path_opens_the_database(backend, tmp_path, monkeypatch):
    # Taken as a file path, the URI once made an SQLite journal under ./postgres:/.
    monkeypatch.chdir(tmp_path)
    core = VornCore(paused=True, journal_path=backend.location)
    flow_id = core.enter_flow(EP, "h1")["flow_id"]
    assert backend.sql("SELECT flow_id, status FROM flows") == [(flow_id, "running")]
    assert list(tmp_path.iterdir()) == []

    server = RefusingPort()
    try:
        with pytest.raises(VornCoreError) as raised:
            VornCore(journal_path=f"postgresql://alice:s3cret@127.0.0.1:{server.port}/app")
    finally:
        server.close()
    assert raised.value.message.startswith(
        f"journal open postgresql://***@127.0.0.1:{server.port}/app: "), raised.value.message
    assert "s3cret" not in raised.value.message
    assert list(tmp_path.iterdir()) == []


def test_relative_file_location_opens_under_the_working_directory(tmp_path):
    core = VornCore(paused=True)
    core.configure({"journal": "file:state/j.db"})
    path = tmp_path / "state" / "j.db"
    assert path.is_file()
    flow_id = core.enter_flow(EP, "h1")["flow_id"]
    assert flow_ids(path) == [flow_id]


# (backend, first location, second location, whether the second keeps the open journal);
# {pg} is the test database's location, {cwd} the working directory.
SAME_LOCATION_CASES = [
    ("sqlite", "file:state/journal.db", "file:state/journal.db", True),
    ("sqlite", "file:state/journal.db", "file:state//./journal.db", True),
    ("sqlite", "file:state/journal.db", "file:{cwd}/state/journal.db", True),
    ("sqlite", "file:state/journal.db", "file:state/../state/journal.db", False),
    ("postgres", "{pg}", "{pg}", True),
    ("postgres", "{pg}", "{pg}?application_name=other", False),
]


@pytest.mark.parametrize("backend, first, second, kept", SAME_LOCATION_CASES,
                         indirect=["backend"])
def test_configuring_the_same_location_keeps_the_open_journal(backend, first, second, kept):
    places = {"pg": backend.location if backend.name == "postgres" else "", "cwd": os.getcwd()}
    postgres = backend.name == "postgres"
    core = VornCore(paused=True)
    core.configure({"journal": first.format(**places)})
    flow_id = core.enter_flow(EP, "h1")["flow_id"]
    core.execute(step("a"), Script(ok(1)))
    backend.sql("INSERT INTO cache (key, value, expires_at) VALUES ('expired', ?1, 0)", b"\0")

    core.configure({"journal": second.format(**places)})
    # Opening a journal purges expired cache entries: a kept journal was not opened again.
    assert backend.sql("SELECT key FROM cache") == ([("expired",)] if kept else [])
    if postgres:
        # The open flow holds on to the journal it was entered with.
        assert settled_sessions(backend, 8 if kept else 16) == (8 if kept else 16)
    assert core.execute(step("b"), Script(ok(2)))["replayed"] is False
    core.exit_flow("completed")
    if postgres:
        assert settled_sessions(backend, 8) == 8  # the old journal closed with its last user
    assert [s["step_key"] for s in core.steps_for_flow(flow_id)] == [
        "flow:attempt", "ledger#a", "ledger#b"]
    assert backend.sql("SELECT status FROM flows") == [("completed",)]


def test_a_new_working_directory_opens_the_relative_location_anew(tmp_path, monkeypatch):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    core = VornCore(paused=True)
    monkeypatch.chdir(tmp_path / "a")
    core.configure({"journal": "file:state/j.db"})
    first = core.enter_flow(EP, "first")["flow_id"]
    core.exit_flow("completed")

    monkeypatch.chdir(tmp_path / "b")
    core.configure({"journal": "file:state/j.db"})
    second = core.enter_flow(EP, "second")["flow_id"]
    core.exit_flow("completed")
    assert flow_ids(tmp_path / "a" / "state" / "j.db") == [first]
    assert flow_ids(tmp_path / "b" / "state" / "j.db") == [second]
    assert [f["flow_id"] for f in core.flows_by_entrypoint(EP)] == [second]


# --- failed opens ------------------------------------------------------------------------


class RefusingPort:
    """A loopback port bound but not listening: connections are refused at once."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()


class SilentServer(RefusingPort):
    """A loopback port that takes connections and never answers them."""

    def __init__(self):
        super().__init__()
        self.sock.listen(16)


# (name, a place that cannot be opened, the location naming it, the location as shown)
FAILED_OPEN_CASES = [
    ("file parent is a file", None, "file:plain/j.db", "{cwd}/plain/j.db"),
    ("refused, user and password", RefusingPort,
     "postgres://alice:s3cret@127.0.0.1:{port}/app",
     "postgres://***@127.0.0.1:{port}/app"),
    ("silent server, connect_timeout", SilentServer,
     "postgres://alice:s3cret@127.0.0.1:{port}/app?connect_timeout=2",
     "postgres://***@127.0.0.1:{port}/app?connect_timeout=2"),
    ("refused, password parameter", RefusingPort,
     "postgres://127.0.0.1:{port}/app?user=alice&password=s3cret",
     "postgres://127.0.0.1:{port}/app?user=alice&password=***"),
    # libpq decodes a parameter's name, so this is the password too.
    ("refused, encoded password parameter, postgresql://", RefusingPort,
     "postgresql://127.0.0.1:{port}/app?user=alice&pass%77ord=s3cret",
     "postgresql://127.0.0.1:{port}/app?user=alice&pass%77ord=***"),
]


@pytest.mark.parametrize("place, location, shown", [c[1:] for c in FAILED_OPEN_CASES],
                         ids=[c[0] for c in FAILED_OPEN_CASES])
def test_failed_open_reports_and_keeps_the_previous_journal_and_policy(
        tmp_path, place, location, shown):
    (tmp_path / "plain").write_text("not a directory")
    core = VornCore(paused=True)
    core.configure({"journal": "file:first.db", "target": {"ledger": {"timeout": "5s"}}})
    server = place() if place else None
    try:
        values = {"cwd": str(tmp_path), "port": server.port if server else 0}
        with pytest.raises(VornCoreError) as raised:
            core.configure({"journal": location.format(**values),
                            "target": {"ledger": {"timeout": "9s"}}})
    finally:
        if server:
            server.close()

    advice = POSTGRES_ADVICE if location.startswith("postgres") else SQLITE_ADVICE
    head = "could not open the policy-selected journal at " + shown.format(**values) + ": "
    message = raised.value.message
    assert raised.value.code == "VORN-E040"
    assert message.startswith(head) and message.endswith(advice), message
    reason = message[len(head):-len(advice)]
    assert reason, message
    if location.startswith("postgres"):
        assert reason.startswith("journal storage error: "), message
        assert "s3cret" not in message and "alice:" not in message, message
    # Nothing of the failed document was applied: the policy and the journal stay.
    assert core.layer("ledger", "timeout") == "5s"
    flow_id = core.enter_flow(EP, "h1")["flow_id"]
    assert flow_ids(tmp_path / "first.db") == [flow_id]


def test_interpreter_runs_while_configure_waits_on_a_server():
    server = SilentServer()
    server.sock.settimeout(WAIT_S)
    done = threading.Event()
    failure = {}

    def configure():
        try:
            VornCore().configure({"journal": "postgres://alice:s3cret@127.0.0.1:"
                                  f"{server.port}/app?connect_timeout=10"})
        except VornCoreError as e:
            failure["message"] = e.message
        finally:
            done.set()

    waiting = threading.Thread(target=configure, daemon=True)
    waiting.start()
    try:
        conn, _ = server.sock.accept()
        with conn:
            conn.settimeout(WAIT_S)
            # The client's first packet has arrived and it now waits for the answer: this
            # thread runs Python meanwhile only if configure let go of the interpreter.
            assert conn.recv(1024)
            assert not done.is_set(), "configure held the interpreter lock while it waited"
        # Hanging up fails the open at once, long before its connect timeout.
        assert done.wait(WAIT_S)
    finally:
        server.close()
        waiting.join(WAIT_S)
    assert failure["message"].startswith(
        f"could not open the policy-selected journal at postgres://***@127.0.0.1:{server.port}"
        "/app?connect_timeout=10: journal storage error: ")


# --- a server restart --------------------------------------------------------------------

FLOW_LOGGER = "vornex_core.flow"


def restart_server():
    # The server is not the code under test: it gets none of the sanitizer runtimes that a
    # sanitized run preloads into this interpreter.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    subprocess.run(RESTART, shell=True, check=True, timeout=120, cwd="/", env=env)


@pytest.mark.restarts_server
@pytest.mark.parametrize("inside_step", [False, True], ids=["between-steps", "inside-a-step"])
@pytest.mark.parametrize("backend", ["postgres"], indirect=True)
def test_flow_continues_across_a_server_restart(backend, caplog, inside_step):
    if RESTART is None:
        pytest.skip("VORN_TEST_POSTGRES_RESTART is not set; run through scripts/test")
    caplog.set_level(logging.WARNING, logger=FLOW_LOGGER)
    core = backend.handle(paused=True)
    flow_id = core.enter_flow(EP, "restart")["flow_id"]
    names = [f"s{i}" for i in range(24)]
    for name in names[:4]:
        assert core.execute(step(name), Script(ok(name)))["result"] == "ok"

    def restarting(attempt):
        restart_server()  # after the step's running record, before its terminal one
        return ok(names[4])

    if inside_step:
        assert core.execute(step(names[4]), restarting)["result"] == "ok"
    else:
        restart_server()
        assert core.execute(step(names[4]), Script(ok(names[4])))["result"] == "ok"
    for name in names[5:]:
        out = core.execute(step(name), Script(ok(name)))
        assert (out["result"], out["payload"], out["replayed"]) == ("ok", name, False)
    core.exit_flow("completed")
    # Each worker notices its connection closed while idle and reconnects before sending
    # anything: not one journal operation failed, so no step went unrecorded.
    assert [r.getMessage() for r in caplog.records if r.name == FLOW_LOGGER] == []

    # Every step is on record and the completed flow replays all of them.
    replay = backend.handle(paused=True)
    assert replay.enter_flow(EP, "restart") == {"flow_id": flow_id, "replay": True,
                                                "status": "completed"}
    never = Script(ok("again"))
    for name in names:
        out = replay.execute(step(name), never)
        assert (out["result"], out["payload"], out["replayed"]) == ("ok", name, True), name
    assert never.calls == []
