"""OpenTelemetry traces and metrics of what `vorn` runs. Imported only once telemetry is on
(see `vorn._config.active_telemetry`): nothing here is loaded otherwise.

Spans, each a child of the one before, the first a child of the caller's current span:

    vorn.flow {entrypoint}   one run of a durable function (opening to closing its flow)
    vorn.step {target}       one step of that flow (a call, replayed or live)
    vorn.call {target}       one call through the core (absent for a replayed step)
    {METHOD} / vorn.attempt {target}
                             one attempt: an HTTP request (an HTTP client span after the
                             OpenTelemetry conventions), or one run of a decorated function

Metrics, counters per target ("vorn.target"): vorn.calls, vorn.attempts, vorn.retries,
vorn.failures, vorn.throttled, vorn.cache_hits, and the gauge vorn.breaker.state (1 open,
0 closed, as the target's last call ended); per entry point ("vorn.entrypoint"):
vorn.flows.started, vorn.flows.completed, vorn.flows.failed, vorn.flows.recovered.
"""

from __future__ import annotations

import threading
import time
import urllib.parse
from contextvars import Token
from typing import TYPE_CHECKING, Any, Awaitable, Callable, Iterable, Optional, Sequence, Union

from opentelemetry import context as otel_context
from opentelemetry import metrics, trace
from opentelemetry.metrics import CallbackOptions, Observation
from opentelemetry.trace import Span, SpanKind, Status, StatusCode

from ._errors import _trace_reference

if TYPE_CHECKING:
    from vorn_core import AttemptResult, Flow, Outcome, Request, VornCore

    from ._context import FlowScope
    from ._http import HttpCall

SCOPE = "vorn"
AttributeValue = Union[str, bool, int]
Attributes = dict[str, AttributeValue]


def _version() -> str:
    try:
        from importlib.metadata import version

        return version("vorn_core")
    except Exception:  # a source tree without an installed distribution
        return "0"


def own_providers(endpoint: str) -> tuple[Any, Any]:
    """A tracer provider and a meter provider of the OpenTelemetry SDK that export over
    OTLP/HTTP to `endpoint`, the collector's base URL ("http://localhost:4318": the
    signals go to /v1/traces and /v1/metrics under it)."""
    from opentelemetry.exporter.otlp.proto.http.metric_exporter import OTLPMetricExporter
    from opentelemetry.exporter.otlp.proto.http.trace_exporter import OTLPSpanExporter
    from opentelemetry.sdk.metrics import MeterProvider
    from opentelemetry.sdk.metrics.export import PeriodicExportingMetricReader
    from opentelemetry.sdk.resources import Resource
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import BatchSpanProcessor

    base = endpoint.rstrip("/")
    resource = Resource.create()  # OTEL_SERVICE_NAME and OTEL_RESOURCE_ATTRIBUTES apply
    tracer_provider = TracerProvider(resource=resource)
    tracer_provider.add_span_processor(
        BatchSpanProcessor(OTLPSpanExporter(endpoint=f"{base}/v1/traces")))
    reader = PeriodicExportingMetricReader(OTLPMetricExporter(endpoint=f"{base}/v1/metrics"))
    meter_provider = MeterProvider(resource=resource, metric_readers=[reader])
    return tracer_provider, meter_provider


def global_provider_set() -> bool:
    """Whether the application has installed a tracer provider of its own."""
    return not isinstance(trace.get_tracer_provider(), trace.ProxyTracerProvider)


