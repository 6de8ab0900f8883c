"""The `vorn_core` extension module."""

import asyncio
from collections.abc import Awaitable, Callable, Mapping
from contextvars import ContextVar
from types import ModuleType, TracebackType
from typing import Any, Literal, TypedDict, final

from _typeshed import ReadableBuffer
from typing_extensions import NotRequired, TypeAlias

# Everything between here and `VornCore` exists for type checkers only: the module itself
# has exactly two attributes, `VornCore` and `VornCoreError`. Import these names under
# `if typing.TYPE_CHECKING:` (or use `from __future__ import annotations`). So does `Flow`,
# the type of the objects `VornCore.open_flow` returns.

ErrorCode: TypeAlias = Literal[
    "VORN-E001",
    "VORN-E002",
    "VORN-E003",
    "VORN-E004",
    "VORN-E005",
    "VORN-E010",
    "VORN-E011",
    "VORN-E012",
    "VORN-E013",
    "VORN-E014",
    "VORN-E015",
    "VORN-E016",
    "VORN-E020",
    "VORN-E030",
    "VORN-E031",
    "VORN-E032",
    "VORN-E033",
    "VORN-E040",
]
ErrorClass: TypeAlias = Literal["conn", "timeout", "http", "cancelled", "other"]
ResultText: TypeAlias = Literal["ok", "error"]
# Outcomes and the report show only these two; a half-open probe is an event of the feed.
BreakerState: TypeAlias = Literal["closed", "open"]
FlowStatus: TypeAlias = Literal["running", "completed", "failed", "dead"]
ListedStatus: TypeAlias = Literal["running", "pending", "completed", "failed", "dead", "cancelled"]
StepStatus: TypeAlias = Literal["ok", "error", "running"]
StepKind: TypeAlias = Literal["effect", "time", "random", "subprocess", "marker"]

class Request(TypedDict):
    """The request envelope of one intercepted call; other keys are ignored."""

    v: int
    target: str
    op: str
    idempotent: NotRequired[bool]
    args_hash: NotRequired[str | None]
    cacheable: NotRequired[bool]

class AttemptOk(TypedDict):
    """What an effect returns for an attempt that succeeded."""

    status: Literal["ok"]
    payload: object

# "class" is a keyword, hence the functional form.
AttemptError = TypedDict(
    "AttemptError",
    {
        "status": Literal["error"],
        "class": ErrorClass,
        "http_status": NotRequired[int | None],
        "retry_after_ms": NotRequired[int | None],
        "message": NotRequired[str],
        "original": NotRequired[object],
    },
)
AttemptResult: TypeAlias = AttemptOk | AttemptError

OutcomeError = TypedDict(
    "OutcomeError",
    {
        "code": ErrorCode,
        "class": ErrorClass,
        "http_status": NotRequired[int],
        "message": str,
        "original": NotRequired[Any],
    },
)

class Outcome(TypedDict):
    """The result of one call: "payload" when "result" is "ok", "error" otherwise;
    "replayed" only while a flow is open."""

    v: int
    result: ResultText
    payload: NotRequired[Any]
    error: NotRequired[OutcomeError]
    attempts: int
    from_cache: bool
    waits_ms: list[int]
    throttled: bool
    throttle_wait_ms: int
    breaker: BreakerState
    trace_id: str
    replayed: NotRequired[bool]

class TargetReport(TypedDict):
    attempts: int
    breaker_opens: int
    breaker_state: BreakerState
    cache_hits: int
    calls: int
    failures: int
    retries: int
    successes: int
    throttled: int

class Report(TypedDict):
    clock_ms: int
    targets: dict[str, TargetReport]
    v: int

class FlowInfo(TypedDict):
    """What `enter_flow` answers, and `Flow.info`."""

    flow_id: str
    replay: bool
    status: FlowStatus

class FlowError(TypedDict):
    """The error a failed flow recorded."""

    message: str
    type: str

class FlowRecord(TypedDict, total=False):
    """`Flow.record`: the flow's recorded call, each member only once recorded."""

    error: FlowError
    input: Any
    result: Any

