"""vorn.cancel and `vorn flows cancel`: a flow ended as cancelled while another process
runs it, what that process does next, and how a cancelled flow comes back."""

import http.server
import os
import subprocess
import sys
import threading
import time

import pytest

import vorn
from support import HERE, child_env, needs_open_flow
from vorn._context import current_flow

pytestmark = needs_open_flow

import cancel_jobs  # noqa: E402  (the same durable functions as the child's)

ENTRYPOINTS = {"sync": "py:cancel.job", "async": "py:cancel.job_async",
               "http": "py:cancel.job_http"}


class CountingServer:
    """A local HTTP server that counts the requests it answers."""

    def __init__(self):
        counter = self
        self.requests = 0

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                counter.requests += 1
                body = b"served"
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/ship"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def server():
    s = CountingServer()
    yield s
    s.close()


def read_ledger(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return f.read().split("\n")[:-1]


def wait_for_line(path, line, child):
    deadline = time.monotonic() + 30
    while line not in read_ledger(path):
        assert child.poll() is None, child.communicate()
        assert time.monotonic() < deadline, f"{line!r} never came"
        time.sleep(0.01)


def cancel_with_tool(journal, flow_id):
    done = subprocess.run([os.environ["VORN_TOOL"], "flows", "cancel", flow_id,
                           "--journal", journal], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"cancelled {flow_id}\n"


def tool_listing(journal, status):
    done = subprocess.run([os.environ["VORN_TOOL"], "flows", "--journal", journal,
                           "--status", status], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize("kind, canceller", [
    ("sync", "api"), ("async", "tool"), ("http", "api"),
])
def test_a_cancelled_flow_finishes_its_step_in_flight_and_runs_no_other(
        journal, tmp_path, monkeypatch, server, kind, canceller):
    if canceller == "tool" and "VORN_TOOL" not in os.environ:
        pytest.skip("VORN_TOOL names no vorn tool")
    ledger = str(tmp_path / "ledger")
    monkeypatch.setenv("VORN_TEST_LEDGER", ledger)  # for the runs of this process too
    order = f"o-{kind}"
    args = [journal, kind, order] + ([server.url] if kind == "http" else [])
    child = subprocess.Popen([sys.executable, os.path.join(HERE, "cancel_jobs.py"), *args],
                             env=child_env(VORN_TEST_LEDGER=ledger), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for_line(ledger, f"{order} hold", child)
        vorn.configure(journal=journal)
        [running] = vorn.flows(entrypoint=ENTRYPOINTS[kind])
        assert running.status == "running"
        flow_id = running.flow_id

        if canceller == "api":
            vorn.cancel(flow_id)
        else:
            cancel_with_tool(journal, flow_id)
        assert vorn.flow(flow_id).status == "cancelled"  # while its step is still in flight

        out, err = child.communicate("let go\n", timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    assert out.startswith(f"cancelled: flow {flow_id} was cancelled; step 2 "), out
    assert "(VORN-E033)" in out

    # The step in flight was recorded; the next one never ran, nor was it recorded.
    assert read_ledger(ledger) == [f"{order} hold"]
    assert server.requests == 0
    steps = vorn.core().steps_for_flow(flow_id)
    assert [(s["status"], s["payload"]) for s in steps[1:]] == [("ok", "let go")]
    info = vorn.flow(flow_id)
    assert (info.status, info.error, info.result) == ("cancelled", None, None)
    assert [f.flow_id for f in vorn.flows(status="cancelled")] == [flow_id]
    assert vorn.flows(status="dead") == []
    assert vorn.pending_flows() == []
    if "VORN_TOOL" in os.environ:
        assert flow_id in tool_listing(journal, "cancelled")
        assert flow_id not in tool_listing(journal, "dead")

    # Never recovered; calling it again is refused until it is revived.
    assert [r for r in vorn.recover() if r.flow_id == flow_id] == []
    with pytest.raises(vorn.FlowCancelled) as refused:
        cancel_jobs.run(kind, order, server.url)
    assert refused.value.flow_id == flow_id
    assert refused.value.code == "VORN-E033"
    vorn.cancel(flow_id)  # cancelling it again changes nothing
    assert vorn.flow(flow_id).status == "cancelled"

    vorn.revive(flow_id)
    assert vorn.flow(flow_id).status == "failed"
    result = cancel_jobs.run(kind, order, server.url)
    # The recorded step replays (no second "hold", no read of stdin); the rest runs.
    assert result == ["let go", "served" if kind == "http" else "next"]
    assert read_ledger(ledger) == [f"{order} hold"] + ([] if kind == "http" else [f"{order} next"])
    assert server.requests == (1 if kind == "http" else 0)
    assert vorn.flow(flow_id).status == "completed"


def test_cancel_refuses_an_unknown_or_completed_flow(tmp_path, monkeypatch):
    journal = str(tmp_path / "journal.db")
    vorn.configure(journal=journal)
    monkeypatch.setenv("VORN_TEST_LEDGER", str(tmp_path / "ledger"))
    monkeypatch.setattr("sys.stdin", open(os.devnull))
    assert cancel_jobs.job("done") == ["released", "next"]
    [done] = vorn.flows()
    cases = [
        ("py:cancel.job#nothing#", LookupError, "the journal has no flow py:cancel.job#nothing#",
         1, "no flow 'py:cancel.job#nothing#'"),
        (done.flow_id, ValueError, f"flow {done.flow_id} is completed: a completed flow cannot "
         "be cancelled", 1, "is completed"),
    ]
    for flow_id, error, message, tool_exit, tool_says in cases:
        with pytest.raises(error) as raised:
            vorn.cancel(flow_id)
        assert str(raised.value).strip("'\"") == message
        if "VORN_TOOL" in os.environ:
            done_tool = subprocess.run([os.environ["VORN_TOOL"], "flows", "cancel", flow_id,
                                        "--journal", journal], capture_output=True, text=True)
            assert done_tool.returncode == tool_exit
            assert tool_says in done_tool.stderr, done_tool.stderr
    assert vorn.flow(done.flow_id).status == "completed"


def test_a_flow_that_returns_after_being_cancelled_raises_flow_cancelled(tmp_path):
    """The step in flight was the flow's last: the function returns, its result is not
    recorded and the flow stays cancelled."""
    vorn.configure(journal=str(tmp_path / "journal.db"))

    @vorn.step("py:tests.last")
    def last():
        vorn.cancel(current_flow.get().flow_id)  # as another process would, meanwhile
        return "done"

    @vorn.durable("py:tests.cancelled_last")
    def flow_fn():
        return last()

    with pytest.raises(vorn.FlowCancelled):
        flow_fn()
    [info] = vorn.flows()
    assert (info.status, info.result) == ("cancelled", None)
    assert [s["status"] for s in vorn.core().steps_for_flow(info.flow_id)[1:]] == ["ok"]
    ref = vorn.flow_ref(info.flow_id)
    assert ref.status() == "cancelled"
    with pytest.raises(vorn.FlowCancelled):
        ref.result(timeout=5)


@pytest.mark.parametrize("next_op", ["step", "time", "random_bytes", "sleep"])
def test_every_kind_of_next_step_raises_flow_cancelled_without_being_recorded(tmp_path,
                                                                              next_op):
    vorn.configure(journal=str(tmp_path / "journal.db"))
    ran = []

    @vorn.step("py:tests.cancelling")
    def cancelling():
        vorn.cancel(current_flow.get().flow_id)
        return "done"

    @vorn.step("py:tests.after")
    def after():
        ran.append("after")

    ops = {"step": after, "time": vorn.time, "random_bytes": lambda: vorn.random_bytes(4),
           "sleep": lambda: vorn.sleep(0)}

    @vorn.durable("py:tests.cancelled_midway")
    def flow_fn():
        cancelling()
        try:
            ops[next_op]()
        except vorn.FlowCancelled:
            ran.append("cancelled")
            raise

    with pytest.raises(vorn.FlowCancelled):
        flow_fn()
    assert ran == ["cancelled"]
    [info] = vorn.flows()
    assert info.status == "cancelled"
    assert len(vorn.core().steps_for_flow(info.flow_id)) == 2  # the marker, the first step