class Telemetry:
    """The tracer and the instruments `vorn` reports through. `owned`: the providers were
    made here (for an `otlp_endpoint`), and are shut down when replaced."""

    def __init__(self, tracer_provider: Any = None, meter_provider: Any = None, *,
                 endpoint: Optional[str] = None, owned: bool = False) -> None:
        self.endpoint = endpoint
        self.owned = owned
        # The SDK's providers (and most others) also flush and shut down: used when there.
        self.tracer_provider: Any = (tracer_provider if tracer_provider is not None
                                     else trace.get_tracer_provider())
        self.meter_provider: Any = (meter_provider if meter_provider is not None
                                    else metrics.get_meter_provider())
        version = _version()
        self.tracer = self.tracer_provider.get_tracer(SCOPE, version)
        meter = self.meter_provider.get_meter(SCOPE, version)

        def counter(name: str, unit: str, what: str) -> metrics.Counter:
            return meter.create_counter(name, unit=unit, description=what)

        self.calls = counter("vorn.calls", "{call}", "Calls run through the core")
        self.attempts = counter("vorn.attempts", "{attempt}", "Attempts the calls made")
        self.retries = counter("vorn.retries", "{retry}", "Retries the policy decided")
        self.failures = counter("vorn.failures", "{call}", "Calls that ended in a failure")
        self.throttled = counter("vorn.throttled", "{call}", "Calls the rate limit made wait")
        self.cache_hits = counter("vorn.cache_hits", "{call}", "Calls answered from the cache")
        self.flows_started = counter("vorn.flows.started", "{flow}", "Flows begun")
        self.flows_completed = counter("vorn.flows.completed", "{flow}", "Flow runs completed")
        self.flows_failed = counter("vorn.flows.failed", "{flow}", "Flow runs that failed")
        self.flows_recovered = counter(
            "vorn.flows.recovered", "{flow}",
            "Flows entered again after a run that crashed, was interrupted or failed")
        self._breakers: dict[str, int] = {}
        self._breakers_lock = threading.Lock()
        meter.create_observable_gauge(
            "vorn.breaker.state", callbacks=[self._observe_breakers], unit="1",
            description="The target's circuit breaker as its last call ended: 1 open, 0 closed")

    def _observe_breakers(self, options: CallbackOptions) -> Iterable[Observation]:
        with self._breakers_lock:
            states = list(self._breakers.items())
        return [Observation(state, {"vorn.target": target}) for target, state in states]

    def flush(self, timeout_s: float) -> bool:
        millis = int(timeout_s * 1000)
        done = True
        for provider in (self.tracer_provider, self.meter_provider):
            force_flush = getattr(provider, "force_flush", None)
            if force_flush is not None:
                done = bool(force_flush(millis)) and done
        return done

    def shutdown(self) -> None:
        if self.owned:
            for provider in (self.tracer_provider, self.meter_provider):
                provider.shutdown()

    # Calls

    def call(self, scope: Optional[FlowScope], request: Request,
             http: Optional[HttpCall]) -> CallTrace:
        return CallTrace(self, scope, request, http)

    def count(self, attributes: Attributes, outcome: Outcome) -> None:
        """The metrics of one call the engine ran."""
        self.calls.add(1, attributes)
        if outcome["attempts"]:
            self.attempts.add(outcome["attempts"], attributes)
        if outcome["waits_ms"]:
            self.retries.add(len(outcome["waits_ms"]), attributes)
        if outcome["result"] != "ok":
            self.failures.add(1, attributes)
        if outcome["throttled"]:
            self.throttled.add(1, attributes)
        if outcome["from_cache"]:
            self.cache_hits.add(1, attributes)
        with self._breakers_lock:
            self._breakers[str(attributes["vorn.target"])] = int(outcome["breaker"] == "open")

    # Flows

    def flow_run(self, entrypoint: str, flow_id: str) -> FlowRun:
        return FlowRun(self, entrypoint, flow_id)


def _outcome_attributes(outcome: Outcome) -> Attributes:
    attributes: Attributes = {"vorn.outcome": outcome["result"]}
    error = outcome.get("error")
    if error is not None:
        attributes["vorn.error.code"] = error["code"]
        attributes["vorn.error.class"] = error["class"]
        if "http_status" in error:
            attributes["http.response.status_code"] = error["http_status"]
    return attributes


def _end(span: Span, failed: Optional[str], end_ns: Optional[int] = None) -> None:
    if failed is not None:
        span.set_status(Status(StatusCode.ERROR, failed))
    span.end(end_time=end_ns)


def _raised(span: Span, exc: BaseException) -> None:
    span.record_exception(exc)
    span.set_attribute("error.type", _qualified(type(exc)))
    span.set_status(Status(StatusCode.ERROR, f"{type(exc).__name__}: {exc}"))
    span.end()


def _qualified(kind: type) -> str:
    module = kind.__module__
    return kind.__qualname__ if module == "builtins" else f"{module}.{kind.__qualname__}"


def _http_attributes(http: HttpCall) -> Attributes:
    """The request attributes of an HTTP client span; credentials in the URL are
    redacted, as the conventions ask."""
    parts = urllib.parse.urlsplit(http.url)
    netloc = parts.netloc
    if "@" in netloc:
        netloc = "REDACTED:REDACTED@" + netloc.rsplit("@", 1)[1]
    attributes: Attributes = {
        "http.request.method": http.method,
        "url.full": urllib.parse.urlunsplit(parts._replace(netloc=netloc)),
        "server.address": parts.hostname or "",
    }
    port = parts.port or {"http": 80, "https": 443}.get(parts.scheme.lower())
    if port is not None:
        attributes["server.port"] = port
    return attributes


