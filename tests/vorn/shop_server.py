"""A small aiohttp application on 127.0.0.1, run on its own thread and event loop, that
the tests of the `vorn` package talk to through real HTTP clients: flaky and
rate-limited endpoints, slow replies, a poll endpoint, compressed and repeated headers,
and an idempotent charge endpoint that remembers the Idempotency-Key of every charge."""

from __future__ import annotations

import asyncio
import collections
import gzip
import json
import threading
from typing import Any, Callable, Optional

from aiohttp import web


class ShopState:
    """What the server has seen; the tests read it and reset it between tests."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.reset()

    def reset(self) -> None:
        with self.lock:
            self.hits: collections.Counter[str] = collections.Counter()
            self.requests: list[dict[str, Any]] = []
            self.charges: dict[str, dict[str, Any]] = {}  # idempotency key -> charge
            self.charge_requests: list[Optional[str]] = []  # the key of each charge request
            self.on_charge: Optional[Callable[[Optional[str]], None]] = None
            self.key_header = "Idempotency-Key"
            self.release = threading.Event()  # lets /events send its second event

    def count(self, key: str) -> int:
        with self.lock:
            self.hits[key] += 1
            return self.hits[key]


def _json(data: Any, status: int = 200, headers: Optional[dict[str, str]] = None) -> web.Response:
    return web.Response(status=status, text=json.dumps(data), content_type="application/json",
                        headers=headers)


def make_app(state: ShopState) -> web.Application:
    async def record(request: web.Request) -> bytes:
        body = await request.read()
        with state.lock:
            state.requests.append({"method": request.method, "path": request.path_qs,
                                   "headers": dict(request.headers), "body": body})
        return body

    async def ok(request: web.Request) -> web.Response:
        await record(request)
        n = state.count(request.path_qs)
        return _json({"ok": True, "n": n})

    async def flaky(request: web.Request) -> web.Response:
        # The first `fail` requests for `key` answer `status` (with Retry-After when given).
        body = await record(request)
        q = request.query
        n = state.count("flaky:" + q.get("key", ""))
        if n <= int(q.get("fail", "1")):
            headers = {"Retry-After": q["retry_after"]} if "retry_after" in q else None
            return _json({"error": "busy", "n": n}, int(q.get("status", "503")), headers)
        return _json({"n": n, "method": request.method, "body": body.decode()})

    async def status(request: web.Request) -> web.Response:
        await record(request)
        code = int(request.match_info["code"])
        headers = {"Retry-After": request.query["retry_after"]} if "retry_after" in request.query else None
        return _json({"status": code}, code, headers)

    async def slow(request: web.Request) -> web.Response:
        await record(request)
        await asyncio.sleep(int(request.query.get("ms", "500")) / 1000)
        return _json({"slow": True})

    async def poll(request: web.Request) -> web.Response:
        await record(request)
        n = state.count("poll:" + request.query.get("key", ""))
        done = n >= int(request.query.get("done_after", "3"))
        return _json({"state": "done" if done else "running", "n": n})

    async def gzipped(request: web.Request) -> web.Response:
        await record(request)
        body = gzip.compress(json.dumps({"compressed": True}).encode())
        return web.Response(body=body, headers={"Content-Encoding": "gzip",
                                                "Content-Type": "application/json"})

    async def multi(request: web.Request) -> web.Response:
        await record(request)
        response = _json({"multi": True})
        response.headers.add("X-Multi", "one")
        response.headers.add("X-Multi", "two")
        response.headers.add("Set-Cookie", "a=1; Path=/")
        response.headers.add("Set-Cookie", "b=2; Path=/")
        return response

    async def echo(request: web.Request) -> web.Response:
        body = await record(request)
        return _json({"method": request.method, "body": body.decode(),
                      "headers": dict(request.headers)})

    async def step(request: web.Request) -> web.Response:
        # One step of a checkout: answers with the step name and how often it was hit.
        await record(request)
        name = request.match_info["name"]
        n = state.count("step:" + name + ":" + request.query.get("order", ""))
        return _json({"step": name, "n": n})

    async def item(request: web.Request) -> web.Response:
        # Every item is busy on its first request.
        await record(request)
        item_id = request.match_info["id"]
        if state.count("item:" + item_id) == 1:
            return _json({"error": "busy"}, 503, {"Retry-After": "0"})
        return _json({"item": item_id})

    async def order_action(request: web.Request) -> web.Response:
        await record(request)
        order, action = request.match_info["order"], request.match_info["action"]
        n = state.count(f"{action}:{order}")
        return _json({"order": order, action: True, "n": n})

    async def charge(request: web.Request) -> web.Response:
        body = await record(request)
        key = request.headers.get(state.key_header)
        with state.lock:
            state.charge_requests.append(key)
            hook = state.on_charge
        if hook is not None:
            hook(key)
        with state.lock:
            if key is not None and key in state.charges:
                return _json(state.charges[key])
            charge = {"charge": f"ch_{len(state.charges) + 1}", "key": key,
                      "body": body.decode()}
            if key is not None:
                state.charges[key] = charge
        return _json(charge)

    async def events(request: web.Request) -> web.Response:
        # Server-sent events: after the first `fail` requests for `key` (503), one event,
        # then a second once the test sets `release` (or "late" after 5 s without).
        await record(request)
        q = request.query
        if state.count("events:" + q.get("key", "")) <= int(q.get("fail", "0")):
            return _json({"error": "busy"}, 503, {"Retry-After": "0"})
        response = web.StreamResponse(headers={"Content-Type": "text/event-stream"})
        await response.prepare(request)
        await response.write(b"data: 1\n\n")
        released = await asyncio.get_running_loop().run_in_executor(None, state.release.wait, 5)
        await response.write(b"data: 2\n\n" if released else b"data: late\n\n")
        await response.write_eof()
        return response  # type: ignore[return-value]

    app = web.Application()
    app.router.add_route("*", "/ok", ok)
    app.router.add_route("*", "/flaky", flaky)
    app.router.add_route("*", "/status/{code}", status)
    app.router.add_get("/slow", slow)
    app.router.add_get("/poll", poll)
    app.router.add_get("/gzip", gzipped)
    app.router.add_get("/multi", multi)
    app.router.add_route("*", "/echo", echo)
    app.router.add_route("*", "/step/{name}", step)
    app.router.add_get("/items/{id}", item)
    app.router.add_post("/orders/{order}/{action}", order_action)
    app.router.add_post("/charge", charge)
    app.router.add_get("/events", events)
    return app


class ShopServer:
    """The application served on a thread: `url` is its base URL."""

    def __init__(self) -> None:
        self.state = ShopState()
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, name="shop-server", daemon=True)
        self._thread.start()
        self._ready.wait(10)
        self.url = f"http://127.0.0.1:{self.port}"

    def _run(self) -> None:
        asyncio.set_event_loop(self._loop)
        runner = web.AppRunner(make_app(self.state), access_log=None)
        self._loop.run_until_complete(runner.setup())
        site = web.TCPSite(runner, "127.0.0.1", 0)
        self._loop.run_until_complete(site.start())
        self.port = runner.addresses[0][1]
        self._runner = runner
        self._ready.set()
        self._loop.run_forever()
        self._loop.run_until_complete(runner.cleanup())
        self._loop.close()

    def close(self) -> None:
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
