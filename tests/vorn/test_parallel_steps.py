"""Steps of one durable function started together (asyncio.gather, threads carrying its
context) run their effects at the same time, each journaled at the seq it took when it
started: a run killed with steps in flight resumes with each call mapped to its own record,
and a resumed run that starts them in another order is nondeterminism."""

import asyncio
import concurrent.futures
import contextvars
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import vorn
from support import child_env, needs_open_flow
from vorn import CallError

pytestmark = needs_open_flow

N = 10


class Crash(BaseException):
    """Stands for the process dying: leaves the flow running."""


def effect_rows(core, entrypoint):
    (flow,) = core.flows_by_entrypoint(entrypoint)
    return [s for s in core.flow_steps(flow["flow_id"]) if s["kind"] == "effect"]


async def test_gathered_steps_run_together_and_replay_in_the_order_they_started(journal):
    core = vorn.configure(journal=journal)
    inside, ran = [0], []
    all_in = asyncio.Event()

    @vorn.step
    async def fetch(i):
        ran.append(i)
        inside[0] += 1
        if inside[0] == N:
            all_in.set()
        # One at a time, the first step would wait here for the others forever.
        await asyncio.wait_for(all_in.wait(), 20)
        return {"i": i}

    @vorn.durable("py:tests.fanout")
    async def fanout():
        return await asyncio.gather(*(fetch(i) for i in range(N)))

    assert await fanout() == [{"i": i} for i in range(N)]
    rows = effect_rows(core, "py:tests.fanout")
    assert [(r["seq"], r["payload"]) for r in rows] == [(i + 1, {"i": i}) for i in range(N)]
    ran.clear()
    assert await fanout() == [{"i": i} for i in range(N)]  # completed: replayed
    assert ran == []


def test_steps_on_threads_carrying_the_flows_context_run_together(journal):
    core = vorn.configure(journal=journal)
    together = threading.Barrier(N, timeout=20)  # broken unless all N are in at once

    @vorn.step
    def fetch(i):
        together.wait()
        return {"i": i}

    @vorn.durable("py:tests.fanout_threads")
    def fanout():
        with concurrent.futures.ThreadPoolExecutor(N) as pool:
            calls = [pool.submit(contextvars.copy_context().run, fetch, i) for i in range(N)]
            return [c.result() for c in calls]

    assert fanout() == [{"i": i} for i in range(N)]
    # Whatever order the threads took their seqs in, each row holds its own call's result.
    rows = effect_rows(core, "py:tests.fanout_threads")
    assert sorted(r["seq"] for r in rows) == list(range(1, N + 1))
    by_key = {r["step_key"]: r["payload"]["i"] for r in rows}
    assert sorted(by_key.values()) == list(range(N))


WORKER = textwrap.dedent("""
    import asyncio, sys
    import vorn

    journal, run, log = sys.argv[1:4]
    vorn.configure(journal=journal)

    started = set()

    @vorn.step
    async def work(i):
        started.add(i)
        with open(log, "a") as f:
            f.write(f"{run}:{i}\\n")
        if run == "first" and i % 2:
            await asyncio.Event().wait()  # in flight when the process is killed
        return f"{i}-{run}"

    @vorn.durable("py:tests.killed", lease_ms=300)
    async def job():
        calls = [asyncio.ensure_future(work(i)) for i in range(6)]
        if run == "first":
            await asyncio.wait(calls[0::2])
            while len(started) < len(calls):
                await asyncio.sleep(0.01)
            print("ready", flush=True)
        return await asyncio.gather(*calls)

    print(asyncio.run(job()), flush=True)
""")


def test_a_run_killed_with_steps_in_flight_resumes_each_call_from_its_own_record(
        journal, tmp_path):
    script, log = tmp_path / "worker.py", tmp_path / "runs.log"
    script.write_text(WORKER)
    first = subprocess.Popen([sys.executable, str(script), journal, "first", str(log)],
                             env=child_env(), stdout=subprocess.PIPE, text=True)
    assert first.stdout.readline().strip() == "ready"
    first.send_signal(signal.SIGKILL)
    first.wait(10)
    assert sorted(log.read_text().split()) == [f"first:{i}" for i in range(6)]

    os.remove(log)
    deadline = time.monotonic() + 20
    while not vorn.pending_flows(journal=journal) and time.monotonic() < deadline:
        time.sleep(0.05)  # until the killed run's lease has expired
    second = subprocess.run([sys.executable, str(script), journal, "second", str(log)],
                            env=child_env(), capture_output=True, text=True, timeout=60)
    assert second.returncode == 0, second.stderr
    # The steps that recorded ok replay; those killed in flight run again; none swapped.
    assert second.stdout.strip() == str(["0-first", "1-second", "2-first", "3-second",
                                         "4-first", "5-second"])
    assert sorted(log.read_text().split()) == ["second:1", "second:3", "second:5"]


@pytest.mark.parametrize("mode", ["fail", "warn", "branch"])
async def test_a_resumed_run_starting_its_steps_in_another_order_is_nondeterminism(
        tmp_path, mode):
    core = vorn.configure({"flows": {"on_nondeterminism": mode}},
                          journal=str(tmp_path / "journal.db"))
    order, crash = ["a", "b", "c"], [True]

    @vorn.step
    async def work(name):
        await asyncio.sleep(0)
        return f"{name}-{order[0]}"

    @vorn.durable("py:tests.reordered")
    async def job():
        results = await asyncio.gather(*(work(n) for n in order))
        if crash[0]:
            raise Crash()
        return results

    with pytest.raises(Crash):
        await job()
    order.reverse()  # the resumed run starts them the other way round
    crash[0] = False
    if mode == "fail":
        with pytest.raises(CallError) as caught:
            await job()
        assert caught.value.code == "VORN-E031"
        assert "diverged at step 1" in caught.value.message
        return
    # Past the divergence every call runs live: each gets its own result, none recorded
    # for another call.
    assert await job() == ["c-c", "b-c", "a-c"]
    (flow,) = core.flows_by_entrypoint("py:tests.reordered")
    rows = core.flow_steps(flow["flow_id"])
    markers = [r["seq"] for r in rows if r["step_key"] == f"flow:branch:{mode}"]
    assert markers == [1 if mode == "warn" else 1_000_001]
