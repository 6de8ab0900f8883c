"""What a call finds in its context: the open flow of the durable function it runs in, and
whether it runs inside the effect of another call."""

from __future__ import annotations

import asyncio
import itertools
import sys
import threading
from contextvars import ContextVar
from typing import TYPE_CHECKING, Optional, cast

import vorn_core  # noqa: F401 - importing it makes the guard module

if TYPE_CHECKING:
    from vorn_core import Effect, Flow, Outcome, Request, VornCore


# Guards the counts of asynchronous calls in flight of every flow (held only to count).
_in_flight_lock = threading.Lock()


class FlowScope:
    """The flow a durable function runs in, as its calls see it; `asynchronous` when the
    function is an `async def`, whose code runs on an event loop's thread."""

    def __init__(self, core: VornCore, flow: Flow, flow_id: str,
                 outer: Optional[FlowScope] = None, asynchronous: bool = False) -> None:
        self.core = core
        self.flow = flow
        self.flow_id = flow_id
        self.asynchronous = asynchronous
        # The flows this one runs inside, outermost first: a durable function that calls
        # one of them again (directly or through others) would wait for itself.
        self.enclosing: tuple[str, ...] = () if outer is None else (*outer.enclosing,
                                                                     outer.flow_id)
        # Asynchronous calls of this flow still in flight, by the thread of their loop: a
        # blocking flow operation on that thread would wait for a step that needs the
        # thread's own event loop to finish.
        self._async_in_flight: dict[int, int] = {}
        self._steps = itertools.count(1)

    def next_seq(self) -> int:
        """The sequence number of the step this process issues next in the flow, as the
        core numbers them (from 1, in the order they are issued). A flow that diverged
        from its journal under "warn" or "branch" numbers its later steps on from a marker,
        which this count does not see."""
        return next(self._steps)

    def execute(self, request: Request, effect: Effect,
                idempotency_key: Optional[str] = None) -> Outcome:
        """Runs a synchronous call as the flow's next step (refused as `check_blocking`
        says)."""
        if self._async_in_flight:
            self.check_blocking(f"the synchronous call {request['op']!r}")
        next(self._steps)
        return self.flow.execute(request, effect, idempotency_key)

    def async_started(self) -> None:
        ident = threading.get_ident()
        with _in_flight_lock:
            self._async_in_flight[ident] = self._async_in_flight.get(ident, 0) + 1

    def async_ended(self) -> None:
        ident = threading.get_ident()
        with _in_flight_lock:
            left = self._async_in_flight[ident] - 1
            if left:
                self._async_in_flight[ident] = left
            else:
                del self._async_in_flight[ident]

    def check_blocking(self, what: str) -> None:
        """Refuses a blocking flow operation that would wait for an asynchronous step of
        this flow whose effect needs this thread's event loop."""
        if not self._async_in_flight.get(threading.get_ident()):
            return
        try:
            asyncio.get_running_loop()
        except RuntimeError:
            return
        raise RuntimeError(
            f"{what} would block the event loop while an asynchronous call of flow "
            f"{self.flow_id} is in flight on it, and that call needs the loop to finish: "
            "await the pending calls first, or use the asynchronous form"
        )


current_flow: ContextVar[Optional[FlowScope]] = ContextVar("vorn.flow", default=None)
# Whether the code running here is inside the effect of a call (an attempt): the core's
# own mark, the context variable of its guard module, which it sets around the effects it
# runs for a flow step or an asynchronous call, and the package sets around the functions
# it runs as effects (and clears where a durable function's own code begins). A call made
# inside an effect is a plain call, for the package and for the core alike.
in_effect = cast("ContextVar[bool]", sys.modules["_vorn_async_guard"]._vorn_ctxvar)


class SleepReleased(BaseException):
    """Raised by `vorn.sleep` in a flow a worker runs when the wait outlasts the flow's
    lease: the wake-up time is journaled, so the run unwinds (an `except Exception` does
    not stop it), and the worker gives the flow's lease back until `wake_ms` (ms since the
    epoch on the flow's clock) instead of keeping a thread and a lease for the wait."""

    def __init__(self, flow_id: str, wake_ms: int) -> None:
        super().__init__(f"flow {flow_id} sleeps until {wake_ms}: released by its worker")
        self.flow_id = flow_id
        self.wake_ms = wake_ms


class Release:
    """The flow a worker runs here, and the lease it runs under: a sleep of that flow longer
    than the lease raises `SleepReleased`."""

    def __init__(self, flow_id: str, lease_ms: int) -> None:
        self.flow_id = flow_id
        self.lease_ms = lease_ms


releasing: ContextVar[Optional[Release]] = ContextVar("vorn_releasing", default=None)
