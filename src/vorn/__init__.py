"""vorn: resilient calls and durable functions for Python programs, on the `vorn_core`
engine.

    import vorn

    vorn.configure({"target": {"api.shop.test": {"retry": {"attempts": 4}}}})

    @vorn.call("api.shop.test")
    def fetch_order(order_id: int) -> dict: ...

    client = httpx.Client(transport=vorn.httpx.Transport())

    @vorn.durable
    def checkout(order_id: int) -> str: ...

Public surface: `configure`, `core`, `explain`, `call`, `step`, `durable` (its functions
gain `start`, which runs a flow in the background and returns a `FlowRef`, and `enqueue`,
which leaves it in the journal's queue for a worker), `time`,
`random_bytes`, `time_async`, `random_bytes_async`, `sleep`, `sleep_async` (durable
sleeps), `pending_flows`, `flows`, `flow`, `FlowInfo`, `flow_ref`, `FlowRef`, `FlowFailed`,
`revive`, `cancel`, `recover`, `recover_async`, `Recovered` (resuming pending flows in
this process; `python -m vorn worker` does it as a service, see `vorn._recovery` and
`vorn._worker`), `args_hash`, `flush_telemetry`, `VornError` (the root of every error vorn
raises), `CallError`, `FlowCancelled`, the `Policy` TypedDict (and its blocks), and the client integrations
`vorn.httpx`, `vorn.requests` and `vorn.aiohttp` (imported on
demand; `import vorn` needs none of those clients). The rules (mapping of exceptions and
statuses to attempt results, step keys, argument hashes, idempotency keys) are in the
docstrings of `vorn._errors`, `vorn._calls`, `vorn._hashing`, `vorn._http` and
`vorn._durable`, and in this package's README.md; the OpenTelemetry spans and metrics in
`vorn._otel`, which is imported only once telemetry is on.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

from ._calls import call, step
from ._config import Explanation, configure, core, explain, flush_telemetry
from ._durable import (
    FlowInfo,
    PendingFlow,
    cancel,
    durable,
    flow,
    flows,
    pending_flows,
    random_bytes,
    random_bytes_async,
    revive,
    sleep,
    sleep_async,
    time,
    time_async,
)
from ._errors import CallError, FlowCancelled, VornError
from ._flow_ref import FlowFailed, FlowRef, flow_ref
from ._hashing import args_hash
from ._recovery import Recovered, recover, recover_async
from ._policy import (
    BreakerPolicy,
    CachePolicy,
    Defaults,
    FlowMatchRule,
    FlowsPolicy,
    IdempotencyPolicy,
    Policy,
    PollPolicy,
    PollUntil,
    RetryPolicy,
    TargetPolicy,
    TelemetryPolicy,
)

if TYPE_CHECKING:
    from . import aiohttp, httpx, requests

__all__ = [
    "BreakerPolicy",
    "CachePolicy",
    "CallError",
    "FlowCancelled",
    "VornError",
    "Defaults",
    "Explanation",
    "FlowFailed",
    "FlowInfo",
    "FlowRef",
    "FlowMatchRule",
    "FlowsPolicy",
    "IdempotencyPolicy",
    "PendingFlow",
    "Policy",
    "PollPolicy",
    "Recovered",
    "PollUntil",
    "RetryPolicy",
    "TargetPolicy",
    "TelemetryPolicy",
    "aiohttp",
    "args_hash",
    "call",
    "cancel",
    "configure",
    "core",
    "durable",
    "explain",
    "flow",
    "flow_ref",
    "flows",
    "flush_telemetry",
    "httpx",
    "pending_flows",
    "random_bytes",
    "random_bytes_async",
    "recover",
    "recover_async",
    "requests",
    "revive",
    "sleep",
    "sleep_async",
    "step",
    "time",
    "time_async",
]

_INTEGRATIONS = ("aiohttp", "httpx", "requests")


def __getattr__(name: str) -> Any:
    # The client integrations import their client: only when first used.
    if name in _INTEGRATIONS:
        return importlib.import_module(f"{__name__}.{name}")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
