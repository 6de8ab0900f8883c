"""The worker's queue drain: it claims the queued flows of the durable functions it has
(`fn.enqueue`), oldest first, as its slots free, within each function's `concurrency` and
`rate`, and runs them on the worker's `Runner`.

One thread claims for every entry point in turn, as many flows as the runner has free
slots, and claims again at once while it finds work; when a flow ends (a slot frees) it
looks again at once, and otherwise every `poll` seconds. A claimed flow's lease is this
process's from the claim on; its run enters it as any call does (replaying what is
recorded). A flow it cannot run (its durable function is of another version, its
arguments no longer fit) has its lease given back for a while, for a worker that can.
"""

from __future__ import annotations

import logging
import threading
from typing import TYPE_CHECKING, Callable, Optional, Sequence

from ._durable import _flow_info, registry
from ._recovery import Recovered, Runner, lease_of, plan

if TYPE_CHECKING:
    from vorn_core import VornCore

logger = logging.getLogger("vorn.worker")


class Drainer:
    """Claims and runs queued flows on `runner` until `stop()`."""

    def __init__(self, handle: VornCore, runner: Runner, entrypoints: Sequence[str],
                 poll: float, on_done: Optional[Callable[[Recovered], None]] = None) -> None:
        self._handle = handle
        self._runner = runner
        self._entrypoints = list(entrypoints)
        self._poll = poll
        self._on_done = on_done
        self._wake = threading.Event()
        self._stop = threading.Event()
        self._thread: Optional[threading.Thread] = None
        self._skip_ms = max(1000, int(poll * 1000))
        runner.on_free = self._wake.set

    def start(self) -> None:
        self._thread = threading.Thread(target=self._loop, name="vorn-queue", daemon=True)
        self._thread.start()

    def stop(self) -> None:
        """Claims no more flows (those claimed already run on) and waits for its thread."""
        self._stop.set()
        self._wake.set()
        if self._thread is not None:
            self._thread.join()

    def _loop(self) -> None:
        while not self._stop.is_set():
            self._wake.clear()
            try:
                found = self.drain_once()
            except Exception:
                logger.exception("claiming queued flows failed; trying again in %g s",
                                 self._poll)
                found = False
            if found and self._runner.free_slots() > 0:
                continue
            self._wake.wait(self._poll)

    def drain_once(self) -> bool:
        """One claim per entry point, as many as the free slots: whether any was claimed."""
        found = False
        for entrypoint in self._entrypoints:
            if self._stop.is_set():
                break
            free = self._runner.free_slots()
            if free <= 0:
                break
            function = registry.entry(entrypoint)
            if function is None:
                continue
            spec = function.spec
            lease_ms = lease_of(function)
            claimed = self._handle.claim_flows(entrypoint, free, lease_ms,
                                               concurrency=spec.concurrency, rate=spec.rate)
            found = found or bool(claimed)
            for flow_id in claimed:
                self._run(flow_id, lease_ms)
        return found

    def _run(self, flow_id: str, lease_ms: int) -> None:
        if self._runner.in_hand(flow_id):  # its previous run still winds down here
            return
        row = self._handle.flow_summary(flow_id)
        if row is None:
            return
        planned = plan(_flow_info(row), self._handle)
        if isinstance(planned, Recovered):
            # Another worker (another version, say) may run it: not this one, for a while.
            self._handle.release_flow(flow_id, self._skip_ms)
            if self._on_done is not None:
                self._on_done(planned)
            return
        self._runner.submit_claimed(planned, self._handle, lease_ms, self._on_done)
