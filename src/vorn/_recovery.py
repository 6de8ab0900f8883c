"""Recovery: `vorn.recover()` and `await vorn.recover_async()` resume, in this process, the
pending flows (left running, their lease expired) of the durable functions it has.

Each pending flow is looked at once, oldest first, and gives one `Recovered` record:

- its entry point has no durable function in this process (`vorn._durable.registry`):
  skipped, "not registered in this process";
- it was begun by another version of its function (`@vorn.durable(version=...)`; a flow
  begun without one is of no version): skipped, "version ...", naming both; a process
  that runs that version resumes it;
- it recorded no arguments (a call with `key=` whose arguments have no JSON form, or a
  process that died inside the flow's first entry, before anything ran): skipped,
  "arguments not recorded";
- its recorded arguments cannot be rebuilt, do not fit the function's signature any more,
  or now make another flow (the key or the hashing changed): skipped, saying which;
- its durable function is bound to another handle than the one recovered (`core=`):
  skipped;
- otherwise the durable function is called with the rebuilt arguments, bound back to its
  parameters (positional-only ones by position), which resumes the flow: recorded steps
  replay, the step in flight runs again. It ends "completed" or "failed" (the exception's
  type and message), or "skipped" when another process holds the flow ("taken by another
  process", "VORN-E030" when opening it) or completed it since it was listed ("completed
  by another process": its recorded result is answered, nothing runs).

Synchronous durable functions run on a pool of `concurrency` threads, `async def` ones as
tasks of an event loop, at most `concurrency` at once: from `recover`, a loop of its own
on a thread of its own; from `recover_async`, the caller's loop. The journal's lease keeps
two processes (or two passes) from running one flow at once: the second one to open it is
refused, and records it as taken.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import contextvars
import dataclasses
import logging
import random
import threading
import time
from typing import TYPE_CHECKING, Any, Callable, Iterable, Literal, Optional, Union

from . import _config
from ._context import Release, SleepReleased, current_flow, releasing
from ._durable import (DEFAULT_LEASE_MS, EntryProbe, FlowInfo, Registered, _flow_info,
                       _sleep_clock, entry_probe, registry)
from ._hashing import NotRebuildable, rebuild

if TYPE_CHECKING:
    from vorn_core import VornCore

logger = logging.getLogger("vorn")

Outcome = Literal["completed", "failed", "skipped"]

NOT_REGISTERED = "not registered in this process"
NOT_RECORDED = "arguments not recorded"
TAKEN = "taken by another process"
COMPLETED_ELSEWHERE = "completed by another process"
STOPPED = "stopped before it ended: left running for a later recovery"
SLEEPING = "sleeping: its lease given back until its wake-up"

PAGE = 1000  # flows per page of the journal's listing


def version_skipped(flow_version: Optional[str], own: Optional[str]) -> str:
    """Why a flow of another version than its durable function's is not resumed."""
    def shown(version: Optional[str]) -> str:
        return "none" if version is None else repr(version)

    return (f"version {shown(flow_version)} of the flow is not the function's version "
            f"{shown(own)}")


@dataclasses.dataclass(frozen=True)
class Recovered:
    """What recovery did with one pending flow: `outcome` is "completed", "failed" or
    "skipped"; `reason` says why when it failed (the exception's type and message) or was
    skipped; `seconds` is the time its call took (0 when it was not called)."""

    flow_id: str
    entrypoint: str
    outcome: Outcome
    reason: Optional[str] = None
    seconds: float = 0.0


@dataclasses.dataclass(frozen=True)
class _Call:
    """A pending flow to resume: its durable function and the arguments it was called
    with."""

    flow_id: str
    entrypoint: str
    function: Registered
    args: tuple[Any, ...]
    kwargs: dict[str, Any]


def _skipped(flow: FlowInfo, reason: str) -> Recovered:
    return Recovered(flow.flow_id, flow.entrypoint, "skipped", reason)


def _bound_handle(function: Registered) -> Optional[VornCore]:
    """The handle the durable function opens its flows on, without making the default
    handle when there is none yet."""
    if function.spec.core is not None:
        return function.spec.core
    current = _config._default
    return current.core if current is not None else None


