"""Durable functions for the queue tests, run by `python -m vorn worker queue_jobs`.

Each appends a line "{name} {what} {pid} {thread}" to the ledger file named by
VORN_TEST_LEDGER when its body runs. `bounded` also counts the flows inside its body at
once in the file VORN_TEST_COUNTER ("{now} {most}", updated under an exclusive file lock),
so that the most ever seen across processes can be checked.
"""

import asyncio
import fcntl
import os
import threading
import time

import vorn


def ledger(name, what):
    line = f"{name} {what} {os.getpid()} {threading.get_ident()}\n"
    fd = os.open(os.environ["VORN_TEST_LEDGER"], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line.encode())
    finally:
        os.close(fd)


def _count(delta):
    with open(os.environ["VORN_TEST_COUNTER"], "a+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.seek(0)
        now, most = (int(v) for v in (f.read().split() or ["0", "0"]))
        now += delta
        f.seek(0)
        f.truncate()
        f.write(f"{now} {max(now, most)}")


@vorn.durable("py:queue.bounded", concurrency=2)
def bounded(n):
    _count(+1)
    try:
        ledger(n, "ran")
        time.sleep(0.03)  # the work, long enough for the workers' claims to overlap
    finally:
        _count(-1)
    return n


@vorn.durable("py:queue.twice")
def twice(x):
    ledger(x, "twice")
    return 2 * x


@vorn.durable("py:queue.twice_async")
async def twice_async(x):
    ledger(x, "twice_async")
    await asyncio.sleep(0)
    return 2 * x


@vorn.step("py:queue.mark")
def mark(name, what):
    ledger(name, what)


@vorn.durable("py:queue.napper", lease_ms=300)
def napper(name, seconds):
    mark(name, "before")
    vorn.sleep(seconds)
    mark(name, "after")
    return name


@vorn.step("py:queue.mark_async")
async def mark_async(name, what):
    ledger(name, what)


@vorn.durable("py:queue.napper_async", lease_ms=300)
async def napper_async(name, seconds):
    await mark_async(name, "before")
    await vorn.sleep_async(seconds)
    await mark_async(name, "after")
    return name
