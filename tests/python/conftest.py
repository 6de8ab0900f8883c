"""Shared fixtures for the pytest suite, run against the module built by CMake."""

import gc
import os
import re
import signal
import socket
import subprocess
import sys

import pytest

import vorn_core
from journal_backends import ADMIN, BACKENDS, NO_POSTGRES, ScratchDatabase, SqliteStore

# A runner started in the background of a shell without job control (`pytest &`) has Ctrl-C
# ignored, and child interpreters inherit that, so tests that send one would hang. A
# handler of our own is reset to the default in every child instead.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture(autouse=True)
def _isolated_cwd(tmp_path, monkeypatch):
    # Every test runs in its own empty directory with the live feed switched off, so no
    # test writes into the source tree and feed files are only created where a test asks.
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("VORN_EVENTS_MAX_BYTES", raising=False)  # the feed's size limits at
    monkeypatch.delenv("VORN_EVENTS_KEEP_BYTES", raising=False)  # their defaults
    monkeypatch.setenv("VORN_EVENTS", "0")
    yield
    # A handle a test dropped inside a reference cycle (a caught error's traceback holds the
    # test's frame) keeps its active flow open until it is collected, and a flow is open in
    # only one handle of a process at a time: collected here, it does not keep the next
    # test's handles out of the same flow.
    gc.collect()


@pytest.fixture(params=BACKENDS)
def backend(request):
    """A fresh journal, once as an SQLite file and once as a PostgreSQL database (skipped
    without a test server): `handle()` makes a handle attached to it, `sql()` reaches its
    rows directly and `location` is what a child process needs to open it too."""
    if request.param == "sqlite":
        yield SqliteStore(os.path.join("state", "journal.db"))
        return
    if ADMIN is None:
        pytest.skip(NO_POSTGRES)
    db = ScratchDatabase()
    try:
        yield db.store
    finally:
        db.drop()


@pytest.fixture
def core():
    """A handle on a virtual clock: every wait completes instantly."""
    return vorn_core.VornCore(paused=True)


def request(target="api", op="GET /x", idempotent=True, **extra):
    req = {"v": 1, "target": target, "op": op, "idempotent": idempotent}
    req.update(extra)
    return req


def ok(payload=None):
    return {"status": "ok", "payload": payload}


def err(cls="conn", message="boom", **extra):
    out = {"status": "error", "class": cls, "message": message}
    out.update(extra)
    return out


class Script:
    """An effect that answers from a list of attempt results and counts its calls."""

    def __init__(self, *results):
        self.results = list(results)
        self.calls = []

    def __call__(self, attempt):
        self.calls.append(attempt)
        index = min(len(self.calls), len(self.results)) - 1
        return self.results[index]


SOURCE_DIR = os.environ.get("VORN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def holder_of(pid):
    """A pattern for the lease holder text of process `pid` on this host: its lineage (boot
    and PID namespace) and its start time in clock ticks."""
    return re.compile(rf"pid-{pid}@{re.escape(socket.gethostname())}:[0-9a-f]{{8}}-[0-9]+")


# The suite's root (conftest.py, journal_backends.py), put on a child interpreter's path.
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

# Helpers a child interpreter's script may start with: a flow step's request under the
# target "shop", and an ok attempt result.
CHILD_STEP_HELPERS = """
def step(name):
    return {"v": 1, "target": "shop", "op": "POST /" + name, "idempotent": True,
            "args_hash": name}

def ok(payload):
    return {"status": "ok", "payload": payload}
"""


def shop_step(name):
    """The request of CHILD_STEP_HELPERS' step(name), in the test's own process."""
    return request(target="shop", op="POST /" + name, args_hash=name)


def run_child(source, *args, timeout=60):
    """Runs `source` in a child interpreter that finds this suite's helpers; see
    finish_child."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [TESTS_DIR, env.get("PYTHONPATH")]))
    proc = subprocess.Popen([sys.executable, "-c", source, *map(str, args)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return finish_child(proc, timeout)


def finish_child(proc, timeout):
    """Waits for a child interpreter; fails the test (with the child's output) if it hangs.
    Returns (exit status, stdout, stderr)."""
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        pytest.fail(f"child hung\nstdout: {out}\nstderr: {err}")
    return proc.returncode, out, err
