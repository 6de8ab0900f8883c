"""References to flows: `vorn.FlowRef`, what `fn.start(...)` returns and `vorn.flow_ref(flow_id)`
rebuilds in any process on the same journal, and `vorn.FlowFailed`.

A reference reads the flow's state from the journal: `status()` is the listing's status
("running", "pending", "completed", "failed", "dead", "cancelled"); `result(timeout)` and `await ref`
wait until the flow has ended, reading the journal every `POLL_S` seconds at first, then
less often (up to `POLL_MAX_S`), and give its recorded return value, or raise the
exception it failed with: rebuilt from the recorded type name and message when that type
is a class of a module this process has imported (nothing is imported for it) and takes
the message as its only argument, else `FlowFailed` carrying both. A dead flow raises
`FlowFailed` too, and a cancelled one `vorn.FlowCancelled`. A reference made by `start` in this process also holds the run it
started: once the journal says the flow ended as that run ended, it gives that run's very
return value or exception.
"""

from __future__ import annotations

import asyncio
import builtins
import concurrent.futures
import sys
import time
from typing import TYPE_CHECKING, Any, Generator, Generic, Optional, TypeVar

import vorn_core

from . import _config
from ._errors import FlowCancelled, VornError
from ._hashing import NotRebuildable, rebuild

if TYPE_CHECKING:
    from vorn_core import FlowSummary, VornCore

R = TypeVar("R")

# How often `result` reads the journal: every POLL_S at first, each wait half again as long
# as the one before, up to POLL_MAX_S.
POLL_S = 0.02
POLL_MAX_S = 0.5

_ENDED = ("completed", "failed", "dead", "cancelled")


class FlowFailed(VornError):
    """A flow ended without a result: it failed with an exception this process cannot
    rebuild (`type_name`, the recorded qualified name, and `message`), or it is dead
    (`status`)."""

    def __init__(self, flow_id: str, status: str, type_name: Optional[str],
                 message: Optional[str]) -> None:
        self.flow_id = flow_id
        self.status = status
        self.type_name = type_name
        self.message = message
        if type_name is not None:
            text = f"flow {flow_id} {status}: {type_name}: {message}"
        else:
            text = f"flow {flow_id} is {status}" + (f": {message}" if message else "")
        super().__init__(text)


def _exception_type(name: str) -> Optional[type[Exception]]:
    """The class a recorded qualified type name ("module.Qual.Name", or a builtin's bare
    name) names, among the modules already imported; None when there is none."""
    candidates: list[tuple[Any, list[str]]] = []
    parts = name.split(".")
    if len(parts) == 1:
        candidates.append((builtins, parts))
    for i in range(len(parts) - 1, 0, -1):
        module = sys.modules.get(".".join(parts[:i]))
        if module is not None:
            candidates.append((module, parts[i:]))
    for found, path in candidates:
        for attribute in path:
            found = getattr(found, attribute, None)
            if found is None:
                break
        if isinstance(found, type) and issubclass(found, Exception):
            return found
    return None


def rebuilt_error(flow_id: str, status: str, error: Optional[dict[str, str]]) -> Exception:
    """The exception a flow that ended with `status` (failed or dead) raises from `result`."""
    if status != "failed" or error is None:
        message = None if error is None else f"{error.get('type')}: {error.get('message')}"
        return FlowFailed(flow_id, status, None, message)
    type_name, message = error.get("type", ""), error.get("message", "")
    cls = _exception_type(type_name)
    if cls is not None:
        try:
            exc = cls(message)
        except Exception:
            pass
        else:
            if str(exc) == message:
                return exc
    return FlowFailed(flow_id, status, type_name, message)