class CallTrace:
    """The spans of one call: its step span at once inside a flow, its call span once the
    core runs it (the first attempt, or the outcome of a call with none), a span per
    attempt as the effect runs."""

    __slots__ = ("tel", "scope", "request", "http", "parent", "started_ns", "seq", "step",
                 "call_span")

    def __init__(self, tel: Telemetry, scope: Optional[FlowScope], request: Request,
                 http: Optional[HttpCall]) -> None:
        self.tel = tel
        self.scope = scope
        self.request = request
        self.http = http
        self.parent = otel_context.get_current()
        self.started_ns = time.time_ns()
        self.seq: Optional[int] = None
        self.step: Optional[Span] = None
        self.call_span: Optional[Span] = None
        if scope is not None:
            self.seq = scope.next_seq()
            self.step = tel.tracer.start_span(
                f"vorn.step {request['target']}", context=self.parent,
                start_time=self.started_ns,
                attributes={"vorn.flow.id": scope.flow_id, "vorn.target": request["target"],
                            "vorn.op": request["op"]})

    def _call(self) -> Span:
        if self.call_span is None:
            parent = (self.parent if self.step is None
                      else trace.set_span_in_context(self.step, self.parent))
            attributes: Attributes = {"vorn.target": self.request["target"],
                                      "vorn.op": self.request["op"]}
            if self.http is not None:
                attributes["http.request.method"] = self.http.method
            self.call_span = self.tel.tracer.start_span(
                f"vorn.call {self.request['target']}", context=parent,
                start_time=self.started_ns, attributes=attributes)
        return self.call_span

    def _attempt(self, attempt: int) -> Span:
        parent = trace.set_span_in_context(self._call(), self.parent)
        attributes: Attributes = {"vorn.target": self.request["target"],
                                  "vorn.op": self.request["op"], "vorn.attempt": attempt}
        if self.http is not None:
            attributes.update(_http_attributes(self.http))
            if attempt > 1:
                attributes["http.request.resend_count"] = attempt - 1
            return self.tel.tracer.start_span(self.http.method, context=parent,
                                              kind=SpanKind.CLIENT, attributes=attributes)
        return self.tel.tracer.start_span(f"vorn.attempt {self.request['target']}",
                                          context=parent, attributes=attributes)

    def _attempt_ended(self, span: Span, result: AttemptResult) -> None:
        span.set_attribute("vorn.outcome", result["status"])
        failed: Optional[str] = None
        status: Optional[int] = None
        if result["status"] == "error":
            kind = result["class"]
            span.set_attribute("vorn.error.class", kind)
            status = result.get("http_status")
            failed = result.get("message") or kind
            error_type = str(status) if status is not None else kind
            if self.http is not None and self.http.last_exc is not None and status is None:
                error_type = _qualified(type(self.http.last_exc))
            span.set_attribute("error.type", error_type)
        elif self.http is not None:
            status = self.http.live_status
            if status is not None and status >= 400:  # an error status the policy passes on
                span.set_attribute("error.type", str(status))
                failed = f"{self.http.method} answered {status}"
        if status is not None:
            span.set_attribute("http.response.status_code", status)
        _end(span, failed)

    def sync_effect(self, effect: Callable[[int], AttemptResult]) -> Callable[[int], AttemptResult]:
        def traced(attempt: int) -> AttemptResult:
            span = self._attempt(attempt)
            token = otel_context.attach(trace.set_span_in_context(span))
            try:
                result = effect(attempt)
            except BaseException as exc:
                _raised(span, exc)
                raise
            finally:
                otel_context.detach(token)
            self._attempt_ended(span, result)
            return result

        return traced

    def async_effect(self, effect: Callable[[int], Awaitable[AttemptResult]]
                     ) -> Callable[[int], Awaitable[AttemptResult]]:
        async def traced(attempt: int) -> AttemptResult:
            span = self._attempt(attempt)
            token = otel_context.attach(trace.set_span_in_context(span))
            try:
                result = await effect(attempt)
            except BaseException as exc:
                _raised(span, exc)
                raise
            finally:
                otel_context.detach(token)
            self._attempt_ended(span, result)
            return result

        return traced

    def ended(self, outcome: Outcome) -> None:
        """Ends the spans with the outcome, and counts a call the engine ran."""
        end_ns = time.time_ns()
        attributes = _outcome_attributes(outcome)
        error = outcome.get("error")
        failed = None if error is None else error["message"]
        if self.http is not None and error is None and self.http.live_status is not None \
                and not outcome.get("replayed") and not outcome["from_cache"]:
            attributes["http.response.status_code"] = self.http.live_status
        trace_id = outcome["trace_id"]
        flow_prefix = None if self.scope is None else f"flow-{self.scope.flow_id}-s"
        by_flow = flow_prefix is not None and trace_id.startswith(flow_prefix)
        if not by_flow:  # the engine ran the call
            call = self._call()
            call.set_attributes(attributes)
            call.set_attributes({
                "vorn.call.id": trace_id, "vorn.attempts": outcome["attempts"],
                "vorn.from_cache": outcome["from_cache"], "vorn.throttled": outcome["throttled"],
                "vorn.breaker": outcome["breaker"]})
            reference = None if error is None else _trace_reference(error["message"])
            if reference is not None:
                call.set_attribute("vorn.trace", reference)
            _end(call, failed, end_ns)
            self.tel.count({"vorn.target": self.request["target"]}, outcome)
        if self.step is not None:
            if by_flow and flow_prefix is not None:
                seq_text = trace_id[len(flow_prefix):]
                if seq_text.isdigit():
                    self.seq = int(seq_text)
            self.step.set_attributes(attributes)
            self.step.set_attribute("vorn.replayed", bool(outcome.get("replayed")))
            if self.seq is not None:
                self.step.set_attribute("vorn.step.seq", self.seq)
            _end(self.step, failed, end_ns)

    def raised(self, exc: BaseException) -> None:
        """The core raised instead of answering (a bad request, a journal failure)."""
        if self.call_span is not None:
            _raised(self.call_span, exc)
        if self.step is not None:
            _raised(self.step, exc)