def plan(flow: FlowInfo, handle: VornCore) -> Union[_Call, Recovered]:
    """The call that resumes `flow`, or the record of why it is skipped."""
    function = registry.entry(flow.entrypoint)
    if function is None:
        return _skipped(flow, NOT_REGISTERED)
    if flow.version != function.spec.version:
        return _skipped(flow, version_skipped(flow.version, function.spec.version))
    if flow.arguments is None:
        return _skipped(flow, NOT_RECORDED)
    if _bound_handle(function) is not handle:
        return _skipped(flow, "its durable function opens its flows on another handle")
    try:
        args, kwargs = function.spec.hasher.unbind(rebuild(flow.arguments))
    except (NotRebuildable, TypeError, ValueError) as exc:
        return _skipped(flow, f"arguments cannot be rebuilt: {exc}")
    try:
        flow_id = function.spec.flow_id_of(args, kwargs)
    except Exception as exc:  # the key function, say, raised
        return _skipped(flow, f"arguments cannot be hashed again: {type(exc).__name__}: {exc}")
    if flow_id != flow.flow_id:
        return _skipped(flow, f"its recorded arguments now make another flow, {flow_id}")
    return _Call(flow.flow_id, flow.entrypoint, function, args, kwargs)


def pending(handle: VornCore, older_than: Optional[float],
            entrypoints: Optional[Iterable[str]]) -> list[FlowInfo]:
    """The pending flows to look at, oldest first: every page of the journal's listing."""
    names: list[Optional[str]] = [None] if entrypoints is None else list(dict.fromkeys(entrypoints))
    limit = None if older_than is None else int(time.time() * 1000) - int(older_than * 1000)
    flows: list[FlowInfo] = []
    for name in names:
        before: Optional[tuple[int, str]] = None
        while True:
            rows = handle.list_flows("pending", name, PAGE, before)
            flows.extend(_flow_info(row) for row in rows
                         if limit is None or row["updated_at"] < limit)
            if len(rows) < PAGE:
                break
            before = (rows[-1]["created_at"], rows[-1]["flow_id"])
    # Queued flows (those in flight whose holder ended included) are the claims' to run,
    # within the bounds of their durable functions.
    queued: set[str] = set()
    for entrypoint in dict.fromkeys(f.entrypoint for f in flows):
        queued.update(handle.queued_flows(entrypoint))
    flows = [f for f in flows if f.flow_id not in queued]
    flows.sort(key=lambda f: (f.created_at, f.flow_id))
    return flows


def _ended(call: _Call, probe: EntryProbe, started: float) -> Recovered:
    seconds = time.monotonic() - started
    if probe.status == "completed":
        return Recovered(call.flow_id, call.entrypoint, "skipped", COMPLETED_ELSEWHERE, seconds)
    return Recovered(call.flow_id, call.entrypoint, "completed", None, seconds)


def _raised(call: _Call, exc: BaseException, started: float) -> Recovered:
    seconds = time.monotonic() - started
    if getattr(exc, "code", None) == "VORN-E030":
        return Recovered(call.flow_id, call.entrypoint, "skipped", TAKEN, seconds)
    if not isinstance(exc, Exception):  # SystemExit and the like: the flow is left running
        return Recovered(call.flow_id, call.entrypoint, "skipped",
                         f"{type(exc).__name__} raised: left running", seconds)
    return Recovered(call.flow_id, call.entrypoint, "failed", f"{type(exc).__name__}: {exc}",
                     seconds)


def _released(call: _Call, handle: VornCore, sleep: SleepReleased, started: float) -> Recovered:
    """Gives the lease of a flow that sleeps longer than its lease back until its wake-up."""
    now, _ = _sleep_clock(handle)
    handle.release_flow(call.flow_id, max(0, sleep.wake_ms - now))
    return Recovered(call.flow_id, call.entrypoint, "skipped", SLEEPING,
                     time.monotonic() - started)


