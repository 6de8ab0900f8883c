"""A durable function whose flow another process holds: taken over at once when that
process has ended (SIGKILL), otherwise as `on_busy` says ("fail", "skip", "wait"), on
SQLite and PostgreSQL, with real child processes."""

import asyncio
import json
import logging
import os
import signal
import subprocess
import sys
import threading

import pytest

import vorn
import vorn_core
from support import HERE, child_env, needs_open_flow

pytestmark = needs_open_flow

ENTRYPOINT = "py:busy.hold"


class Holder:
    """A child process inside `hold(order)`, holding its flow under a 60 s lease."""

    def __init__(self, journal, order="o-1"):
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "busy_worker.py"), journal, order],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=child_env())
        line = self.process.stdout.readline()
        assert line == "entered\n", self.process.stderr.read()

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        assert self.process.wait(timeout=30) == -signal.SIGKILL

    def release(self):
        """Lets it return; its result as it printed it."""
        out, err = self.process.communicate("go\n", timeout=30)
        assert self.process.returncode == 0, err
        return json.loads(out)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            stream.close()


@pytest.fixture
def holder(journal):
    made = []

    def make(order="o-1"):
        made.append(Holder(journal, order))
        return made[-1]

    yield make
    for h in made:
        h.close()


def hold_here(ran, asynchronous=False, **options):
    """This process's `hold` (an `async def` one when asked): the same flows as the
    worker's."""
    options.setdefault("lease_ms", 60_000)
    if asynchronous:
        @vorn.durable(ENTRYPOINT, **options)
        async def hold_async(order):
            ran.append(order)
            return {"by": "parent", "order": order}

        return hold_async

    @vorn.durable(ENTRYPOINT, **options)
    def hold(order):
        ran.append(order)
        return {"by": "parent", "order": order}

    return hold


class Seen(logging.Handler):
    """Sets `event` when a record of the `vorn` logger contains `text`."""

    def __init__(self, text):
        super().__init__(logging.DEBUG)
        self.text, self.event, self.records = text, threading.Event(), []

    def emit(self, record):
        if self.text in record.getMessage():
            self.records.append(record)
            self.event.set()


@pytest.fixture
def seen():
    logger = logging.getLogger("vorn")
    handlers, level = [], logger.level
    logger.setLevel(logging.DEBUG)

    def watch(text):
        handlers.append(Seen(text))
        logger.addHandler(handlers[-1])
        return handlers[-1]

    yield watch
    for h in handlers:
        logger.removeHandler(h)
    logger.setLevel(level)


def test_a_killed_holders_flow_is_pending_at_once_and_taken_over_by_the_next_call(
        journal, holder):
    vorn.configure(journal=journal)
    child = holder()
    [running] = vorn.flows(status="running")
    assert running.lease_holder.startswith(f"pid-{child.process.pid}@")
    child.kill()

    # Its 60 s lease is still live, but its holder has ended.
    [pending] = vorn.flows(status="pending")
    assert (pending.flow_id, pending.lease_holder) == (running.flow_id, running.lease_holder)
    assert pending.lease_expires > running.created_at + 50_000
    assert vorn.flows(status="running") == []

    ran = []
    assert hold_here(ran)("o-1") == {"by": "parent", "order": "o-1"}  # no VORN-E030
    assert ran == ["o-1"]
    done = vorn.flow(running.flow_id)
    assert (done.status, done.entries, done.result) == (
        "completed", 2, {"by": "parent", "order": "o-1"})


@pytest.mark.parametrize("how", ["default", "policy", "decorator"])
def test_fail_raises_while_a_live_process_holds_the_flow(journal, holder, how):
    vorn.configure({"flows": {"on_busy": "fail" if how == "policy" else "skip"}}
                   if how != "default" else None, journal=journal)
    child = holder()
    ran = []
    hold = hold_here(ran, **({"on_busy": "fail"} if how == "decorator" else {}))
    with pytest.raises(vorn_core.VornCoreError) as raised:
        hold("o-1")
    assert raised.value.code == "VORN-E030"
    assert "is leased by another holder" in raised.value.message
    assert ran == []
    assert child.release() == {"by": "child", "order": "o-1"}


@pytest.mark.parametrize("kind", ["sync", "async"])
@pytest.mark.parametrize("how", ["policy", "decorator"])
async def test_skip_returns_none_and_warns_naming_the_holder(journal, holder, seen, how, kind):
    vorn.configure({"flows": {"on_busy": "skip" if how == "policy" else "wait"}},
                   journal=journal)
    child = holder()
    [flow] = vorn.flows(status="running")
    warned = seen("skipped")
    ran = []
    options = {"on_busy": "skip"} if how == "decorator" else {}
    hold = hold_here(ran, asynchronous=kind == "async", **options)
    assert (await hold("o-1") if kind == "async" else hold("o-1")) is None
    assert ran == []
    [warning] = warned.records
    assert warning.levelno == logging.WARNING and flow.lease_holder in warning.getMessage()
    assert child.release() == {"by": "child", "order": "o-1"}


def test_wait_returns_what_the_holder_recorded_once_it_completes(journal, holder, seen):
    vorn.configure({"flows": {"on_busy": "wait"}}, journal=journal)
    child = holder()
    waiting = seen("waiting for it")
    ran, got = [], {}
    hold = hold_here(ran)
    caller = threading.Thread(target=lambda: got.update(result=hold("o-1")))
    caller.start()
    assert waiting.event.wait(30)
    [flow] = vorn.flows(status="running")
    assert flow.lease_holder in waiting.records[0].getMessage()
    assert child.release() == {"by": "child", "order": "o-1"}
    caller.join(30)
    assert not caller.is_alive()
    assert got == {"result": {"by": "child", "order": "o-1"}}  # recorded, not run again
    assert ran == []


def test_wait_gives_up_after_one_lease(journal, holder):
    vorn.configure(journal=journal)
    child = holder()
    ran = []
    with pytest.raises(vorn_core.VornCoreError) as raised:
        hold_here(ran, on_busy="wait", lease_ms=300)("o-1")
    assert raised.value.code == "VORN-E030" and ran == []
    assert child.release() == {"by": "child", "order": "o-1"}


async def test_an_async_wait_ends_when_its_task_is_cancelled(journal, holder, seen):
    vorn.configure(journal=journal)
    child = holder()
    waiting = seen("waiting for it")
    ran = []

    hold = hold_here(ran, asynchronous=True, on_busy="wait")
    task = asyncio.ensure_future(hold("o-1"))
    assert await asyncio.to_thread(waiting.event.wait, 30)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    # The wait let its place go: the next call in this process is not held up by it.
    assert child.release() == {"by": "child", "order": "o-1"}
    assert await asyncio.wait_for(hold("o-1"), 30) == {"by": "child", "order": "o-1"}
    assert ran == []


@pytest.mark.parametrize("on_busy", ["later", "", True])
def test_on_busy_is_checked_when_decorating(on_busy):
    with pytest.raises(ValueError, match=r'on_busy must be "skip", "wait" or "fail"'):
        vorn.durable("py:tests.job", on_busy=on_busy)(lambda: None)