class FlowRun:
    """The span and the counts of one run of a durable function."""

    def __init__(self, tel: Telemetry, entrypoint: str, flow_id: str) -> None:
        self.tel = tel
        self.attributes: Attributes = {"vorn.entrypoint": entrypoint}
        self.span = tel.tracer.start_span(
            f"vorn.flow {entrypoint}",
            attributes={"vorn.flow.id": flow_id, "vorn.entrypoint": entrypoint})
        self.live = False
        self._token: Optional[Token[otel_context.Context]] = None

    def opener(self, handle: VornCore, open_flow: Callable[[], Flow]) -> Callable[[], Flow]:
        """`open_flow`, then the reading of the flow's entry number (whether this run
        begins the flow or enters it again); both on the caller's thread."""
        def opened() -> Flow:
            flow = open_flow()
            self.opened(handle, flow)
            return flow

        return opened

    def opened(self, handle: VornCore, flow: Flow) -> None:
        info = flow.info
        self.span.set_attribute("vorn.flow.id", info["flow_id"])
        if info["replay"]:  # completed before: every step replays, nothing is counted
            self.span.set_attribute("vorn.flow.replay", True)
            return
        self.live = True
        entry = _entry_number(handle, info["flow_id"])
        if entry is not None:
            self.span.set_attribute("vorn.flow.entry", entry)
        if entry is not None and entry > 1 or info["status"] == "failed":
            self.tel.flows_recovered.add(1, self.attributes)
        else:
            self.tel.flows_started.add(1, self.attributes)

    def __enter__(self) -> FlowRun:
        self._token = otel_context.attach(trace.set_span_in_context(self.span))
        return self

    def __exit__(self, kind: Optional[type], exc: Optional[BaseException], tb: Any) -> None:
        if self._token is not None:
            otel_context.detach(self._token)
            self._token = None
        if exc is None:
            status = "completed"
        elif isinstance(exc, Exception):
            status = "failed"
        else:  # Ctrl-C, SystemExit, cancellation: the flow is left running
            status = "running"
        if self.live:
            self.span.set_attribute("vorn.flow.status", status)
            if status == "completed":
                self.tel.flows_completed.add(1, self.attributes)
            elif status == "failed":
                self.tel.flows_failed.add(1, self.attributes)
        if exc is not None:
            _raised(self.span, exc)
        else:
            self.span.end()


def _entry_number(handle: VornCore, flow_id: str) -> Optional[int]:
    """How many times the flow has been entered, this entry included (the attempt counter
    at its first step), or None when the journal does not say."""
    try:
        steps: Sequence[Any] = handle.steps_for_flow(flow_id)
    except Exception:
        return None
    if steps and steps[0].get("step_key") == "flow:attempt":
        number = steps[0].get("attempt")
        return number if isinstance(number, int) else None
    return None