def run_sync(call: _Call, handle: Optional[VornCore] = None,
             lease_ms: Optional[int] = None) -> Recovered:
    """Calls a synchronous durable function (in a context of its own). With `handle` and
    `lease_ms` (a worker's claimed flow), a sleep longer than the lease releases the flow."""
    def run() -> Recovered:
        probe = EntryProbe(call.flow_id)
        entry_probe.set(probe)
        if handle is not None and lease_ms is not None:
            releasing.set(Release(call.flow_id, lease_ms))
        started = time.monotonic()
        try:
            call.function.wrapper(*call.args, **call.kwargs)
        except SleepReleased as sleep:
            if handle is None:
                return _raised(call, sleep, started)
            return _released(call, handle, sleep, started)
        except BaseException as exc:
            return _raised(call, exc, started)
        return _ended(call, probe, started)

    return contextvars.Context().run(run)


async def run_async(call: _Call, handle: Optional[VornCore] = None,
                    lease_ms: Optional[int] = None) -> Recovered:
    """Awaits an `async def` durable function (outside any flow of the caller's). A
    cancellation propagates: the flow is left running. `handle` and `lease_ms` as for
    `run_sync`."""
    probe = EntryProbe(call.flow_id)
    probe_token = entry_probe.set(probe)
    flow_token = current_flow.set(None)
    release_token = releasing.set(Release(call.flow_id, lease_ms)
                                  if handle is not None and lease_ms is not None else None)
    started = time.monotonic()
    try:
        await call.function.wrapper(*call.args, **call.kwargs)
    except asyncio.CancelledError:
        raise
    except SleepReleased as sleep:
        if handle is None:
            return _raised(call, sleep, started)
        return await asyncio.get_running_loop().run_in_executor(
            None, _released, call, handle, sleep, started)
    except BaseException as exc:
        return _raised(call, exc, started)
    finally:
        releasing.reset(release_token)
        current_flow.reset(flow_token)
        entry_probe.reset(probe_token)
    return _ended(call, probe, started)


def lease_of(function: Registered) -> int:
    """The lease, in ms, the durable function's flows are held under."""
    return DEFAULT_LEASE_MS if function.spec.lease_ms is None else function.spec.lease_ms


def check_concurrency(concurrency: int) -> None:
    if isinstance(concurrency, bool) or not isinstance(concurrency, int) or concurrency < 1:
        raise ValueError(f"concurrency must be an int of at least 1, got {concurrency!r}")


