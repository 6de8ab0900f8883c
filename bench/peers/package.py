"""The `vorn` package, as users call it, against the libraries they would use instead.

A worker of bench/peers/peers.py (run that, or bench/peers/run); writes its rows as JSON to
--out. Each group is one interleaved comparison (see measure.py):

- call-sync: a function decorated with `@vorn.call`, one successful attempt under a
  3-attempt retry policy, against the same effect through `VornCore.execute` with the same
  policy, backoff's `@on_exception` and tenacity's `@retry` (3 attempts each);
- call-instructions: the same four, in instructions per call counted by callgrind (a run of
  2N calls less a run of N, so the interpreter's start cancels out), which the machine's
  load does not move;
- call-async: an `async def` decorated with `@vorn.call` against `await execute_async` and
  tenacity's `@retry` around the same coroutine function;
- breaker: a call through a policy with a breaker only (closed, the call succeeding),
  `@vorn.call` against pybreaker's `CircuitBreaker` around the same function;
- httpx-sync, httpx-async: a GET to a local server through `vorn.httpx.Transport` (and
  `AsyncTransport`) against bare httpx and httpx-retries' `RetryTransport` (3 attempts);
- requests: a GET through `vorn.requests.Adapter` against requests' own `HTTPAdapter`;
- aiohttp: a GET through `vorn.aiohttp.middleware()` against a bare `ClientSession`.

Synchronous calls and HTTP requests are timed in CPU time of the calling thread (the server
runs in a process of its own, and its share of a request is the same for every contender);
asynchronous calls awaited one at a time in wall-clock time. The handle has no journal and
its event feed is off; the HTTP targets have a 3-attempt retry policy.
"""

import argparse
import asyncio
import os
import re
import subprocess
import sys
import tempfile
import time

os.environ["VORN_EVENTS"] = "0"

import measure  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
RETRY = {"attempts": 3, "schedule": "fixed(0ms)", "on": ["conn", "timeout", "5xx"]}
POLICY = {"target": {"py:bench.work": {"retry": RETRY},
                     "py:bench.guarded": {"breaker": {"failures": 5, "cooldown": "60s"}},
                     "127.0.0.1": {"retry": RETRY}}}
RESULT = {"id": 7}
OK = {"status": "ok", "payload": RESULT}
REQUEST = {"v": 1, "target": "py:bench.work", "op": "CALL work", "idempotent": True}

# The contenders of the synchronous call rows, set up in a fresh interpreter (this worker, or
# one under callgrind): each name is a callable of no arguments making one call.
SYNC_SETUP = r"""
import os
os.environ["VORN_EVENTS"] = "0"
import backoff, tenacity, vorn, vorn_core

POLICY = %(policy)r
RESULT = %(result)r
OK = {"status": "ok", "payload": RESULT}
REQUEST = %(request)r
vorn.configure(POLICY, journal=None)
core = vorn.core()

def plain(n):
    return RESULT

@vorn.call("py:bench.work")
def work(n):
    return RESULT

def effect(attempt):
    return OK

on_backoff = backoff.on_exception(backoff.constant, ConnectionError, max_tries=3, interval=0,
                                  jitter=None)(plain)
on_tenacity = tenacity.retry(stop=tenacity.stop_after_attempt(3), wait=tenacity.wait_none(),
                             retry=tenacity.retry_if_exception_type(ConnectionError),
                             reraise=True)(plain)
execute = core.execute
SYNC = {
    "vorn.call": lambda: work(1),
    "VornCore.execute": lambda: execute(REQUEST, effect),
    "backoff": lambda: on_backoff(1),
    "tenacity": lambda: on_tenacity(1),
}
""" % {"policy": POLICY, "result": RESULT, "request": REQUEST}

CALLGRIND_DRIVER = SYNC_SETUP + r"""
import sys
call, n = SYNC[sys.argv[1]], int(sys.argv[2])
for _ in range(n):
    call()
"""

# A keep-alive HTTP/1.1 server answering every request at once with a small JSON body.
SERVER = r"""
import asyncio, sys
BODY = b'{"id": 7}'
ANSWER = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
          + str(len(BODY)).encode() + b"\r\n\r\n" + BODY)

class Answer(asyncio.Protocol):
    def connection_made(self, transport):
        self.transport, self.pending = transport, b""
    def data_received(self, data):
        self.pending += data
        while b"\r\n\r\n" in self.pending:
            _, self.pending = self.pending.split(b"\r\n\r\n", 1)
            self.transport.write(ANSWER)

async def main():
    server = await asyncio.get_running_loop().create_server(Answer, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Event().wait()

asyncio.run(main())
"""

GROUPS = ("call-sync", "call-instructions", "call-async", "breaker", "httpx-sync",
          "httpx-async", "requests", "aiohttp")
