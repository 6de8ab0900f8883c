"""Durable functions for the recovery tests, imported by `python -m vorn worker
recovery_jobs` and run as a script to start flows:

    recovery_jobs.py start JOURNAL ORDER [ORDER ...]   each order's flow at once: orders
                                                      that start with "a" async, others sync
    recovery_jobs.py hold JOURNAL NAME                 a flow whose only step waits (below)

Every step appends a line "{order} {step} {pid}" to the ledger file named by
VORN_TEST_LEDGER (O_APPEND: lines from processes never mix) when its body runs, then takes
a few random milliseconds, so that a SIGKILL lands before, inside or after a step. Leases
are VORN_TEST_LEASE_MS long (default 200), so a killed process's flows are soon pending.
"""

import asyncio
import os
import random
import sys
import threading
import time

import vorn

STEPS = 5
LEASE_MS = int(os.environ.get("VORN_TEST_LEASE_MS", "200"))
# Flows are killed many times over inside their steps: they must not be given up.
MAX_ATTEMPTS = 10_000


def ledger(order, step):
    fd = os.open(os.environ["VORN_TEST_LEDGER"], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, f"{order} {step} {os.getpid()}\n".encode())
    finally:
        os.close(fd)


@vorn.step("py:jobs.part")
def part(order, n):
    ledger(order, n)
    time.sleep(random.uniform(0.002, 0.03))
    return f"{order}-{n}"


@vorn.step("py:jobs.part_async")
async def part_async(order, n):
    ledger(order, n)
    await asyncio.sleep(random.uniform(0.002, 0.03))
    return f"{order}-{n}"


@vorn.durable("py:jobs.fulfil", lease_ms=LEASE_MS, max_attempts=MAX_ATTEMPTS)
def fulfil(order, /):
    return [part(order, n) for n in range(STEPS)]


@vorn.durable("py:jobs.fulfil_async", lease_ms=LEASE_MS, max_attempts=MAX_ATTEMPTS)
async def fulfil_async(order):
    return [await part_async(order, n) for n in range(STEPS)]


def expected(order):
    return [f"{order}-{n}" for n in range(STEPS)]


def released(name):
    return os.path.exists(os.path.join(os.path.dirname(os.environ["VORN_TEST_LEDGER"]),
                                       f"{name}.go"))


@vorn.step("py:jobs.wait_for_go")
def wait_for_go(name):
    ledger(name, 0)
    while not released(name):
        time.sleep(0.01)
    return "went"


@vorn.step("py:jobs.wait_for_go_async")
async def wait_for_go_async(name):
    ledger(name, 0)
    while not released(name):
        await asyncio.sleep(0.01)
    return "went"


@vorn.durable("py:jobs.hold", lease_ms=LEASE_MS)
def hold(name):
    """Its one step waits until the file "{name}.go" exists beside the ledger."""
    return wait_for_go(name)


@vorn.durable("py:jobs.hold_async", lease_ms=LEASE_MS)
async def hold_async(name):
    return await wait_for_go_async(name)


def start(orders):
    """Runs the flows of `orders` at once: sync ones on threads, async ones on a loop."""
    async def run_async():
        await asyncio.gather(*(fulfil_async(o) for o in orders if o.startswith("a")))

    threads = [threading.Thread(target=fulfil, args=(o,)) for o in orders
               if not o.startswith("a")]
    threads.append(threading.Thread(target=asyncio.run, args=(run_async(),)))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # Done before the test's kill reached it (a loaded machine): it waits for the kill
    # rather than end on its own, so that every kill is one.
    threading.Event().wait()


if __name__ == "__main__":
    command, journal, *names = sys.argv[1:]
    vorn.configure(journal=journal)
    if command == "start":
        start(names)
    elif names[0].startswith("a"):
        asyncio.run(hold_async(names[0]))
    else:
        hold(names[0])
