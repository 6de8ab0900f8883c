"""Retries through vorn_core against tenacity, backoff and stamina, synchronous and asyncio.

A worker of bench/peers/peers.py (run that, or bench/peers/run); writes its rows as JSON to
--out. Two workloads, each in interleaved rounds of one batch of calls per contender:

- one successful attempt: vorn_core without a policy and with a 3-attempt retry policy; each
  peer's decorator allowing 3 attempts;
- an effect that fails twice with a connection error and then succeeds, 3 attempts, waits of
  zero: vorn_core with the schedule "fixed(0ms)", tenacity with `wait_none()`, backoff with
  a constant wait of 0 and no jitter, stamina in its testing mode (no backoff, 3 attempts).
  Each peer still calls its sleep with 0 between attempts (`time.sleep(0)`,
  `asyncio.sleep(0)`). (A paused handle's virtual waits cost the same in the synchronous
  rows; asynchronous calls run on the real clock whatever the handle, so a paused handle
  changes nothing for them.)

Synchronous calls are timed in CPU time of the calling thread, asynchronous ones (awaited
one at a time) in wall-clock time. vorn_core's event feed is off and stamina's retry hooks
are removed, so that neither side writes anything per retry.
"""

import argparse
import asyncio
import functools
import os
import sys
import time

os.environ["VORN_EVENTS"] = "0"

import backoff  # noqa: E402
import stamina  # noqa: E402
import stamina.instrumentation  # noqa: E402
from tenacity import retry, retry_if_exception_type, stop_after_attempt, wait_none  # noqa: E402

import vorn_core  # noqa: E402

import measure  # noqa: E402

PAYLOAD = {"id": 7}
REQUEST = {"v": 1, "target": "api.shop.test", "op": "GET /orders", "idempotent": True}
OK = {"status": "ok", "payload": PAYLOAD}
CONN_ERROR = {"status": "error", "class": "conn", "message": "connection refused"}
RETRY_POLICY = {"target": {"api.shop.test": {"retry": {"attempts": 3, "schedule": "fixed(0ms)"}}}}

stamina.set_testing(True, attempts=3)
stamina.instrumentation.set_on_retry_hooks([])


def ok_effect(attempt):
    return OK


def flaky_effect(attempt):
    return OK if attempt >= 3 else CONN_ERROR


async def ok_effect_async(attempt):
    return OK


async def flaky_effect_async(attempt):
    return OK if attempt >= 3 else CONN_ERROR


class Attempts:
    """The peers' effects: `ok` succeeds; `flaky` fails with ConnectionError twice, then
    succeeds, on every third call of the process."""

    def __init__(self):
        self.count = 0

    def ok(self):
        self.count += 1
        return PAYLOAD

    def flaky(self):
        self.count += 1
        if self.count % 3:
            raise ConnectionError("connection refused")
        return PAYLOAD

    async def ok_async(self):
        return self.ok()

    async def flaky_async(self):
        return self.flaky()


def peers(attempts, effect_name):
    """Each peer's decorator, configured alike, around one of the effects."""
    effect = getattr(attempts, effect_name)
    return {
        "tenacity": retry(stop=stop_after_attempt(3), wait=wait_none(),
                          retry=retry_if_exception_type(ConnectionError), reraise=True)(effect),
        "backoff": backoff.on_exception(backoff.constant, ConnectionError, max_tries=3,
                                        interval=0, jitter=None)(effect),
        "stamina": stamina.retry(on=ConnectionError, attempts=3)(effect),
    }


def check(name, result, attempts, before, expected):
    """Fails the run unless one call did the work it stands for: an ok outcome after
    `expected` attempts (vorn_core), or the payload after `expected` calls of the effect."""
    if isinstance(result, dict) and "result" in result:
        if result["result"] != "ok" or result["attempts"] != expected:
            sys.exit(f"retries: {name} answered {result}")
    elif result != PAYLOAD or attempts.count - before != expected:
        sys.exit(f"retries: {name} made {attempts.count - before} attempts, not {expected}")


CHUNK = 20  # calls between two readings of the clock