class Runner:
    """Resumes flows in the background: synchronous durable functions on a pool of
    `concurrency` threads, `async def` ones on an event loop of its own (a thread started
    when the first one comes), at most `concurrency` at once. A flow already in its hands
    is not taken again; once `stop()` is called, flows not yet started are dropped (they
    stay pending) and no more are taken."""

    def __init__(self, concurrency: int, release_sleeps: bool = False) -> None:
        check_concurrency(concurrency)
        # A worker's: a sleep longer than the flow's lease releases the flow (run_sync).
        self._release_sleeps = release_sleeps
        self._concurrency = concurrency
        self._pool = concurrent.futures.ThreadPoolExecutor(concurrency,
                                                           thread_name_prefix="vorn-recover")
        self._lock = threading.Lock()
        self._idle = threading.Condition(self._lock)
        self._in_flight: dict[str, concurrent.futures.Future[Optional[Recovered]]] = {}
        self._stopping = False
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._loop_thread: Optional[threading.Thread] = None
        self._semaphore: Optional[asyncio.Semaphore] = None
        self._tasks: set[asyncio.Task[Any]] = set()
        # Called (from the thread or loop the flow ran on) each time a flow leaves its hands.
        self.on_free: Optional[Callable[[], None]] = None

    def start_pass(self, handle: VornCore, older_than: Optional[float] = None,
                   entrypoints: Optional[Iterable[str]] = None,
                   on_done: Optional[Callable[[Recovered], None]] = None,
                   shuffle: bool = False,
                   ) -> list[concurrent.futures.Future[Optional[Recovered]]]:
        """Lists the pending flows and hands each one not in hand yet to the pool or the
        loop; the futures give their records (None for a flow dropped by `stop`), in the
        order of the listing, or in an order of this pass's own with `shuffle` (so that
        processes recovering one journal at once do not all reach for the same flow
        first). `on_done` is given each record as it is made."""
        futures: list[concurrent.futures.Future[Optional[Recovered]]] = []
        flows = pending(handle, older_than, entrypoints)
        if shuffle:
            random.shuffle(flows)
        for flow in flows:
            with self._lock:
                if self._stopping:
                    break
                if flow.flow_id in self._in_flight:
                    continue
            planned = plan(flow, handle)
            if isinstance(planned, Recovered):
                done: concurrent.futures.Future[Optional[Recovered]] = concurrent.futures.Future()
                done.set_result(planned)
                if on_done is not None:
                    on_done(planned)
                futures.append(done)
                continue
            release = (handle, lease_of(planned.function)) if self._release_sleeps else None
            futures.append(self._submit(planned, on_done, release))
        return futures

    def in_hand(self, flow_id: str) -> bool:
        with self._lock:
            return flow_id in self._in_flight

    def free_slots(self) -> int:
        """How many more flows it may take before one waits for another to end."""
        with self._lock:
            return max(0, self._concurrency - len(self._in_flight))

    def submit_claimed(self, call: _Call, handle: VornCore, lease_ms: int,
                       on_done: Optional[Callable[[Recovered], None]],
                       ) -> concurrent.futures.Future[Optional[Recovered]]:
        """Runs a flow claimed from the queue: a sleep longer than `lease_ms` releases it."""
        return self._submit(call, on_done, (handle, lease_ms))

    def _submit(self, call: _Call, on_done: Optional[Callable[[Recovered], None]],
                release: Optional[tuple[VornCore, int]] = None,
                ) -> concurrent.futures.Future[Optional[Recovered]]:
        if call.function.asynchronous:
            future = asyncio.run_coroutine_threadsafe(self._task(call, release),
                                                      self._event_loop())
        else:
            future = self._pool.submit(self._job, call, release)
        with self._lock:
            self._in_flight[call.flow_id] = future

        def settle(f: concurrent.futures.Future[Optional[Recovered]]) -> None:
            with self._lock:
                self._in_flight.pop(call.flow_id, None)
                self._idle.notify_all()
            recovered = None if f.cancelled() or f.exception() else f.result()
            if recovered is not None and on_done is not None:
                on_done(recovered)
            if self.on_free is not None:
                self.on_free()

        future.add_done_callback(settle)
        return future

    def _job(self, call: _Call, release: Optional[tuple[VornCore, int]] = None,
             ) -> Optional[Recovered]:
        if self._stopping:
            return None
        return run_sync(call, *release) if release is not None else run_sync(call)

    async def _task(self, call: _Call, release: Optional[tuple[VornCore, int]] = None,
                    ) -> Optional[Recovered]:
        assert self._semaphore is not None
        async with self._semaphore:
            if self._stopping:
                return None
            task = asyncio.current_task()
            assert task is not None
            self._tasks.add(task)
            started = time.monotonic()
            try:
                if release is not None:
                    return await run_async(call, *release)
                return await run_async(call)
            except asyncio.CancelledError:
                if not self._stopping:
                    raise
                return Recovered(call.flow_id, call.entrypoint, "skipped", STOPPED,
                                 time.monotonic() - started)
            finally:
                self._tasks.discard(task)

    def _event_loop(self) -> asyncio.AbstractEventLoop:
        with self._lock:
            if self._loop is None:
                loop = asyncio.new_event_loop()
                self._semaphore = asyncio.Semaphore(self._concurrency)
                thread = threading.Thread(target=loop.run_forever, name="vorn-recover-loop",
                                          daemon=True)
                thread.start()
                self._loop, self._loop_thread = loop, thread
            return self._loop

    def stop(self) -> None:
        """Takes no more flows: those not started yet are dropped."""
        with self._lock:
            self._stopping = True

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Waits until no flow is in hand (at most `timeout` seconds); False on timeout."""
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._lock:
            while self._in_flight:
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    return False
                self._idle.wait(left)
        return True

    def cancel_async(self, timeout: float = 5.0) -> None:
        """Cancels the `async def` flows in flight (each is left running in the journal)
        and waits for them to have closed their flows."""
        loop = self._loop
        if loop is None:
            return

        async def cancel() -> None:
            tasks = list(self._tasks)
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)

        try:
            asyncio.run_coroutine_threadsafe(cancel(), loop).result(timeout)
        except (concurrent.futures.TimeoutError, RuntimeError):
            logger.warning("recovery: cancelled flows did not end within %.0f s", timeout)

    def busy(self) -> bool:
        with self._lock:
            return bool(self._in_flight)

    def close(self) -> None:
        """Ends the pool and the loop (waiting for what runs on them)."""
        self._pool.shutdown(wait=True)
        loop, thread = self._loop, self._loop_thread
        if loop is not None and thread is not None:
            async def drain() -> None:
                await asyncio.gather(*self._tasks, return_exceptions=True)
                await loop.shutdown_default_executor()

            asyncio.run_coroutine_threadsafe(drain(), loop).result()
            loop.call_soon_threadsafe(loop.stop)
            thread.join()
            loop.close()


def _in_a_loop() -> bool:
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return False
    return True


def recover(*, older_than: Optional[float] = None, entrypoints: Optional[Iterable[str]] = None,
            concurrency: int = 8, core: Optional[VornCore] = None) -> list[Recovered]:
    """Resumes, in this process, every pending flow (left running, its lease expired) whose
    entry point has a durable function here, by calling it again with its recorded
    arguments; returns one `Recovered` per flow looked at, oldest first (see the module
    docstring for outcomes and reasons).

    `older_than` (seconds) takes only flows last updated longer ago; `entrypoints` only
    flows of those entry points. Synchronous durable functions run on `concurrency`
    threads, `async def` ones on an event loop of recovery's own, `concurrency` at a time.
    `core` is the handle whose journal is read (default `vorn.core()`); only durable
    functions that open their flows on it are called. Raises RuntimeError inside a running
    event loop, which would stand still meanwhile: use `await vorn.recover_async()`.
    Interrupted (Ctrl-C), it starts no more flows, cancels the `async def` ones in flight
    and lets the synchronous ones in flight end before it raises; every flow it did not
    finish stays running in the journal, for a later recovery."""
    check_concurrency(concurrency)
    if _in_a_loop():
        raise RuntimeError("vorn.recover() would block the running event loop until every "
                           "flow has ended: use await vorn.recover_async()")
    handle = _config.resolve(core)
    runner = Runner(concurrency)
    try:
        futures = runner.start_pass(handle, older_than, entrypoints)
        records = [f.result() for f in futures]
    except BaseException:  # Ctrl-C, say: what has not started stays pending
        runner.stop()
        runner.cancel_async()
        raise
    finally:
        runner.close()
    return [r for r in records if r is not None]


async def recover_async(*, older_than: Optional[float] = None,
                        entrypoints: Optional[Iterable[str]] = None, concurrency: int = 8,
                        core: Optional[VornCore] = None) -> list[Recovered]:
    """`vorn.recover()` inside a running event loop: `async def` durable functions run as
    tasks of this loop, synchronous ones on `concurrency` threads of recovery's own, at most
    `concurrency` of each at once. The journal is listed off the loop. Cancelling it
    cancels the flows in flight, which are left running for a later recovery."""
    check_concurrency(concurrency)
    handle = _config.resolve(core)
    loop = asyncio.get_running_loop()
    flows = await loop.run_in_executor(None, pending, handle, older_than, entrypoints)
    semaphore = asyncio.Semaphore(concurrency)
    pool = concurrent.futures.ThreadPoolExecutor(concurrency, thread_name_prefix="vorn-recover")

    async def one(flow: FlowInfo) -> Recovered:
        planned = plan(flow, handle)
        if isinstance(planned, Recovered):
            return planned
        if not planned.function.asynchronous:
            return await loop.run_in_executor(pool, run_sync, planned)
        async with semaphore:
            return await run_async(planned)

    try:
        return list(await asyncio.gather(*(one(flow) for flow in flows)))
    finally:
        pool.shutdown(wait=False, cancel_futures=True)  # cancelled: queued ones stay pending