class FlowDescriptor(TypedDict):
    """One flow of `flows_by_entrypoint`."""

    args_hash: str
    code_hash: str | None
    created_at: int
    entrypoint: str
    flow_id: str
    status: FlowStatus
    updated_at: int

class IncompleteFlow(TypedDict):
    """One running flow of `incomplete_flows`, with its lease (times in ms since the
    epoch)."""

    args_hash: str
    code_hash: str | None
    created_at: int
    entrypoint: str
    flow_id: str
    lease_expires: int | None
    lease_holder: str | None
    status: FlowStatus
    updated_at: int

class FlowSummary(TypedDict):
    """One flow of `list_flows` (times in ms since the epoch)."""

    args_hash: str
    code_hash: str | None
    created_at: int
    entries: int
    entrypoint: str
    flow_id: str
    lease_expires: int | None
    lease_holder: str | None
    record: FlowRecord
    status: ListedStatus
    steps_done: int
    updated_at: int

class StepRecord(TypedDict):
    """One step of `steps_for_flow`."""

    attempt: int
    ended_at: int | None
    kind: StepKind
    payload: Any
    started_at: int
    status: StepStatus
    step_key: str

class FlowStep(TypedDict):
    """One step of `flow_steps`: a step with its seq and error class; a random draw's
    payload is its bytes."""

    attempt: int
    ended_at: int | None
    error_class: ErrorClass | None
    kind: StepKind
    payload: Any
    seq: int
    started_at: int
    status: StepStatus
    step_key: str

Effect: TypeAlias = Callable[[int], AttemptResult]
AsyncEffect: TypeAlias = Callable[[int], Awaitable[AttemptResult]]

@final
class Flow:
    """A durable flow opened by `VornCore.open_flow`; its calls are its journaled steps."""

    @property
    def flow_id(self) -> str: ...
    @property
    def info(self) -> FlowInfo: ...
    @property
    def record(self) -> FlowRecord: ...
    def execute(
        self, request: Request, effect: Effect, idempotency_key: str | None = None
    ) -> Outcome: ...
    def execute_async(
        self, request: Request, effect: AsyncEffect, idempotency_key: str | None = None
    ) -> asyncio.Future[Outcome]: ...
    def journal_time(self, key: str, now_ms: int) -> int: ...
    def journal_random(self, key: str, data: ReadableBuffer) -> bytes: ...
    def journal_time_async(self, key: str, now_ms: int) -> asyncio.Future[int]: ...
    def journal_random_async(self, key: str, data: ReadableBuffer) -> asyncio.Future[bytes]: ...
    def recorded_idempotency_key(self, step_key: str) -> str | None: ...
    def idempotency_key(
        self, request: Request, key: str | None = None, peek: bool = False
    ) -> str: ...
    def exit(
        self,
        status: Literal["completed", "failed"],
        result: Any = ...,
        error: FlowError | None = None,
    ) -> None: ...
    def __enter__(self) -> Flow: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> Literal[False]: ...
    def __aenter__(self) -> asyncio.Future[Flow]: ...
    def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> asyncio.Future[None]: ...

