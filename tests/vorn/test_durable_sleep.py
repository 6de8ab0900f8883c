"""vorn.sleep and vorn.sleep_async: the wake-up journaled once, and a resumed run sleeping
only what is left of it; waits on paused handles are virtual (the handle's clock moves)."""

import asyncio
import importlib
import math
import os
import signal
import subprocess
import sys
import time

import pytest

import vorn
import vorn_core
from support import HERE, child_env, needs_open_flow

pytestmark = needs_open_flow

SLEEP_KEY = "py:vorn.sleep#-"


class Crash(BaseException):
    """Stops a durable function as a dying process would: its flow is left running."""


def sleep_steps(core, flow_id):
    return [s for s in core.steps_for_flow(flow_id) if s["step_key"] == SLEEP_KEY]


def clock(core):
    return core.report()["clock_ms"]


def resumed_wait(core, resume, wake):
    """Resumes a flow and returns what its sleep waited (the paused handle's clock moved
    by it), with the bounds the wake-up allows given the clock around the resume."""
    before = clock(core)
    start_ms = int(time.time() * 1000)
    result = resume()
    end_ms = int(time.time() * 1000) + 1
    waited = clock(core) - before
    return result, waited, (max(0, wake - end_ms - before), max(0, wake - start_ms - before))


@pytest.mark.parametrize("asynchronous", [False, True])
@pytest.mark.parametrize("later_s", [0, 5])
def test_a_resumed_sleep_waits_what_is_left_of_it(tmp_path, asynchronous, later_s):
    journal = str(tmp_path / "journal.db")
    crashing = [True]

    def make(core):
        if asynchronous:
            @vorn.durable("py:tests.rest", core=core)
            async def rest(n):
                await vorn.sleep_async(3)
                if crashing[0]:
                    raise Crash()
                return n

            return lambda n: asyncio.run(rest(n))

        @vorn.durable("py:tests.rest", core=core)
        def rest(n):
            vorn.sleep(3)
            if crashing[0]:
                raise Crash()
            return n

        return rest

    first = vorn_core.VornCore(paused=True, journal_path=journal)
    before = int(time.time() * 1000)
    with pytest.raises(Crash):
        make(first)(1)
    after = int(time.time() * 1000) + 1
    # Slept on the virtual clock, at once: 3 s from the reading the wake-up was taken from.
    assert 3000 - (after - before) <= clock(first) <= 3000
    flow_id = vorn.flows(core=first)[0].flow_id
    [step] = sleep_steps(first, flow_id)
    wake = step["payload"]
    assert before + 3000 <= wake <= after + 3000
    assert step["kind"] == "time"

    # Resumed on another handle whose clock has moved on by later_s meanwhile.
    crashing[0] = False
    second = vorn_core.VornCore(paused=True, journal_path=journal)
    second.advance_clock(later_s * 1000)
    rest = make(second)
    result, waited, (least, most) = resumed_wait(second, lambda: rest(1), wake)
    assert result == 1
    assert least <= waited <= most
    if later_s:
        assert waited == 0  # its wake-up has passed
    else:
        assert 2000 < waited < 3000
    assert sleep_steps(second, flow_id) == [step]  # journaled once


def test_a_sleep_across_a_sigkill_resumes_with_the_remainder(journal, tmp_path):
    child = subprocess.Popen([sys.executable, os.path.join(HERE, "started_jobs.py"), "nap",
                              journal, "3"], env=child_env(VORN_TEST_GO_DIR=str(tmp_path)),
                             stdout=subprocess.PIPE, text=True)
    try:
        core = vorn.configure(journal=journal, paused=True)
        deadline = time.monotonic() + 30
        while True:
            naps = vorn.flows(entrypoint="py:started.nap")
            steps = sleep_steps(core, naps[0].flow_id) if naps else []
            if steps:
                break
            assert time.monotonic() < deadline, "the child never journaled its sleep"
            time.sleep(0.01)
        child.send_signal(signal.SIGKILL)
        assert child.wait(30) == -signal.SIGKILL
    finally:
        child.kill()
        child.wait()
    [step] = steps
    wake = step["payload"]
    # The wake-up is the reading just before it was journaled, 3 s on.
    assert wake - 3000 <= step["started_at"] <= wake - 3000 + 1000

    import started_jobs
    importlib.reload(started_jobs)
    result, waited, (least, most) = resumed_wait(core, lambda: started_jobs.nap(3), wake)
    assert result == "rested"
    assert [f.status for f in vorn.flows(entrypoint="py:started.nap")] == ["completed"]
    assert least <= waited <= most < 3000
    assert sleep_steps(core, naps[0].flow_id) == [step]


@pytest.mark.parametrize("seconds, error", [
    (-1, ValueError), (math.inf, ValueError), (math.nan, ValueError), (True, ValueError),
    (1, RuntimeError),  # outside a durable function
])
def test_sleep_refuses(seconds, error):
    with pytest.raises(error):
        vorn.sleep(seconds)
    with pytest.raises(error):
        asyncio.run(vorn.sleep_async(seconds))
