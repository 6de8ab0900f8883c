"""vorn: resilient calls and durable functions for Python programs, on the `vorn_core`
engine.

    import vorn

    vorn.configure({"target": {"api.shop.test": {"retry": {"attempts": 4}}}})

    @vorn.call("api.shop.test")
    def fetch_order(order_id: int) -> dict: ...

Public surface: `configure`, `core`, `call`, `step`, `args_hash`, `CallError` and the
`Policy` TypedDict (and its blocks). The rules (mapping of exceptions to attempt results,
step keys, argument hashes) are in the docstrings of `vorn._errors`, `vorn._calls` and
`vorn._hashing`.
"""

from __future__ import annotations

from ._calls import call, step
from ._config import configure, core
from ._errors import CallError
from ._hashing import args_hash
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

__all__ = [
    "BreakerPolicy",
    "CachePolicy",
    "CallError",
    "Defaults",
    "FlowMatchRule",
    "FlowsPolicy",
    "IdempotencyPolicy",
    "Policy",
    "PollPolicy",
    "PollUntil",
    "RetryPolicy",
    "TargetPolicy",
    "TelemetryPolicy",
    "args_hash",
    "call",
    "configure",
    "core",
    "step",
]