@final
class VornCore:
    def __new__(cls, paused: bool = False, journal_path: str | None = None) -> VornCore: ...
    @property
    def persistent(self) -> bool: ...
    @property
    def policy_generation(self) -> int: ...
    def configure(self, policy: Mapping[str, object]) -> None: ...
    def execute(
        self, request: Request, effect: Effect, idempotency_key: str | None = None
    ) -> Outcome: ...
    def execute_async(
        self, request: Request, effect: AsyncEffect, idempotency_key: str | None = None
    ) -> asyncio.Future[Outcome]: ...
    def report(self) -> Report: ...
    def flush_events(self) -> None: ...
    def advance_clock(self, ms: int) -> None: ...
    def enter_flow(
        self,
        entrypoint: str,
        args_hash: str,
        code_hash: str | None = None,
        explicit_key: str | None = None,
        lease_ms: int | None = None,
        inputs: Any = None,
        max_attempts: int | None = None,
    ) -> FlowInfo: ...
    def open_flow(
        self,
        entrypoint: str,
        args_hash: str,
        code_hash: str | None = None,
        explicit_key: str | None = None,
        lease_ms: int | None = None,
        inputs: Any = None,
        max_attempts: int | None = None,
        wait: bool = False,
    ) -> Flow: ...
    def open_flow_async(
        self,
        entrypoint: str,
        args_hash: str,
        code_hash: str | None = None,
        explicit_key: str | None = None,
        lease_ms: int | None = None,
        inputs: Any = None,
        max_attempts: int | None = None,
    ) -> asyncio.Future[Flow]: ...
    def exit_flow(self, status: Literal["completed", "failed"]) -> None: ...
    def recorded_idempotency_key(self, step_key: str) -> str | None: ...
    def flows_by_entrypoint(self, entrypoint: str) -> list[FlowDescriptor]: ...
    def incomplete_flows(self, expired: bool = True) -> list[IncompleteFlow]: ...
    def list_flows(
        self,
        status: ListedStatus | None = None,
        entrypoint: str | None = None,
        limit: int | None = None,
        before: tuple[int, str] | None = None,
    ) -> list[FlowSummary]: ...
    def flow_summary(self, flow_id: str) -> FlowSummary | None: ...
    def revive_flow(self, flow_id: str) -> bool: ...
    def cancel_flow(
        self, flow_id: str
    ) -> Literal["cancelled", "already cancelled", "completed", "missing"]: ...
    def enqueue_flow(
        self,
        entrypoint: str,
        args_hash: str,
        code_hash: str | None = None,
        explicit_key: str | None = None,
        lease_ms: int | None = None,
        inputs: Any = None,
        max_attempts: int | None = None,
    ) -> bool: ...
    def claim_flows(
        self,
        entrypoint: str,
        limit: int,
        lease_ms: int | None = None,
        concurrency: int | None = None,
        rate: str | None = None,
    ) -> list[str]: ...
    def release_flow(self, flow_id: str, delay_ms: int) -> bool: ...
    def queued_flows(self, entrypoint: str) -> list[str]: ...
    @staticmethod
    def parse_rate(rate: str) -> tuple[int, int]: ...
    def steps_for_flow(self, flow_id: str) -> list[StepRecord]: ...
    def flow_steps(
        self, flow_id: str, after: int = 0, limit: int | None = None
    ) -> list[FlowStep]: ...
    def resolve_target(
        self,
        method: str,
        host: str,
        scheme: str | None = None,
        port: int | None = None,
        path: str | None = None,
    ) -> str: ...
    def layer(self, target: str, key: str) -> Any: ...
    def flows_setting(self, key: str) -> Any: ...
    def resolved(self, target: str) -> dict[str, Any]: ...
    def shadowed_keys(self) -> list[tuple[str, str]]: ...
    @classmethod
    def call_wrapper(
        cls,
        fn: Callable[..., Any],
        fallback: Callable[..., Any],
        planner: Callable[[VornCore], tuple[str, bool]],
        new_state: Callable[[], Any],
        in_effect: ContextVar[bool],
        flow: ContextVar[Any],
        config: ModuleType,
        handle: VornCore | None,
        op: str,
        idempotent: bool,
        least: int,
        most: int,
        asynchronous: bool,
    ) -> Callable[..., Any]: ...
    @classmethod
    def current_idempotency_key(cls) -> str | None: ...
    @classmethod
    def flow_id(cls, entrypoint: str, args_hash: str, explicit_key: str | None = None) -> str: ...
    @staticmethod
    def known_llm_hosts() -> list[tuple[str, str]]: ...
    def journal_time(self, key: str, now_ms: int) -> int: ...
    def journal_random(self, key: str, data: ReadableBuffer) -> bytes: ...

# The base of VornCoreError, which the `vorn` package exports as vorn.VornError (the
# module has no attribute of this name: reach it as VornCoreError.__base__).
class VornError(Exception): ...

class VornCoreError(VornError):
    code: ErrorCode
    message: str