SECTION = "The vorn package against its peers"


def cpu_batch(call, cpu_ms):
    """Calls until the thread has used `cpu_ms` of CPU time; CPU µs per call."""
    def batch():
        clock = time.thread_time_ns
        start, calls, limit = clock(), 0, cpu_ms * 1_000_000
        while True:
            for _ in range(10):
                call()
            calls += 10
            elapsed = clock() - start
            if elapsed >= limit:
                return elapsed / calls / 1000
    return batch


def async_batch(loop, call, ms, clock):
    """Awaits `call()` one at a time until `ms` of `clock` have passed; µs per call."""
    async def batch():
        start, calls, limit = clock(), 0, ms * 1_000_000
        while True:
            for _ in range(10):
                await call()
            calls += 10
            elapsed = clock() - start
            if elapsed >= limit:
                return elapsed / calls / 1000
    return lambda: loop.run_until_complete(batch())


def sync_contenders():
    scope = {}
    exec(SYNC_SETUP, scope)
    return scope["SYNC"]


def instructions(name, calls):
    """Instructions per call of one contender of SYNC_SETUP, by callgrind."""
    totals = []
    with tempfile.TemporaryDirectory() as tmp:
        for n in (calls, 2 * calls):
            out = os.path.join(tmp, f"callgrind.{n}")
            subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                            sys.executable, "-c", CALLGRIND_DRIVER, name, str(n)],
                           check=True, capture_output=True, env=dict(os.environ,
                                                                     PYTHONHASHSEED="0"))
            with open(out) as f:
                totals.append(int(re.search(r"^(?:summary|totals): (\d+)", f.read(),
                                            re.M).group(1)))
    return (totals[1] - totals[0]) / calls


def call_async(loop, size):
    import tenacity
    import vorn

    vorn.configure(POLICY, journal=None)
    core = vorn.core()

    async def plain(n):
        return RESULT

    @vorn.call("py:bench.work")
    async def work(n):
        return RESULT

    async def effect(attempt):
        return OK

    on_tenacity = tenacity.retry(stop=tenacity.stop_after_attempt(3), wait=tenacity.wait_none(),
                                 retry=tenacity.retry_if_exception_type(ConnectionError),
                                 reraise=True)(plain)
    calls = {"vorn.call": lambda: work(1),
             "VornCore.execute_async": lambda: core.execute_async(REQUEST, effect),
             "tenacity": lambda: on_tenacity(1)}
    for name, call in calls.items():
        async def once(call=call):
            return await call()
        got = loop.run_until_complete(once())
        assert got in (RESULT, OK) or got.get("payload") == RESULT, (name, got)
    return {name: async_batch(loop, call, size["async_batch_ms"], time.perf_counter_ns)
            for name, call in calls.items()}


def breaker(size):
    import pybreaker
    import vorn

    vorn.configure(POLICY, journal=None)
    guard = pybreaker.CircuitBreaker(fail_max=5, reset_timeout=60)

    def plain(n):
        return RESULT

    guarded = vorn.call("py:bench.guarded")(plain)
    pybroken = guard(plain)
    calls = {"vorn.call": lambda: guarded(1), "pybreaker": lambda: pybroken(1)}
    for name, call in calls.items():
        assert call() == RESULT, name
    return {name: cpu_batch(call, size["sync_batch_cpu_ms"]) for name, call in calls.items()}


def http_contenders(group, url, loop, size, closers):
    import vorn

    vorn.configure(POLICY, journal=None)
    if group == "httpx-sync":
        import httpx
        import httpx_retries
        import vorn.httpx
        clients = {
            "vorn.httpx.Transport": httpx.Client(transport=vorn.httpx.Transport()),
            "httpx": httpx.Client(),
            "httpx-retries": httpx.Client(transport=httpx_retries.RetryTransport(
                retry=httpx_retries.Retry(total=3, backoff_factor=0))),
        }
        closers += [c.close for c in clients.values()]
        calls = {name: (lambda c=c: c.get(url).content) for name, c in clients.items()}
    elif group == "requests":
        import requests
        import vorn.requests
        ours = requests.Session()
        ours.mount("http://", vorn.requests.Adapter())
        clients = {"vorn.requests.Adapter": ours, "requests": requests.Session()}
        closers += [c.close for c in clients.values()]
        calls = {name: (lambda c=c: c.get(url).content) for name, c in clients.items()}
    elif group == "httpx-async":
        import httpx
        import httpx_retries
        import vorn.httpx
        clients = {
            "vorn.httpx.AsyncTransport": httpx.AsyncClient(transport=vorn.httpx.AsyncTransport()),
            "httpx": httpx.AsyncClient(),
            "httpx-retries": httpx.AsyncClient(transport=httpx_retries.RetryTransport(
                retry=httpx_retries.Retry(total=3, backoff_factor=0))),
        }
        closers += [lambda c=c: loop.run_until_complete(c.aclose()) for c in clients.values()]

        def get(client):
            async def call():
                return (await client.get(url)).content
            return call
        calls = {name: get(c) for name, c in clients.items()}
    else:  # aiohttp
        import aiohttp
        import vorn.aiohttp

        async def sessions():
            return {"vorn.aiohttp.middleware": aiohttp.ClientSession(
                        middlewares=[vorn.aiohttp.middleware()]),
                    "aiohttp": aiohttp.ClientSession()}
        clients = loop.run_until_complete(sessions())
        closers += [lambda c=c: loop.run_until_complete(c.close()) for c in clients.values()]

        def get(session):
            async def call():
                async with session.get(url) as response:
                    return await response.read()
            return call
        calls = {name: get(c) for name, c in clients.items()}
    batches = {}
    for name, call in calls.items():
        if group in ("httpx-sync", "requests"):
            body = call()
            batches[name] = cpu_batch(call, size["sync_batch_cpu_ms"])
        else:
            body = loop.run_until_complete(call())
            batches[name] = async_batch(loop, call, size["sync_batch_cpu_ms"],
                                        time.thread_time_ns)
        assert body == b'{"id": 7}', (name, body)
    return batches


