"""The policy document as TypedDicts, for `vorn.configure` and type checkers.

Every block is a plain dict at run time; the core validates the document and names the
first offending field ("policy invalid at target.api.retry.attempts: ..."). Durations are
strings such as "200ms", "30s" or "5m"; rates "10/s"; schedules
"exp(200ms, x2, max 30s, jitter)" or "fixed(1s) upTo 3s andThen exp(2s, x2)"; retry
conditions "conn", "timeout", "cancelled", "other", "5xx", "4xx" or a status such as "429".
"""

from __future__ import annotations

from typing import Dict, List, Literal, Optional, TypedDict


class RetryPolicy(TypedDict, total=False):
    """`attempts` counts every attempt, the first included (default 3); `schedule` the
    waits between them (default "exp(200ms, x2, max 30s, jitter)"); `on` the failures that
    are retried (default ["conn", "timeout", "429", "5xx"])."""

    attempts: int
    schedule: str
    on: List[str]


class BreakerPolicy(TypedDict, total=False):
    """Count mode: `failures` in a row open the breaker for `cooldown` (default "15s").
    Rate mode: `failure_rate` (0 < rate <= 1) of at least `min_calls` calls within
    `window`."""

    failures: Optional[int]
    cooldown: str
    window: Optional[str]
    failure_rate: Optional[float]
    min_calls: Optional[int]


class CachePolicy(TypedDict, total=False):
    ttl: Optional[str]
    scope: Literal["memory", "persistent"]
    mode: Literal["always", "dev", "off"]
    key: Literal["args", "url"]


class IdempotencyPolicy(TypedDict):
    """The request header that carries idempotency keys (default "Idempotency-Key")."""

    header: str


class PollUntil(TypedDict):
    field: str
    terminal: List[str]


class PollPolicy(TypedDict):
    interval: str
    deadline: str
    until: PollUntil


class TargetPolicy(TypedDict, total=False):
    """One target's block; a field it does not set comes from the defaults."""

    timeout: Optional[str]
    retry: Optional[RetryPolicy]
    breaker: Optional[BreakerPolicy]
    rate: Optional[str]
    cache: Optional[CachePolicy]
    idempotency: Optional[IdempotencyPolicy]
    poll: Optional[PollPolicy]
    fallback: Optional[List[str]]
    budget: Optional[str]


class Defaults(TypedDict, total=False):
    """`outbound` applies to every target, `llm` (ahead of it) to "llm:" targets."""

    outbound: Optional[TargetPolicy]
    llm: Optional[TargetPolicy]


class FlowMatchRule(TypedDict):
    argv: List[str]


class FlowsPolicy(TypedDict, total=False):
    """`on_busy` is what a call of a durable function does while another live process
    holds its flow: "fail" raises "VORN-E030", "skip" returns None (with a warning naming
    the holder), "wait" waits for the flow, at most one lease. Unset, durable functions
    fail (`@vorn.durable(on_busy=...)` overrides it per function). `on_nondeterminism`
    is what replay does with a step that does not match its recording."""

    entrypoints: List[str]
    on_nondeterminism: Literal["fail", "warn", "branch"]
    on_busy: Literal["skip", "wait", "fail"]
    match: Optional[Dict[str, FlowMatchRule]]


class TelemetryPolicy(TypedDict, total=False):
    otlp_endpoint: Optional[str]
    console: bool


class Policy(TypedDict, total=False):
    """The whole document. `target` maps target keys ("api.shop.test", "*.shop.test",
    "POST api.shop.test/orders/*", "llm:openai", "py:app.billing.charge", ...) to their
    blocks; `journal` names a journal ("file:PATH" or "postgres://...")."""

    defaults: Optional[Defaults]
    target: Dict[str, TargetPolicy]
    flows: Optional[FlowsPolicy]
    journal: Optional[str]
    telemetry: Optional[TelemetryPolicy]
