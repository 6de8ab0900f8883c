"""Durable functions: `@vorn.durable`, the journaled reads `vorn.time()` and
`vorn.random_bytes()` (awaited in `async def` ones: `vorn.time_async()` and
`vorn.random_bytes_async()`), and `vorn.pending_flows()`.

A call of a durable function is one flow, identified by the entry point (default
"py:{module}.{qualname}", where a function of `__main__` is named after the module it
would be when imported; a function defined inside another one, or a lambda, must name
one, since every function that definition makes would share the default; two different
functions under one entry point are refused when decorated), the argument
hash (the strict canonical hash of `vorn._hashing`, in which arguments left at their
defaults do not count: an argument without a canonical form raises TypeError; with a
`key`, such an argument hashes as its type's name instead) and the key. The flow is opened with
`VornCore.open_flow`, so any number of durable functions run at once on one handle, from
threads and event loops. The function then runs with the flow in
a context variable: every `vorn.call`, `vorn.step`, HTTP request through the adapters,
`vorn.time()` and `vorn.random_bytes()` made in it (also from threads and tasks that
inherit its context, as `asyncio` tasks and `asyncio.to_thread` do) is a step of that
flow. Returning completes the flow; an exception fails it (and propagates); a
BaseException that is not an Exception (Ctrl-C, SystemExit, task cancellation) leaves it
running, for a later call with the same arguments (from another process: once its lease
has expired, or at once when this process has ended) to resume it.

Calling a durable function again with the same arguments:
- while the first call still runs in this process: waits for it, then goes on as below
  (inside that very flow, directly or through other durable functions, it would wait for
  itself: RuntimeError);
- while another live process runs it (holds its flow's lease): as `on_busy` says, given
  to `@vorn.durable` or else the policy's `flows.on_busy`: "fail" (the default) raises
  `VornCoreError` "VORN-E030"; "skip" returns None without running, logging a warning that
  names the holder; "wait" tries again every 0.2 s until the flow is free, for at most one
  lease (`lease_ms`, then "VORN-E030"), and then goes on as below (returning the recorded
  result when the other process completed it). Ctrl-C, or cancelling the task of an
  `async def` one, ends the wait. A flow whose holder is a process of this machine that
  has ended (killed, crashed) is not busy: it is taken over at once, lease or not;
- after a crash (the flow left running): resumes it; the steps already done return their
  recorded results without running, a step that was in flight runs again (an HTTP request
  with the idempotency key it was first sent with);
- after it completed: returns the recorded return value without running the function,
  so a completed flow survives any later change of its code (a flow completed before
  results were recorded, or whose return value had none, replays instead: no step runs
  again, and the function returns what the recorded steps make it return);
- after it failed: reopens it; recorded steps, the failed one included, replay as they
  were recorded, so it fails the same way unless its code changed. A flow entered more
  than `max_attempts` times (default 3) without completing, after a failure or a crash
  inside a step, is marked dead ("VORN-E032"), until `vorn.revive(flow_id)`; one whose
  process died between steps or after the last is entered again instead.

A step given up before its result was recorded (its call was cancelled, by
`asyncio.wait_for` for one, or its event loop was closed), or one that could not be
journaled, keeps its flow from completing even when the function caught that and
returned: the return raises "VORN-E040" naming the step, and the flow stays running in
the journal, for a later call to run that step again with its recorded idempotency key
(a completed flow must replay as it went).

A flow records its call with it, in the journal: the JSON form of its arguments (the
canonical form the argument hash is computed over; nothing for arguments without one,
which `key=` allows), then its return value once it completes, or the qualified type
name and message of the exception it failed with. A return value is recorded when it has
a JSON form that can be rebuilt (JSON values, tuples, which come back as lists, and the
tagged forms of `vorn._hashing`: bytes, dates and times, Decimal, UUID, paths, sets,
Enum members and dataclasses); other return values (a pydantic model, an object without
a canonical form) are not recorded, and later calls replay the flow instead.

The recorded arguments let `vorn.recover()` (`vorn._recovery`) and `python -m vorn worker`
resume a pending flow without its caller: they call the function registered under the
flow's entry point (`registry`) again with them.

`fn.start(*args, **kwargs)` opens the call's flow on the caller's thread (so the flow and
its arguments are recorded before it returns, and a process that dies right after leaves
it pending for recovery) and runs the function in it in the background: a synchronous one
on a thread of its own (not a daemon), an `async def` one as a task of the running event
loop, or, called outside one, on a loop of its own on such a thread. It returns a
`vorn.FlowRef` (`vorn._flow_ref`). A flow another live process holds is not run here: under
`on_busy` "fail" `start` raises "VORN-E030", else it returns a reference to that run.

`fn.enqueue(*args, **kwargs)` records the flow and its arguments in the journal's queue
(`VornCore.enqueue_flow`: the row, the arguments written under a lease given back in the
transaction that queues it) and returns a `vorn.FlowRef` without running anything: workers
claim queued flows (`vorn._queues`) within the function's `concurrency` and `rate`. In a
flow a worker runs, a sleep longer than the flow's lease raises `SleepReleased` once its
wake-up is journaled, and the worker gives the lease back until then.

`@vorn.durable(version=...)` passes the version as the flow's code hash: recorded when the
flow begins, and compared at each resume, where another version turns a divergence under
"fail" into one that abandons replay. `vorn.sleep()` journals its wake-up time as a time
step under `SLEEP_KEY` and then waits what is left of it on the handle's clock.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import contextvars
import dataclasses
import functools
import inspect
import logging
import math
import os
import sys
import threading
import time as _time
from contextvars import ContextVar
from typing import (TYPE_CHECKING, Any, Awaitable, Callable, Coroutine, List, Literal, Optional,
                    TypedDict, TypeVar, Union, cast, overload)

import vorn_core

from . import _config
from ._context import FlowScope, SleepReleased, current_flow, in_effect, releasing
from ._errors import CANCELLED_CODE, FlowCancelled, cancelled_instead
from ._flow_ref import FlowRef
from ._hashing import ArgsHasher, NotRebuildable, json_form, rebuild
from ._names import module_name

if TYPE_CHECKING:
    from typing_extensions import ParamSpec

    from vorn_core import Flow, VornCore

    from ._otel import FlowRun

    P = ParamSpec("P")
    # A call's flow: its handle, argument hash, key, flow id and recorded input.
    _Identity = tuple[VornCore, str, Optional[str], str, Any]

R = TypeVar("R")
T = TypeVar("T")

if TYPE_CHECKING:
    from typing import Protocol

    class DurableFunction(Protocol[P, R]):
        """A synchronous durable function: called, it runs its flow; `start` runs it in the
        background."""

        def __call__(self, *args: P.args, **kwargs: P.kwargs) -> R: ...
        def start(self, *args: P.args, **kwargs: P.kwargs) -> FlowRef[R]: ...
        def enqueue(self, *args: P.args, **kwargs: P.kwargs) -> FlowRef[R]: ...

    class AsyncDurableFunction(Protocol[P, T]):
        """An `async def` durable function."""

        def __call__(self, *args: P.args, **kwargs: P.kwargs) -> Coroutine[Any, Any, T]: ...
        def start(self, *args: P.args, **kwargs: P.kwargs) -> FlowRef[T]: ...
        def enqueue(self, *args: P.args, **kwargs: P.kwargs) -> FlowRef[T]: ...

    class DurableDecorator(Protocol):
        @overload
        def __call__(self, fn: Callable[P, Coroutine[Any, Any, T]], /
                     ) -> AsyncDurableFunction[P, T]: ...
        @overload
        def __call__(self, fn: Callable[P, R], /) -> DurableFunction[P, R]: ...

logger = logging.getLogger("vorn")

OnBusy = Literal["skip", "wait", "fail"]
ON_BUSY: tuple[OnBusy, ...] = ("skip", "wait", "fail")
# What a call does when another live process holds its flow and nothing says otherwise.
DEFAULT_ON_BUSY: OnBusy = "fail"
DEFAULT_LEASE_MS = 30_000
# How often a call waiting for a busy flow tries to open it again, and the slices it
# sleeps in meanwhile (so that Ctrl-C and cancellation end the wait promptly).
BUSY_RETRY_S = 0.2
_BUSY_SLICE_S = 0.05

# The id of the flow of (entrypoint, args_hash, key), as the core makes it.
_flow_id = vorn_core.VornCore.flow_id

TIME_KEY = "py:vorn.time#-"
SLEEP_KEY = "py:vorn.sleep#-"
RANDOM_KEY = "py:vorn.random_bytes#{n}"


def _finish(flow: Flow, exc: Optional[BaseException], result: Any = None) -> None:
    """Closes the flow as leaving `with flow` with `exc` does (failed with the exception
    recorded, or left running), or completes it with `result` recorded when it has a JSON
    form."""
    if exc is not None:
        flow.__exit__(type(exc), exc, exc.__traceback__)
        return
    recordable, form = json_form(result)
    try:
        if recordable:
            flow.exit("completed", result=form)
        else:
            flow.exit("completed")
    except vorn_core.VornCoreError as e:  # returned, but the flow was cancelled meanwhile
        cancelled_instead(e, flow.flow_id)
        raise


_NOT_RECORDED = object()


class EntryProbe:
    """Set in `entry_probe` around a call of a durable function: the call that opens the
    flow `flow_id` (not another durable function it calls) leaves the flow's status at
    entry here. Recovery tells by it a flow it resumed from one that another process
    completed meanwhile."""

    __slots__ = ("flow_id", "status")

    def __init__(self, flow_id: str) -> None:
        self.flow_id = flow_id
        self.status: Optional[str] = None


entry_probe: ContextVar[Optional[EntryProbe]] = ContextVar("vorn.entry_probe", default=None)


def _observe(flow: Flow) -> None:
    probe = entry_probe.get()
    if probe is not None and probe.flow_id == flow.flow_id:
        probe.status = flow.info["status"]


def _recorded_result(flow: Flow) -> Any:
    """The return value a completed flow (one that replays) recorded, or `_NOT_RECORDED`."""
    record = flow.record
    if "result" not in record:
        return _NOT_RECORDED
    try:
        return rebuild(record["result"])
    except NotRebuildable:
        logger.warning("the recorded result of flow %s cannot be rebuilt; replaying it",
                       flow.flow_id, exc_info=True)
        return _NOT_RECORDED


# The tasks `start` made, kept until they end (the loop keeps only weak references).
_started_tasks: set[asyncio.Task[Any]] = set()


class _Started:
    """The body of a started `async def` flow, and whether its task ever ran it."""

    def __init__(self, body: Coroutine[Any, Any, Any]) -> None:
        self.began = False
        self._body = body

    async def run(self) -> Any:
        self.began = True
        return await self._body

    def __del__(self) -> None:
        if not self.began:
            self._body.close()


def _start_thread(flow: Flow, flow_id: str, name: str, target: Callable[..., Any],
                  *args: Any) -> None:
    """Runs a started flow on a thread of its own; one that cannot be started leaves the
    flow running (for a later call or a worker) and raises."""
    thread = threading.Thread(target=target, args=args, name=name)
    try:
        thread.start()
    except BaseException:
        _close_abandoned(flow, flow_id)
        raise


def _close_abandoned(flow: Flow, flow_id: str) -> None:
    try:
        _finish(flow, asyncio.CancelledError())  # left running, for a later call
    except Exception:
        logger.warning("closing flow %s after its call was cancelled failed", flow_id,
                       exc_info=True)


def _consume(job: asyncio.Future[Any]) -> None:
    """Takes the outcome of a job nobody awaits any more (the job itself handled it)."""
    if not job.cancelled():
        job.exception()


async def _off_loop(fn: Callable[..., R], *args: Any) -> R:
    """`fn(*args)` on a worker thread, run to its end even when the caller is cancelled
    meanwhile (the caller then gets CancelledError at once)."""
    loop = asyncio.get_running_loop()
    try:
        job = loop.run_in_executor(None, fn, *args)
    except RuntimeError:  # the loop's executor is shut down: here, then
        return fn(*args)
    try:
        return await asyncio.shield(job)
    except BaseException:
        job.add_done_callback(_consume)
        raise


@dataclasses.dataclass(frozen=True)
class Registered:
    """A durable function of this process: the decorated function, what its calls share
    (entry point, hasher, key, handle) and the wrapper that calls it durably."""

    fn: Callable[..., Any]
    spec: _Durable
    wrapper: Callable[..., Any]

    @property
    def asynchronous(self) -> bool:
        return inspect.iscoroutinefunction(self.fn)


class _Registry:
    """The durable functions of this process by entry point. Two different functions
    under one entry point would share its flows and recorded results: the second is
    refused when it is decorated. The same definition decorated again (a module imported
    both as `__main__` and by its name, reloaded, or a factory called twice) replaces its
    entry."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._functions: dict[str, tuple[str, Registered]] = {}

    def register(self, entrypoint: str, fn: Callable[..., Any], spec: _Durable,
                 wrapper: Callable[..., Any]) -> None:
        definition = f"{module_name(fn)}.{fn.__qualname__}"
        with self._lock:
            known = self._functions.get(entrypoint)
            if known is not None and known[0] != definition:
                raise ValueError(
                    f"entry point {entrypoint} is already the durable function {known[0]}; "
                    f"{definition} would share its flows and recorded results: name another "
                    "one, @vorn.durable(\"py:...\")")
            self._functions[entrypoint] = (definition, Registered(fn, spec, wrapper))

    def get(self, entrypoint: str) -> Optional[Callable[..., Any]]:
        """The function decorated under `entrypoint`, or None."""
        known = self.entry(entrypoint)
        return known.fn if known is not None else None

    def entrypoints(self) -> list[str]:
        """The entry points of this process's durable functions."""
        with self._lock:
            return sorted(self._functions)

    def entry(self, entrypoint: str) -> Optional[Registered]:
        """What calling the durable function of `entrypoint` takes, or None."""
        with self._lock:
            known = self._functions.get(entrypoint)
        return known[1] if known is not None else None