ROWS = {
    "call-sync": ("`@vorn.call`, sync, one attempt (3-attempt retry policy)", "µs/call",
                  "vorn.call", ("VornCore.execute", "backoff", "tenacity")),
    "call-instructions": ("`@vorn.call`, sync, one attempt: instructions per call (callgrind)",
                          "instructions", "vorn.call", ("VornCore.execute", "backoff",
                                                        "tenacity")),
    "call-async": ("`@vorn.call`, async, one attempt (3-attempt retry policy)", "µs/call",
                   "vorn.call", ("VornCore.execute_async", "tenacity")),
    "breaker": ("a call through a breaker-only policy, closed, succeeding", "µs/call",
                "vorn.call", ("pybreaker",)),
    "httpx-sync": ("GET to a local server, httpx.Client (CPU time of the client)", "µs/call",
                   "vorn.httpx.Transport", ("httpx", "httpx-retries")),
    "httpx-async": ("GET to a local server, httpx.AsyncClient (CPU time of the loop)",
                    "µs/call", "vorn.httpx.AsyncTransport", ("httpx", "httpx-retries")),
    "requests": ("GET to a local server, requests.Session (CPU time of the client)", "µs/call",
                 "vorn.requests.Adapter", ("requests",)),
    "aiohttp": ("GET to a local server, aiohttp.ClientSession (CPU time of the loop)",
                "µs/call", "vorn.aiohttp.middleware", ("aiohttp",)),
}


def measure_group(group, size, loop, url):
    what, unit, ours, peers = ROWS[group]
    closers = []
    if group == "call-instructions":
        figures = {}
        calls = size["callgrind_calls"]
        for name in (ours, *peers):
            print(f"  {group}: {name} under callgrind", file=sys.stderr, flush=True)
            figures[name] = [instructions(name, calls)]
    else:
        if group == "call-sync":
            contenders = sync_contenders()
            batches = {name: cpu_batch(c, size["sync_batch_cpu_ms"])
                       for name, c in contenders.items()}
        elif group == "call-async":
            batches = call_async(loop, size)
        elif group == "breaker":
            batches = breaker(size)
        else:
            batches = http_contenders(group, url, loop, size, closers)
        rounds = size["async_rounds" if group == "call-async" else "sync_rounds"]

        def progress(done, total):
            print(f"  {group}: round {done}/{total}", file=sys.stderr, flush=True)

        figures = measure.interleaved(batches, rounds, progress=progress)
        for close in closers:
            close()
    return [measure.row(SECTION, what, unit, "lower", ours, peer, figures, ours, peer,
                        note=f"{ours} against {peer}") for peer in peers]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--only", default="")
    args = parser.parse_args()
    size = measure.sizes(args.quick, args.rounds)
    size["callgrind_calls"] = 500 if args.quick else 2000
    groups = [g for g in measure.selected([w for w in args.only.split(",") if w])
              if measure.GROUPS[g][0] == "package.py"]
    server = subprocess.Popen([sys.executable, "-c", SERVER], stdout=subprocess.PIPE, text=True)
    try:
        url = f"http://127.0.0.1:{server.stdout.readline().strip()}/orders/7"
        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        rows = []
        for group in groups:
            rows += measure_group(group.removeprefix("package-"), size, loop, url)
        loop.close()
    finally:
        server.terminate()
        server.wait()
    measure.write_result(args.out, rows, {})


if __name__ == "__main__":
    main()