class FlowRef(Generic[R]):
    """A flow by its id, on the journal of a handle; see the module docstring."""

    def __init__(self, flow_id: str, core: VornCore,
                 run: Optional[concurrent.futures.Future[Any]] = None) -> None:
        self.flow_id = flow_id
        self._core = core
        self._run = run

    def __repr__(self) -> str:
        return f"FlowRef({self.flow_id!r})"

    def _summary(self) -> FlowSummary:
        row = self._core.flow_summary(self.flow_id)
        if row is None:
            raise LookupError(f"the journal has no flow {self.flow_id}")
        return row

    def status(self) -> str:
        """The flow's status as `vorn.flows` lists it. Raises LookupError when the journal
        has no such flow."""
        return self._summary()["status"]

    def _answer(self, row: FlowSummary) -> Any:
        """The flow's result, or raises its error, from a row of an ended flow."""
        status, record = row["status"], row["record"]
        run = self._run
        if run is not None and run.done() and not run.cancelled():
            exc = run.exception()
            if status == "completed" and exc is None:
                return run.result()
            if status == "failed" and isinstance(exc, Exception):
                raise exc
        if status == "completed":
            if "result" not in record:
                raise VornError(f"flow {self.flow_id} completed, but its return value had no "
                                "JSON form and was not recorded")
            try:
                return rebuild(record["result"])
            except NotRebuildable as exc:
                raise VornError(f"the recorded result of flow {self.flow_id} cannot be "
                                f"rebuilt: {exc}") from exc
        if status == "cancelled":
            raise FlowCancelled(f"flow {self.flow_id} was cancelled", self.flow_id)
        error = record.get("error")
        raise rebuilt_error(self.flow_id, status,
                            None if error is None else {"type": error["type"],
                                                        "message": error["message"]})

    def _ended(self) -> Optional[FlowSummary]:
        row = self._summary()
        if row["status"] not in _ENDED:
            return None
        run = self._run
        # The run started here stamps the status a moment before it returns: its own
        # outcome is waited for, so that the answer is that run's.
        if run is not None and not run.done():
            concurrent.futures.wait([run], timeout=1.0)
        return row

    def result(self, timeout: Optional[float] = None) -> R:
        """Waits (at most `timeout` seconds: TimeoutError) until the flow has ended and
        gives its recorded result, or raises its error (see the module docstring)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        pause = POLL_S
        while True:
            row = self._ended()
            if row is not None:
                return self._answer(row)  # type: ignore[no-any-return]
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"flow {self.flow_id} has not ended within {timeout} s")
                time.sleep(min(pause, left))
            else:
                time.sleep(pause)
            pause = min(pause * 1.5, POLL_MAX_S)

    async def result_async(self, timeout: Optional[float] = None) -> R:
        """`result` awaited: the journal is read off the event loop."""
        loop = asyncio.get_running_loop()
        deadline = None if timeout is None else time.monotonic() + timeout
        pause = POLL_S
        while True:
            row = await loop.run_in_executor(None, self._ended)
            if row is not None:
                return self._answer(row)  # type: ignore[no-any-return]
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"flow {self.flow_id} has not ended within {timeout} s")
                await asyncio.sleep(min(pause, left))
            else:
                await asyncio.sleep(pause)
            pause = min(pause * 1.5, POLL_MAX_S)

    def __await__(self) -> Generator[Any, None, R]:
        return self.result_async().__await__()


def flow_ref(flow_id: str, *, core: Optional[VornCore] = None,
             journal: Optional[str] = None) -> FlowRef[Any]:
    """A reference to the flow `flow_id` of the journal of `core` (default `vorn.core()`),
    or of `journal` (a path, "file:PATH" or "postgres://..."), from any process. The flow
    need not exist yet: `status()` raises LookupError until it does, and `result` waits."""
    if journal is None:
        return FlowRef(flow_id, _config.resolve(core))
    location = _config.parse_location(journal)
    if location is None:
        raise ValueError("flow_ref: journal= names no journal")
    kind, where = location
    if kind == "sqlite":
        return FlowRef(flow_id, vorn_core.VornCore(journal_path=where))
    handle = vorn_core.VornCore()
    handle.configure({"journal": where})
    return FlowRef(flow_id, handle)
