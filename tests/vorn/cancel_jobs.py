"""Durable functions for the cancellation tests, run as a script by them:

    cancel_jobs.py JOURNAL KIND ORDER [URL]

runs the flow of ORDER: its first step appends "{order} hold" to the ledger file named by
VORN_TEST_LEDGER and then waits for a line on stdin; its second appends "{order} next"
(KIND "sync" and "async"; a step of a sync and of an async durable function), or sends
GET URL through `vorn.httpx` (KIND "http"). The script prints "cancelled: {message}" when
the flow raised `vorn.FlowCancelled`, else "returned: {result}".
"""

import asyncio
import os
import sys

import vorn


def ledger(line):
    fd = os.open(os.environ["VORN_TEST_LEDGER"], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, f"{line}\n".encode())
    finally:
        os.close(fd)


def wait_for_release():
    # The test releases the step once; a test process replaying it reads nothing.
    return sys.stdin.readline().strip() or "released"


@vorn.step("py:cancel.hold")
def hold(order):
    ledger(f"{order} hold")
    return wait_for_release()


@vorn.step("py:cancel.next")
def next_step(order):
    ledger(f"{order} next")
    return "next"


@vorn.step("py:cancel.hold_async")
async def hold_async(order):
    ledger(f"{order} hold")
    return await asyncio.get_running_loop().run_in_executor(None, wait_for_release)


@vorn.step("py:cancel.next_async")
async def next_async(order):
    ledger(f"{order} next")
    return "next"


@vorn.durable("py:cancel.job")
def job(order):
    return [hold(order), next_step(order)]


@vorn.durable("py:cancel.job_async")
async def job_async(order):
    return [await hold_async(order), await next_async(order)]


@vorn.durable("py:cancel.job_http")
def job_http(order, url):
    import httpx

    held = hold(order)
    with httpx.Client(transport=vorn.httpx.Transport()) as client:
        return [held, client.get(url).text]


def run(kind, order, url=None):
    if kind == "sync":
        return job(order)
    if kind == "async":
        return asyncio.run(job_async(order))
    return job_http(order, url)


if __name__ == "__main__":
    journal, kind, order, *rest = sys.argv[1:]
    vorn.configure(journal=journal)
    try:
        result = run(kind, order, *rest)
    except vorn.FlowCancelled as e:
        print(f"cancelled: {e.message}", flush=True)
    else:
        print(f"returned: {result}", flush=True)