def per_call_us(call, cpu_ms):
    """A batch of synchronous calls: calls until the thread has used `cpu_ms` of CPU time;
    returns the thread's CPU microseconds per call. All of the work of a synchronous call,
    vorn_core's and the peers', runs on the calling thread, and its CPU time leaves out the
    time the machine's other processes hold the CPU."""
    def batch():
        clock = time.thread_time_ns
        start, calls, limit = clock(), 0, cpu_ms * 1_000_000
        while True:
            for _ in range(CHUNK):
                call()
            calls += CHUNK
            elapsed = clock() - start
            if elapsed >= limit:
                return elapsed / calls / 1000

    return batch


def per_await_us(loop, call, wall_ms):
    """A batch of asynchronous calls awaited one at a time until `wall_ms` have passed;
    returns the wall-clock microseconds per call (vorn_core's work runs partly on its own
    threads, and the hops between them are part of the cost)."""
    async def batch():
        clock = time.perf_counter_ns
        start, calls, limit = clock(), 0, wall_ms * 1_000_000
        while True:
            for _ in range(CHUNK):
                await call()
            calls += CHUNK
            elapsed = clock() - start
            if elapsed >= limit:
                return elapsed / calls / 1000

    return lambda: loop.run_until_complete(batch())


SUCCESS_OURS = ("vorn_core, no policy", "vorn_core, retry policy")
FLAKY_OURS = ("vorn_core",)


def contenders(mode, workload, loop, size):
    """The batch callables of one group's contenders, each checked once first, and the
    names of vorn_core's among them."""
    is_async = mode == "async"
    plain = vorn_core.VornCore()
    policy = vorn_core.VornCore()
    policy.configure(RETRY_POLICY)
    if workload == "success":
        effect = ok_effect_async if is_async else ok_effect
        ours = {SUCCESS_OURS[0]: (plain, effect), SUCCESS_OURS[1]: (policy, effect)}
        expected = 1
    else:
        ours = {FLAKY_OURS[0]: (policy, flaky_effect_async if is_async else flaky_effect)}
        expected = 3
    calls = {name: functools.partial(core.execute_async if is_async else core.execute,
                                     REQUEST, effect)
             for name, (core, effect) in ours.items()}
    attempts = Attempts()
    calls.update(peers(attempts, ("ok" if workload == "success" else "flaky")
                       + ("_async" if is_async else "")))
    batches = {}
    for name, call in calls.items():
        before = attempts.count
        if is_async:
            async def once(call=call):
                return await call()
            check(name, loop.run_until_complete(once()), attempts, before, expected)
            batches[name] = per_await_us(loop, call, size["async_batch_ms"])
        else:
            check(name, call(), attempts, before, expected)
            batches[name] = per_call_us(call, size["sync_batch_cpu_ms"])
    return batches, list(ours)


def measure_group(group, size, loop):
    _, mode, workload = group.split("-")
    batches, ours = contenders(mode, workload, loop, size)

    def progress(done, total):
        print(f"  {group}: round {done}/{total}", file=sys.stderr, flush=True)

    figures = measure.interleaved(batches, size[f"{mode}_rounds"], progress=progress)
    section = "Retries, " + ("asyncio (one call awaited at a time)" if mode == "async"
                             else "synchronous")
    rows = []
    for our in ours:
        if workload == "success":
            what = "one successful attempt, vorn_core " + (
                "without a policy" if our == SUCCESS_OURS[0] else "with a 3-attempt retry policy")
        else:
            what = "fails twice, then succeeds (3 attempts, waits of 0)"
        for peer in ("tenacity", "backoff", "stamina"):
            rows.append(measure.row(section, what, "µs/call", "lower", our, peer, figures, our,
                                    peer))
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--only", default="")
    args = parser.parse_args()
    size = measure.sizes(args.quick, args.rounds)
    groups = [g for g in measure.selected([w for w in args.only.split(",") if w])
              if measure.GROUPS[g][0] == "retries.py"]
    loop = asyncio.new_event_loop()
    rows = []
    for group in groups:
        rows += measure_group(group, size, loop)
    loop.close()
    measure.write_result(args.out, rows, {})


if __name__ == "__main__":
    main()
