"""A tour of vorn on the embedded default journal: an HTTP call retried by its policy, a
durable checkout whose worker is killed in the middle of the charge and resumed, the report,
and, last, the core's dict interface that the package is built on.

Run from the repository root with the module and the package on PYTHONPATH
(./scripts/demo does that). A local shop server in a thread stands in for the services.
"""

from __future__ import annotations

import http.server
import json
import os
import subprocess
import sys
import threading
import time
from typing import TYPE_CHECKING, Any

import httpx

import vorn
import vorn_core

if TYPE_CHECKING:
    from vorn_core import AttemptResult

POLICY: vorn.Policy = {
    "target": {
        "127.0.0.1": {"retry": {"attempts": 4, "schedule": "exp(50ms, x2, jitter)"},
                      "timeout": "2s"},
    }
}


def show(title: str, value: object = None) -> None:
    print(f"\n== {title}")
    if value is not None:
        print(json.dumps(value, indent=2) if not isinstance(value, str) else value)


class Shop(http.server.ThreadingHTTPServer):
    """A shop whose stock service is busy twice before it answers, and whose charges are
    kept by their Idempotency-Key: the same key charges once."""

    def __init__(self) -> None:
        super().__init__(("127.0.0.1", 0), ShopHandler)
        self.requests: list[str] = []
        self.busy_left = 2
        self.charges: dict[str, str] = {}
        self.charge_seen = threading.Event()  # set when a charge first arrives
        self.answer_charges = threading.Event()  # held until the demo lets charges answer

    def handle_error(self, request: Any, client_address: Any) -> None:
        pass  # a client that died with its request in flight

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.server_address[1]}"


class ShopHandler(http.server.BaseHTTPRequestHandler):
    server: Shop

    def log_message(self, format: str, *args: Any) -> None:
        pass

    def reply(self, status: int, body: object, headers: dict[str, str] | None = None) -> None:
        data = json.dumps(body).encode()
        self.send_response(status)
        for name, value in {"Content-Type": "application/json", **(headers or {})}.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self) -> None:
        self.server.requests.append(f"GET {self.path}")
        if self.server.busy_left > 0:
            self.server.busy_left -= 1
            self.reply(503, {"error": "busy"}, {"Retry-After": "0"})
        else:
            self.reply(200, {"sku": "tea", "in_stock": 12})

    def do_POST(self) -> None:
        key = self.headers.get("Idempotency-Key", "")
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.server.requests.append(f"POST {self.path} (Idempotency-Key {key[:13]}...)")
        if self.path == "/charge":
            charge = self.server.charges.setdefault(key, f"ch_{len(self.server.charges) + 1}")
            self.server.charge_seen.set()
            self.server.answer_charges.wait()
            self.reply(200, {"charge": charge})
        else:
            self.reply(200, {"ok": True})


@vorn.durable("py:demo.checkout", lease_ms=500)  # a crashed run is resumed 0.5 s after
def checkout(shop_url: str, order_id: str) -> str:
    with httpx.Client(transport=vorn.httpx.Transport(), base_url=shop_url) as shop:
        shop.post(f"/orders/{order_id}/reserve").raise_for_status()  # a journaled step
        charge = shop.post("/charge", json={"order": order_id, "cents": 4200})
        charge.raise_for_status()  # a POST: sent with an Idempotency-Key, never retried blind
        shop.post(f"/orders/{order_id}/ship").raise_for_status()
    return f"order {order_id} charged {charge.json()['charge']}"


def retried_call(shop: Shop) -> None:
    with httpx.Client(transport=vorn.httpx.Transport()) as client:
        response = client.get(f"{shop.url}/stock/tea")
    show("GET /stock/tea: the service was busy twice, the policy retried it",
         {"status": response.status_code, "body": response.json(), "server saw": shop.requests})


def killed_and_resumed(shop: Shop) -> None:
    shop.requests.clear()
    order = f"A-{time.time_ns()}"
    worker = subprocess.Popen([sys.executable, __file__, "--checkout", shop.url, order])
    shop.charge_seen.wait()
    worker.kill()  # the worker dies while its charge is in flight
    worker.wait()
    shop.answer_charges.set()
    show("a worker ran the checkout and was killed while its charge was in flight",
         {"exit status": worker.returncode, "server saw": shop.requests})

    shop.requests.clear()
    time.sleep(0.6)  # the dead worker's lease lapses
    result = checkout(shop.url, order)
    show("the checkout again: the reserve replayed from the journal, the charge re-sent "
         "with its first Idempotency-Key (charged once), then the rest",
         {"result": result, "server saw": shop.requests})

    shop.requests.clear()
    again = checkout(shop.url, order)
    show("and once more, completed: replayed, nothing sent",
         {"result": again, "server saw": shop.requests})


def core_dict_interface() -> None:
    # What the package is built on: requests, effects and outcomes as dicts. A paused handle
    # runs on a virtual clock, so the backoff waits take no real time.
    core = vorn_core.VornCore(paused=True)
    core.configure({"target": {"payments.test": {"retry": {"attempts": 3}}}})

    def effect(attempt: int) -> AttemptResult:
        if attempt < 3:
            return {"status": "error", "class": "conn", "message": "connection reset"}
        return {"status": "ok", "payload": {"charge": "ch_9"}}

    outcome = core.execute(
        {"v": 1, "target": "payments.test", "op": "POST /charge", "idempotent": True}, effect)
    show("the core's dict interface: one call, its outcome", outcome)


def main() -> None:
    vorn.configure(POLICY)  # the default handle; its journal is .vorn/journal.db
    shop = Shop()
    threading.Thread(target=shop.serve_forever, daemon=True).start()
    try:
        retried_call(shop)
        killed_and_resumed(shop)
        show("the report of the default handle", vorn.core().report()["targets"])
        core_dict_interface()
    finally:
        shop.shutdown()


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--checkout":
        vorn.configure(POLICY)
        checkout(sys.argv[2], sys.argv[3])
    else:
        main()