registry = _Registry()


class _Durable:
    """What a durable function's calls share: its entry point, hasher and options."""

    def __init__(self, fn: Callable[..., Any], entrypoint: Optional[str],
                 key: Union[str, Callable[..., Optional[str]], None],
                 lease_ms: Optional[int], max_attempts: int, core: Optional[VornCore],
                 on_busy: Optional[OnBusy] = None, version: Optional[str] = None,
                 concurrency: Optional[int] = None, rate: Optional[str] = None) -> None:
        if concurrency is not None and (isinstance(concurrency, bool) or
                                        not isinstance(concurrency, int) or concurrency < 1):
            raise ValueError(f"durable function {fn.__qualname__}: concurrency must be an int of "
                             f"at least 1, got {concurrency!r}")
        if rate is not None:
            if not isinstance(rate, str):
                raise ValueError(f"durable function {fn.__qualname__}: rate must be a str such "
                                 f"as \"10/s\", got {rate!r}")
            try:
                vorn_core.VornCore.parse_rate(rate)
            except ValueError as exc:
                raise ValueError(f"durable function {fn.__qualname__}: rate {rate!r}: "
                                 f"{exc}") from None
        # Bounds on the flows workers claim from the queue (see `enqueue`).
        self.concurrency = concurrency
        self.rate = rate
        if version is not None and (not isinstance(version, str) or not version):
            raise ValueError(f"durable function {fn.__qualname__}: version must be a non-empty "
                             f"str, got {version!r}")
        # The flow's code hash: a flow resumed under another version may diverge from its
        # recorded steps, and does so without failing (the core's changed-code rule).
        self.version = version
        if on_busy is not None and on_busy not in ON_BUSY:
            raise ValueError(f"durable function {fn.__qualname__}: on_busy must be \"skip\", "
                             f"\"wait\" or \"fail\", got {on_busy!r}")
        self.on_busy = on_busy
        if isinstance(max_attempts, bool) or not isinstance(max_attempts, int) or \
                not 1 <= max_attempts <= 2**32 - 1:
            raise ValueError(f"durable function {fn.__qualname__}: max_attempts must be an int "
                             f"of at least 1, got {max_attempts!r}")
        self.max_attempts = max_attempts
        self.fn = fn
        if not entrypoint and ("<locals>" in fn.__qualname__ or "<lambda>" in fn.__qualname__):
            # Every function such a definition makes would share the default entry point,
            # and with it their flows and recorded results.
            raise TypeError(
                f"durable function {module_name(fn)}.{fn.__qualname__} is defined inside a "
                "function or is a lambda: each function made there would share its default "
                f"entry point py:{module_name(fn)}.{fn.__qualname__}, and with it every flow and "
                "recorded result; name one that tells them apart: "
                "@vorn.durable(\"py:...\")")
        self.entrypoint = entrypoint or f"py:{module_name(fn)}.{fn.__qualname__}"
        self.key = key
        self.lease_ms = lease_ms
        self.core = core
        # With a key, arguments without a canonical form hash as their type's name: the key
        # tells such calls apart.
        self.hasher = ArgsHasher(fn, strict=key is None)

    def identity(self, args: tuple[Any, ...], kwargs: dict[str, Any]) -> _Identity:
        handle = self.core if self.core is not None else _config.core()
        args_hash, inputs = self.hasher.hash_and_json(args, kwargs)
        explicit = self.key(*args, **kwargs) if callable(self.key) else self.key
        if explicit is not None and not isinstance(explicit, str):
            raise TypeError(f"the key of durable function {self.fn.__qualname__} must be a "
                            f"str or None, got {type(explicit).__name__}")
        flow_id = _flow_id(self.entrypoint, args_hash, explicit)
        outer = current_flow.get()
        if outer is not None and flow_id in (*outer.enclosing, outer.flow_id):
            # The flow would wait for itself to end: refused, however many flows between.
            chain = (*outer.enclosing, outer.flow_id)
            between = chain[chain.index(flow_id) + 1:]
            through = f" (through {', '.join(between)})" if between else ""
            raise RuntimeError(f"durable function {self.fn.__qualname__} called itself with "
                               f"the same arguments inside its own flow {flow_id}{through}")
        return handle, args_hash, explicit, flow_id, inputs

    def flow_id_of(self, args: tuple[Any, ...], kwargs: dict[str, Any]) -> str:
        """The id of the flow a call with these arguments opens."""
        explicit = self.key(*args, **kwargs) if callable(self.key) else self.key
        return _flow_id(self.entrypoint, self.hasher(args, kwargs), explicit)

    def call(self, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
        identity = self.identity(args, kwargs)
        tel = _config.telemetry
        if tel is None and _config.OTEL_TRACE in sys.modules:
            tel = _config.active_telemetry()
        if tel is None:
            return self._run(identity, args, kwargs, None)
        with tel.flow_run(self.entrypoint, identity[3]) as run:
            return self._run(identity, args, kwargs, run)

    # A call opens its flow waiting its turn: the calls of one flow in this process run one
    # after another, first come first served, from threads and event loops alike (the
    # core's queue for the flow).

    def _opener(self, identity: _Identity, run: Optional[FlowRun]) -> Callable[[], Flow]:
        handle, args_hash, explicit, _, inputs = identity
        open_flow: Callable[[], Flow] = functools.partial(
            handle.open_flow, self.entrypoint, args_hash, self.version, explicit, self.lease_ms,
            inputs=inputs, max_attempts=self.max_attempts, wait=True)
        if run is not None:
            open_flow = run.opener(handle, open_flow)
        return open_flow

    def _async_opener(self, identity: _Identity,
                      run: Optional[FlowRun]) -> Callable[[], Awaitable[Flow]]:
        handle, args_hash, explicit, flow_id, inputs = identity

        async def open_flow() -> Flow:
            flow: Flow = await handle.open_flow_async(
                self.entrypoint, args_hash, self.version, explicit, self.lease_ms,
                inputs=inputs, max_attempts=self.max_attempts)
            if run is not None:
                try:
                    await _off_loop(run.opened, handle, flow)  # reads the journal
                except BaseException:
                    _close_abandoned(flow, flow_id)
                    raise
            return flow

        return open_flow

    def _run(self, identity: _Identity, args: tuple[Any, ...], kwargs: dict[str, Any],
             run: Optional[FlowRun]) -> Any:
        handle, _, _, flow_id, _ = identity
        flow = self._open_when_free(handle, flow_id, self._opener(identity, run))
        if flow is None:
            return None
        return self._body(handle, flow, flow_id, args, kwargs)

    def _body(self, handle: VornCore, flow: Flow, flow_id: str, args: tuple[Any, ...],
              kwargs: dict[str, Any]) -> Any:
        """Runs the function in the flow opened for it, and closes it."""
        outer = current_flow.get()
        if entry_probe.get() is not None:
            _observe(flow)
        if flow.info["replay"]:
            recorded = _recorded_result(flow)
            if recorded is not _NOT_RECORDED:
                flow.exit("completed")
                return recorded
        scope = FlowScope(handle, flow, flow.flow_id, outer)
        flow_token = current_flow.set(scope)
        effect_token = in_effect.set(False)
        try:
            try:
                result = self.fn(*args, **kwargs)
            except BaseException as exc:
                _finish(flow, exc)
                raise
            _finish(flow, None, result)
            return result
        finally:
            in_effect.reset(effect_token)
            current_flow.reset(flow_token)

    async def call_async(self, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
        identity = self.identity(args, kwargs)
        tel = _config.active_telemetry()
        if tel is None:
            return await self._run_async(identity, args, kwargs, None)
        with tel.flow_run(self.entrypoint, identity[3]) as run:
            return await self._run_async(identity, args, kwargs, run)

    async def _run_async(self, identity: _Identity, args: tuple[Any, ...],
                         kwargs: dict[str, Any], run: Optional[FlowRun]) -> Any:
        handle, _, _, flow_id, _ = identity
        flow = await self._open_when_free_async(handle, flow_id, self._async_opener(identity, run))
        if flow is None:
            return None
        return await self._body_async(handle, flow, flow_id, args, kwargs)

    async def _body_async(self, handle: VornCore, flow: Flow, flow_id: str,
                          args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
        """`_body` for an `async def` one."""
        outer = current_flow.get()
        if entry_probe.get() is not None:
            _observe(flow)
        if flow.info["replay"]:
            recorded = _recorded_result(flow)
            if recorded is not _NOT_RECORDED:
                await _off_loop(_finish, flow, None)
                return recorded
        scope = FlowScope(handle, flow, flow.flow_id, outer, asynchronous=True)
        flow_token = current_flow.set(scope)
        effect_token = in_effect.set(False)
        try:
            try:
                result = await self.fn(*args, **kwargs)
            except BaseException as exc:
                await _off_loop(_finish, flow, exc)
                raise
            await _off_loop(_finish, flow, None, result)
            return result
        finally:
            in_effect.reset(effect_token)
            current_flow.reset(flow_token)


    # --- the queue ---------------------------------------------------------------------

    def enqueue(self, args: tuple[Any, ...], kwargs: dict[str, Any]) -> FlowRef[Any]:
        """Records the call's flow (row and arguments) in the journal's queue, for a worker
        to run; nothing runs here. A flow that exists already keeps what it is (queued
        once, completed stays completed)."""
        handle, args_hash, explicit, flow_id, inputs = self.identity(args, kwargs)
        handle.enqueue_flow(self.entrypoint, args_hash, self.version, explicit, self.lease_ms,
                            inputs=inputs, max_attempts=self.max_attempts)
        return FlowRef(flow_id, handle)

    # --- background start ---------------------------------------------------------------

    def start(self, args: tuple[Any, ...], kwargs: dict[str, Any]) -> FlowRef[Any]:
        """Records the call's flow (row and arguments) and runs it in the background: a
        thread for a synchronous function; for an `async def` one, a task of the running
        event loop, or a loop of its own on a thread when called outside one."""
        identity = self.identity(args, kwargs)
        handle, _, _, flow_id, _ = identity
        asynchronous = inspect.iscoroutinefunction(self.fn)
        # Recorded before this returns: a process that dies right after leaves the flow
        # pending for a worker (its holder has ended), with its arguments.
        flow = self._open_for_start(handle, flow_id, self._opener(identity, None))
        if flow is None:  # another live process runs it: the reference follows that run
            return FlowRef(flow_id, handle)
        outcome: concurrent.futures.Future[Any] = concurrent.futures.Future()
        context = contextvars.copy_context()
        context.run(current_flow.set, None)  # a flow of its own, not one of the caller's
        context.run(in_effect.set, False)
        name = f"vorn-flow {flow_id}"[:64]
        if not asynchronous:
            _start_thread(flow, flow_id, name, context.run, self._settle, outcome,
                          self._traced_body, handle, flow, flow_id, args, kwargs)
            return FlowRef(flow_id, handle, outcome)
        try:
            loop: Optional[asyncio.AbstractEventLoop] = asyncio.get_running_loop()
        except RuntimeError:
            loop = None
        if loop is None:
            def run_on_own_loop() -> None:
                self._settle(outcome, asyncio.run,
                             self._traced_body_async(handle, flow, flow_id, args, kwargs))

            _start_thread(flow, flow_id, name, context.run, run_on_own_loop)
            return FlowRef(flow_id, handle, outcome)
        body = _Started(self._traced_body_async(handle, flow, flow_id, args, kwargs))
        task = loop.create_task(body.run(), context=context)
        _started_tasks.add(task)

        def settled(done: asyncio.Task[Any]) -> None:
            _started_tasks.discard(done)
            if not body.began:  # cancelled before it ran: the flow is left running
                _close_abandoned(flow, flow_id)
            if done.cancelled():
                outcome.cancel()
            elif done.exception() is not None:
                outcome.set_exception(cast(BaseException, done.exception()))
            else:
                outcome.set_result(done.result())

        task.add_done_callback(settled)
        return FlowRef(flow_id, handle, outcome)

    @staticmethod
    def _settle(outcome: concurrent.futures.Future[Any], fn: Callable[..., Any],
                *args: Any) -> None:
        try:
            result = fn(*args)
        except BaseException as exc:  # kept for the reference's result(); the flow says it
            outcome.set_exception(exc)
            return
        outcome.set_result(result)

    def _traced_body(self, handle: VornCore, flow: Flow, flow_id: str, args: tuple[Any, ...],
                     kwargs: dict[str, Any]) -> Any:
        tel = _config.active_telemetry()
        if tel is None:
            return self._body(handle, flow, flow_id, args, kwargs)
        with tel.flow_run(self.entrypoint, flow_id) as run:
            run.opened(handle, flow)
            return self._body(handle, flow, flow_id, args, kwargs)

    async def _traced_body_async(self, handle: VornCore, flow: Flow, flow_id: str,
                                 args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
        tel = _config.active_telemetry()
        if tel is None:
            return await self._body_async(handle, flow, flow_id, args, kwargs)
        with tel.flow_run(self.entrypoint, flow_id) as run:
            run.opened(handle, flow)
            return await self._body_async(handle, flow, flow_id, args, kwargs)

    def _open_for_start(self, handle: VornCore, flow_id: str,
                        open_flow: Callable[[], Flow]) -> Optional[Flow]:
        """Opens the flow once; None when another live process holds it and `on_busy` is
        "skip" or "wait" (that process runs it)."""
        try:
            return open_flow()
        except vorn_core.VornCoreError as e:
            if e.code != "VORN-E030" or "leased by another holder" not in e.message or \
                    self.busy_policy(handle) == "fail":
                raise
            logger.info("durable function %s: flow %s is held by %s, a live process; not "
                        "started here", self.fn.__qualname__, flow_id, _holder_of(handle, flow_id))
            return None

    # --- a flow another live process holds ---------------------------------------------

    def busy_policy(self, handle: VornCore) -> OnBusy:
        """The function's `on_busy`, else the policy's `flows.on_busy`, else "fail"."""
        if self.on_busy is not None:
            return self.on_busy
        configured = handle.flows_setting("on_busy")
        return cast(OnBusy, configured) if configured in ON_BUSY else DEFAULT_ON_BUSY

    def _busy(self, handle: VornCore, flow_id: str, error: vorn_core.VornCoreError,
              waiting: bool) -> Optional[OnBusy]:
        """What to do about a refused opening: None to raise `error` (not a busy flow, or
        "fail"), else "skip" or "wait" (logged, naming the holder, when it starts)."""
        if error.code != "VORN-E030" or "leased by another holder" not in error.message:
            return None
        probe = entry_probe.get()
        if probe is not None and probe.flow_id == flow_id:
            return None  # recovery's own call: a busy flow is another process's to finish
        policy = self.busy_policy(handle)
        if policy == "fail":
            return None
        if policy == "skip" or not waiting:
            holder = _holder_of(handle, flow_id)
            if policy == "skip":
                logger.warning("durable function %s: flow %s is held by %s, a live process; "
                               "skipped (on_busy=\"skip\"), returning None",
                               self.fn.__qualname__, flow_id, holder)
            else:
                logger.info("durable function %s: flow %s is held by %s, a live process; "
                            "waiting for it (on_busy=\"wait\")", self.fn.__qualname__, flow_id,
                            holder)
        return policy

    def _wait_limit(self) -> float:
        """How long a call waits for a busy flow at most: one lease."""
        return (DEFAULT_LEASE_MS if self.lease_ms is None else self.lease_ms) / 1000.0

    def _open_when_free(self, handle: VornCore, flow_id: str,
                        open_flow: Callable[[], Flow]) -> Optional[Flow]:
        """Opens the flow; None when another live process holds it and it is skipped."""
        deadline: Optional[float] = None
        while True:
            try:
                return open_flow()
            except vorn_core.VornCoreError as e:
                cancelled_instead(e, flow_id)
                policy = self._busy(handle, flow_id, e, deadline is not None)
                now = _time.monotonic()
                if deadline is None:
                    deadline = now + self._wait_limit()
                if policy is None or (policy == "wait" and now >= deadline):
                    raise
                if policy == "skip":
                    return None
                pause_until = min(now + BUSY_RETRY_S, deadline)
            while (left := pause_until - _time.monotonic()) > 0:
                _time.sleep(min(left, _BUSY_SLICE_S))

    async def _open_when_free_async(self, handle: VornCore, flow_id: str,
                                    open_flow: Callable[[], Awaitable[Flow]]) -> Optional[Flow]:
        """`_open_when_free` for a coroutine."""
        deadline: Optional[float] = None
        while True:
            try:
                return await open_flow()
            except vorn_core.VornCoreError as e:
                if getattr(e, "code", None) == CANCELLED_CODE:
                    raise FlowCancelled(e.message, flow_id) from None
                # Which holder it is the journal says: read off the event loop.
                policy = await _off_loop(self._busy, handle, flow_id, e, deadline is not None)
                now = _time.monotonic()
                if deadline is None:
                    deadline = now + self._wait_limit()
                if policy is None or policy == "skip" or now >= deadline:
                    if policy == "skip":
                        return None
                    raise
                pause_until = min(now + BUSY_RETRY_S, deadline)
            while (left := pause_until - _time.monotonic()) > 0:
                await asyncio.sleep(min(left, _BUSY_SLICE_S))


def _holder_of(handle: VornCore, flow_id: str) -> str:
    """The lease holder the journal names for the flow, for a message."""
    try:
        summary = handle.flow_summary(flow_id)
    except vorn_core.VornCoreError:
        return "another holder"
    holder = summary["lease_holder"] if summary is not None else None
    return holder if holder is not None else "another holder"


@overload
def durable(
        entrypoint: Callable[P, Coroutine[Any, Any, T]], /) -> AsyncDurableFunction[P, T]: ...
@overload
def durable(entrypoint: Callable[P, R], /) -> DurableFunction[P, R]: ...
@overload
def durable(
    entrypoint: Optional[str] = None,
    *,
    key: Union[str, Callable[..., Optional[str]], None] = None,
    lease_ms: Optional[int] = None,
    max_attempts: int = 3,
    core: Optional[VornCore] = None,
    on_busy: Optional[OnBusy] = None,
    version: Optional[str] = None,
    concurrency: Optional[int] = None,
    rate: Optional[str] = None,
) -> DurableDecorator: ...


def durable(
    entrypoint: Union[str, Callable[..., Any], None] = None,
    *,
    key: Union[str, Callable[..., Optional[str]], None] = None,
    lease_ms: Optional[int] = None,
    max_attempts: int = 3,
    core: Optional[VornCore] = None,
    on_busy: Optional[OnBusy] = None,
    version: Optional[str] = None,
    concurrency: Optional[int] = None,
    rate: Optional[str] = None,
) -> Any:
    """Makes the decorated function (sync or `async def`) durable: each call is a flow
    of the journal, resumed after a crash and replayed once completed (module docstring).

    `entrypoint` names the flow's entry point (default "py:{module}.{qualname}", with a
    script's functions named after its file: `python shop.py` gives "py:shop.f"; a
    function defined inside another function, or a lambda, needs one: TypeError
    otherwise; an entry point that another function of this process already has:
    ValueError). Name the entry points of long-lived durable functions: a flow is found
    again only under the name it was started with, and a rename or move of the function
    would otherwise start its flows anew. Generator functions cannot be durable (TypeError). `key`
    (a str, or a callable given the call's arguments that returns a str or None) separates
    flows whose arguments hash alike, for example one per order id when the arguments hold
    objects without a canonical form. `lease_ms` is the lease the process holds the flow
    under (default 30 s; a crashed process's flow can be resumed by another one once it
    has expired). `max_attempts` (at least 1) is how many entries a flow that does not
    complete gets before it is marked dead ("VORN-E032"; see the module docstring).
    `on_busy` ("skip", "wait" or "fail"; ValueError otherwise) decides what a call does
    while another live process holds its flow, overriding the policy's `flows.on_busy`
    (default "fail"; see the module docstring). `version` (a non-empty str, "2024-06-01"
    say) is the version of the function's code, recorded with each flow it begins: a flow
    resumed under another version may diverge from its recorded steps, which then abandons
    replay rather than failing (as "warn" does), and `vorn.recover` and the worker resume
    only flows of the version the function has (module docstring).
    `core` chooses the handle (default `vorn.core()`), which needs a journal.

    The function gains `start(*args, **kwargs)`, which records the call's flow and runs it
    in the background (module docstring), returning a `vorn.FlowRef`, and
    `enqueue(*args, **kwargs)`, which records it in the journal's queue for a worker
    (`python -m vorn worker`) to run, returning a `vorn.FlowRef` too. `concurrency` (an int
    of at least 1) bounds how many flows of the entry point workers run at once across every
    process sharing the journal, and `rate` ("10/s", "100/min", "5/h": the policy's rate
    grammar; ValueError otherwise) how many they start per period; direct calls and `start`
    count toward `concurrency` while they run but are never held back by it."""
    if callable(entrypoint):
        return _make(entrypoint, None, key, lease_ms, max_attempts, core, on_busy)

    def decorate(fn: Callable[..., Any]) -> Callable[..., Any]:
        return _make(fn, entrypoint, key, lease_ms, max_attempts, core, on_busy, version,
                     concurrency, rate)

    return decorate


def _make(fn: Callable[..., Any], entrypoint: Optional[str],
          key: Union[str, Callable[..., Optional[str]], None], lease_ms: Optional[int],
          max_attempts: int, core: Optional[VornCore],
          on_busy: Optional[OnBusy] = None, version: Optional[str] = None,
          concurrency: Optional[int] = None, rate: Optional[str] = None) -> Callable[..., Any]:
    if inspect.isgeneratorfunction(fn) or inspect.isasyncgenfunction(fn):
        kind = "an async generator" if inspect.isasyncgenfunction(fn) else "a generator"
        raise TypeError(
            f"durable function {fn.__qualname__} is {kind} function: its body would run as "
            "its caller iterates, after the flow its call opens has ended; return the "
            "values (a list, say) instead")
    spec = _Durable(fn, entrypoint, key, lease_ms, max_attempts, core, on_busy, version,
                    concurrency, rate)

    def start(*args: Any, **kwargs: Any) -> FlowRef[Any]:
        return spec.start(args, kwargs)

    def enqueue(*args: Any, **kwargs: Any) -> FlowRef[Any]:
        return spec.enqueue(args, kwargs)

    if inspect.iscoroutinefunction(fn):
        @functools.wraps(fn)
        async def async_wrapper(*args: Any, **kwargs: Any) -> Any:
            return await spec.call_async(args, kwargs)

        async_wrapper.start = start  # type: ignore[attr-defined]
        async_wrapper.enqueue = enqueue  # type: ignore[attr-defined]
        registry.register(spec.entrypoint, fn, spec, async_wrapper)
        return async_wrapper

    @functools.wraps(fn)
    def wrapper(*args: Any, **kwargs: Any) -> Any:
        return spec.call(args, kwargs)

    wrapper.start = start  # type: ignore[attr-defined]
    wrapper.enqueue = enqueue  # type: ignore[attr-defined]
    registry.register(spec.entrypoint, fn, spec, wrapper)
    return wrapper


def _scope(what: str, alternative: str) -> FlowScope:
    scope = current_flow.get()
    if scope is None:
        raise RuntimeError(f"{what} is only available inside a durable function "
                           f"(@vorn.durable); use {alternative} elsewhere")
    return scope


def _refuse_on_the_loop(scope: FlowScope, what: str, instead: str) -> None:
    """Refuses a journal write on the event loop's thread of an async durable function:
    the loop would stand still while the journal answers."""
    if not scope.asynchronous:
        return
    try:
        asyncio.get_running_loop()
    except RuntimeError:  # a thread of its own (asyncio.to_thread): it may wait
        return
    raise RuntimeError(
        f"{what} would block the event loop while it writes the journal of async durable "
        f"flow {scope.flow_id}: use the asynchronous form, {instead}"
    )


def time() -> float:
    """Seconds since the epoch, like `time.time()`, journaled (in milliseconds) as a step
    of the durable function's flow: a resumed run reads the value the first run read.
    Inside a call's own function (an attempt) it is the live clock, not journaled.
    Raises RuntimeError outside a durable function, and on the event loop's thread of an
    `async def` durable function, which uses `await vorn.time_async()`."""
    scope = _scope("vorn.time()", "time.time()")
    now = _time.time()
    if in_effect.get():
        return now
    _refuse_on_the_loop(scope, "vorn.time()", "await vorn.time_async()")
    scope.check_blocking("vorn.time()")
    scope.next_seq()
    try:
        return scope.flow.journal_time(TIME_KEY, int(now * 1000)) / 1000.0
    except vorn_core.VornCoreError as e:
        cancelled_instead(e, scope.flow_id)
        raise


async def time_async() -> float:
    """`vorn.time()` awaited, for `async def` durable functions: the same journaled step,
    written off the event loop (the loop goes on meanwhile). Inside a call's own function it
    is the live clock, not journaled. Raises RuntimeError outside a durable function."""
    scope = _scope("vorn.time_async()", "time.time()")
    now = _time.time()
    if in_effect.get():
        return now
    scope.next_seq()
    try:
        return await scope.flow.journal_time_async(TIME_KEY, int(now * 1000)) / 1000.0
    except vorn_core.VornCoreError as e:
        cancelled_instead(e, scope.flow_id)
        raise


def _random_size(n: int) -> None:
    if not isinstance(n, int) or isinstance(n, bool) or n < 0:
        raise ValueError(f"random_bytes needs a non-negative int, got {n!r}")


def random_bytes(n: int) -> bytes:
    """`n` random bytes (`os.urandom`), journaled as a step of the durable function's flow:
    a resumed run gets the bytes the first run drew. Inside a call's own function they are
    fresh and not journaled. Raises RuntimeError outside a durable function, and on the
    event loop's thread of an `async def` durable function, which uses
    `await vorn.random_bytes_async(n)`."""
    _random_size(n)
    scope = _scope("vorn.random_bytes()", "os.urandom()")
    data = os.urandom(n)
    if in_effect.get():
        return data
    _refuse_on_the_loop(scope, "vorn.random_bytes()", "await vorn.random_bytes_async(n)")
    scope.check_blocking("vorn.random_bytes()")
    scope.next_seq()
    try:
        return scope.flow.journal_random(RANDOM_KEY.format(n=n), data)
    except vorn_core.VornCoreError as e:
        cancelled_instead(e, scope.flow_id)
        raise


async def random_bytes_async(n: int) -> bytes:
    """`vorn.random_bytes(n)` awaited, for `async def` durable functions: the same
    journaled step, written off the event loop. Inside a call's own function they are fresh
    and not journaled. Raises RuntimeError outside a durable function."""
    _random_size(n)
    scope = _scope("vorn.random_bytes_async()", "os.urandom()")
    data = os.urandom(n)
    if in_effect.get():
        return data
    scope.next_seq()
    try:
        return await scope.flow.journal_random_async(RANDOM_KEY.format(n=n), data)
    except vorn_core.VornCoreError as e:
        cancelled_instead(e, scope.flow_id)
        raise


def _sleep_ms(seconds: float) -> int:
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) or \
            not 0 <= seconds < math.inf:
        raise ValueError(f"sleep needs a finite number of seconds, 0 or more, got {seconds!r}")
    return math.ceil(seconds * 1000)


def _sleep_clock(handle: VornCore) -> tuple[int, bool]:
    """The clock a durable sleep reads, in ms since the epoch, and whether the handle is
    paused. A paused handle's clock is the wall clock moved on by the handle's virtual
    clock (which its sleeps move forward), so that a sleep on it takes no time."""
    now = int(_time.time() * 1000)
    try:
        handle.advance_clock(0)
    except vorn_core.VornCoreError:
        return now, False
    return now + handle.report()["clock_ms"], True


def _left_to_sleep(handle: VornCore, wake_ms: int) -> tuple[int, bool]:
    now, paused = _sleep_clock(handle)
    return max(0, wake_ms - now), paused


def _release_if_long(scope: FlowScope, wake_ms: int, left_ms: int) -> None:
    """In the flow a worker runs, a wait longer than its lease unwinds the run instead
    (`SleepReleased`): the worker gives the lease back until the journaled wake-up."""
    release = releasing.get()
    if release is not None and release.flow_id == scope.flow_id and left_ms > release.lease_ms:
        raise SleepReleased(scope.flow_id, wake_ms)


def sleep(seconds: float) -> None:
    """Sleeps `seconds` inside a durable function, durably: the wake-up time is journaled
    once, as a step of the flow, so a resumed run sleeps only what is left of it (nothing
    once it has passed). On a paused handle the wait moves the handle's virtual clock
    instead of taking time. A flow cancelled meanwhile raises `vorn.FlowCancelled` at the
    journaled wake-up (before the wait). Inside a call's own function (an attempt) it is
    `time.sleep`, not journaled. In a flow a worker (`python -m vorn worker`) runs, a wait
    longer than the flow's lease is not waited here: the run unwinds (a BaseException that
    `except Exception` does not catch), the worker gives the flow's lease back until the
    wake-up, and a worker claims it again then, where replay reaches this sleep with
    nothing left to wait. Raises RuntimeError outside a durable function, and on the event
    loop's thread of an `async def` durable function, which uses `await
    vorn.sleep_async()`; ValueError for a negative or infinite duration."""
    ms = _sleep_ms(seconds)
    scope = _scope("vorn.sleep()", "time.sleep()")
    if in_effect.get():
        _time.sleep(seconds)
        return
    _refuse_on_the_loop(scope, "vorn.sleep()", "await vorn.sleep_async()")
    scope.check_blocking("vorn.sleep()")
    now, _ = _sleep_clock(scope.core)
    scope.next_seq()
    try:
        wake = scope.flow.journal_time(SLEEP_KEY, now + ms)
    except vorn_core.VornCoreError as e:
        cancelled_instead(e, scope.flow_id)
        raise
    left, paused = _left_to_sleep(scope.core, wake)
    _release_if_long(scope, wake, left)
    if paused:
        scope.core.advance_clock(left)
    elif left:
        _time.sleep(left / 1000)


async def sleep_async(seconds: float) -> None:
    """`vorn.sleep(seconds)` awaited, for `async def` durable functions: the same journaled
    wake-up, the wait an `asyncio.sleep` (on a paused handle, a move of its virtual clock).
    Inside a call's own function it is `asyncio.sleep`, not journaled. Raises RuntimeError
    outside a durable function."""
    ms = _sleep_ms(seconds)
    scope = _scope("vorn.sleep_async()", "asyncio.sleep()")
    if in_effect.get():
        await asyncio.sleep(seconds)
        return
    now, _ = await _off_loop(_sleep_clock, scope.core)
    scope.next_seq()
    try:
        wake = await scope.flow.journal_time_async(SLEEP_KEY, now + ms)
    except vorn_core.VornCoreError as e:
        cancelled_instead(e, scope.flow_id)
        raise
    left, paused = await _off_loop(_left_to_sleep, scope.core, wake)
    _release_if_long(scope, wake, left)
    if paused:
        await _off_loop(scope.core.advance_clock, left)
    elif left:
        await asyncio.sleep(left / 1000)


class PendingFlow(TypedDict):
    """A flow left running whose lease has expired. Times in ms since the epoch."""

    flow_id: str
    entrypoint: str
    args_hash: str
    explicit_key: Optional[str]
    code_hash: Optional[str]
    status: str
    lease_holder: Optional[str]
    lease_expires: Optional[int]
    created_at: int
    updated_at: int


def pending_flows(older_than: Optional[float] = None, *, core: Optional[VornCore] = None,
                  journal: Optional[str] = None) -> List[PendingFlow]:
    """Flows of any entry point left running whose lease has expired (for `older_than`
    seconds at least, when given), oldest first, for a supervisor to resume: calling the
    durable function again with the same arguments resumes its flow.

    The journal is the one `vorn.configure` gave the default handle, or `journal` (a path,
    "file:PATH" or "postgres://..."), which another handle (`core=`) needs. It is read
    through the core (`VornCore.incomplete_flows`): the default handle's own journal, or a
    handle opened on `journal` for the read. An SQLite journal that does not exist has no
    flows (it is not created)."""
    handle: Optional[VornCore] = None
    if journal is None:
        handle = _config.resolve(core)
        location = _config.journal_location(handle)
    else:
        location = _config.parse_location(journal)
    if location is None:
        raise ValueError("pending_flows: the journal of this handle is not known; pass "
                         "journal= (a path, file:PATH or postgres://...)")
    kind, where = location
    if handle is None:
        if kind == "sqlite" and not os.path.exists(where):
            return []
        handle = _reading_handle(kind, where)
    rows = handle.incomplete_flows(True)
    if older_than is not None:
        limit = int(_time.time() * 1000) - int(older_than * 1000)
        rows = [r for r in rows if r["lease_expires"] is None or r["lease_expires"] <= limit]
    flows: List[PendingFlow] = []
    for row in sorted(rows, key=lambda r: (r["created_at"], r["flow_id"])):
        # The id without a key, which a key extends.
        prefix = _flow_id(row["entrypoint"], row["args_hash"])
        flow_id = row["flow_id"]
        explicit = flow_id[len(prefix):] if flow_id.startswith(prefix) else None
        flows.append({
            "flow_id": flow_id, "entrypoint": row["entrypoint"], "args_hash": row["args_hash"],
            "explicit_key": explicit or None, "code_hash": row["code_hash"],
            "status": row["status"], "lease_holder": row["lease_holder"],
            "lease_expires": row["lease_expires"], "created_at": row["created_at"],
            "updated_at": row["updated_at"]})
    return flows


def revive(flow_id: str, *, core: Optional[VornCore] = None) -> None:
    """Turns the dead flow `flow_id` back into a failed one whose entries count from zero,
    keeping its recorded steps and their idempotency keys, so that its next call resumes
    it. Raises LookupError when the journal has no such flow and ValueError when it is not
    dead."""
    handle = _config.resolve(core)
    if handle.revive_flow(flow_id):
        return
    entrypoint = flow_id.split("#", 1)[0]
    for row in handle.flows_by_entrypoint(entrypoint):
        if row["flow_id"] == flow_id:
            raise ValueError(f"flow {flow_id} is {row['status']}, not dead: only a dead flow "
                             "is revived")
    raise LookupError(f"the journal has no flow {flow_id}")


def cancel(flow_id: str, *, core: Optional[VornCore] = None) -> None:
    """Ends the flow `flow_id` as cancelled: a dead flow that listings show as
    "cancelled", that no recovery resumes and that `vorn.revive(flow_id)` brings back. A
    process running it learns at its next step, which raises `vorn.FlowCancelled` in the
    durable function instead of running; a step in flight finishes and is recorded.
    Cancelling a cancelled flow changes nothing. Raises LookupError when the journal has no
    such flow and ValueError when it is completed."""
    handle = _config.resolve(core)
    found = handle.cancel_flow(flow_id)
    if found == "missing":
        raise LookupError(f"the journal has no flow {flow_id}")
    if found == "completed":
        raise ValueError(f"flow {flow_id} is completed: a completed flow cannot be cancelled")


NOT_RECOVERABLE = "not recoverable: arguments have no JSON form"


@dataclasses.dataclass(frozen=True)
class FlowInfo:
    """One flow as `vorn.flows` lists it. Times are ms since the epoch. `status` is
    "running", "pending" (running, but its lease is absent or has expired: free for any
    process to resume), "completed", "failed", "dead" or "cancelled" (a dead flow that
    `vorn.cancel` ended). `arguments` is the recorded JSON
    form of the call's arguments (None when they had none, and `note` then says the flow
    is not recoverable); `result` the recorded return value (JSON form), `error` the
    recorded {"type", "message"} of a failure; `version` the version of the durable
    function that began it (`@vorn.durable(version=...)`), or None."""

    flow_id: str
    entrypoint: str
    status: str
    arguments: Optional[dict[str, Any]]
    result: Any
    error: Optional[dict[str, str]]
    entries: int
    lease_holder: Optional[str]
    lease_expires: Optional[int]
    steps_done: int
    created_at: int
    updated_at: int
    note: Optional[str] = None
    version: Optional[str] = None


def _flow_info(row: Any) -> FlowInfo:
    record = row["record"]
    arguments = record.get("input")
    note = None
    if arguments is None and row["status"] != "completed":
        note = NOT_RECOVERABLE
    return FlowInfo(
        flow_id=row["flow_id"], entrypoint=row["entrypoint"], status=row["status"],
        arguments=arguments, result=record.get("result"), error=record.get("error"),
        entries=row["entries"], lease_holder=row["lease_holder"],
        lease_expires=row["lease_expires"], steps_done=row["steps_done"],
        created_at=row["created_at"], updated_at=row["updated_at"], note=note,
        version=row["code_hash"])


def _reading(core: Optional[VornCore], journal: Optional[str], what: str) -> Optional[VornCore]:
    """The handle to read a journal through (see `pending_flows`); None for an SQLite
    journal that does not exist."""
    if journal is None:
        return _config.resolve(core)
    location = _config.parse_location(journal)
    if location is None:
        raise ValueError(f"{what}: journal= names no journal")
    kind, where = location
    if kind == "sqlite" and not os.path.exists(where):
        return None
    return _reading_handle(kind, where)


def flows(*, status: Optional[str] = None, entrypoint: Optional[str] = None,
          limit: Optional[int] = None, core: Optional[VornCore] = None,
          journal: Optional[str] = None) -> List[FlowInfo]:
    """The journal's flows newest first (at most `limit`), of one `status` ("running",
    "pending", "completed", "failed", "dead", "cancelled") and one `entrypoint` when given, as
    `FlowInfo` records. The journal is read as `pending_flows` reads it."""
    handle = _reading(core, journal, "flows")
    if handle is None:
        return []
    rows = handle.list_flows(status, entrypoint, limit)  # type: ignore[arg-type]
    return [_flow_info(row) for row in rows]


def flow(flow_id: str, *, core: Optional[VornCore] = None,
         journal: Optional[str] = None) -> Optional[FlowInfo]:
    """The flow `flow_id` as `vorn.flows` lists it, or None when the journal has none."""
    handle = _reading(core, journal, "flow")
    if handle is None:
        return None
    row = handle.flow_summary(flow_id)
    return None if row is None else _flow_info(row)


def _reading_handle(kind: str, where: str) -> VornCore:
    """A handle on the journal at a location, for one read."""
    import vorn_core

    if kind == "sqlite":
        return vorn_core.VornCore(journal_path=where)
    handle = vorn_core.VornCore()
    handle.configure({"journal": where})
    return handle
