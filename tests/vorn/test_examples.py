"""The programs of examples/ run against the local shop server, as a user would run them
(their types are checked by the mypy_examples ctest entry)."""

import os
import socket
import subprocess
import sys

from support import SOURCE_DIR, child_env, needs_open_flow


def run(name, *args, cwd):
    path = os.path.join(SOURCE_DIR, "examples", name)
    done = subprocess.run([sys.executable, path, *args], cwd=cwd, env=child_env(),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_retrying_client(shop, tmp_path):
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        closed = f"http://127.0.0.1:{sock.getsockname()[1]}/"
    lines = run("retrying_client.py", f"{shop.url}/flaky?key=ex&fail=2",
                f"{shop.url}/status/404", closed, cwd=tmp_path)
    assert lines[0] == f'{shop.url}/flaky?key=ex&fail=2: 200 {{"n": 3, "method": "GET", "body": ""}}'
    assert lines[1] == f'{shop.url}/status/404: 404 {{"status": 404}}'
    assert lines[2] == f"{closed}: failed: VORN-E010 conn"
    assert lines[3] == "127.0.0.1: 3 calls, 5 retries"  # 2 for the flaky one, 3 refused


def test_fanout(shop, tmp_path):
    assert run("fanout.py", shop.url, "40", cwd=tmp_path) == [
        "40 items, 80 attempts, 40 retries"]


@needs_open_flow
def test_durable_checkout_replays_once_completed(shop, tmp_path):
    first = run("durable_checkout.py", shop.url, "A-1", cwd=tmp_path)
    seen = len(shop.state.requests)
    assert seen == 3 and first[0].startswith("order A-1: ch_1 at ")
    assert run("durable_checkout.py", shop.url, "A-1", cwd=tmp_path) == first
    assert len(shop.state.requests) == seen  # replayed: nothing sent again
    charge = next(r for r in shop.state.requests if r["path"] == "/charge")
    assert charge["headers"]["Idempotency-Key"].startswith("vorn-")


@needs_open_flow
def test_the_demo_charges_once_across_the_kill(tmp_path):
    out = "\n".join(run("demo.py", cwd=tmp_path))
    assert out.count('"result": "order A-') == 2 and out.count("charged ch_1") == 2
    assert '"server saw": []' in out  # the completed checkout replays and sends nothing
    assert '"retries": 2' in out


def test_client_errors(tmp_path):
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        closed = f"http://127.0.0.1:{sock.getsockname()[1]}/orders"
    assert run("client_errors.py", closed, cwd=tmp_path) == [
        f"httpx: ConnectError after 2 attempts ({closed})",
        f"requests: ConnectionError after 2 attempts ({closed})",
        "aiohttp: ClientConnectorError after 2 attempts (VORN-E010)"]
