"""OpenTelemetry export, decoded as a collector receives it: a local OTLP/HTTP receiver
takes the export requests and decodes them with opentelemetry-proto. The span tree of a
durable flow whose HTTP step is retried, its metrics, the attributes of failures and
flows entered again, and that nothing of OpenTelemetry is loaded while telemetry is off."""

from __future__ import annotations

import gzip
import http.server
import subprocess
import sys
import textwrap
import threading
from typing import Any

import httpx
import pytest
from opentelemetry.exporter.otlp.proto.http.metric_exporter import OTLPMetricExporter
from opentelemetry.exporter.otlp.proto.http.trace_exporter import OTLPSpanExporter
from opentelemetry.proto.collector.metrics.v1.metrics_service_pb2 import (
    ExportMetricsServiceRequest, ExportMetricsServiceResponse)
from opentelemetry.proto.collector.trace.v1.trace_service_pb2 import (
    ExportTraceServiceRequest, ExportTraceServiceResponse)
from opentelemetry.proto.common.v1.common_pb2 import AnyValue
from opentelemetry.proto.trace.v1.trace_pb2 import Span, Status
from opentelemetry.sdk.metrics import MeterProvider
from opentelemetry.sdk.metrics.export import PeriodicExportingMetricReader
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor

import vorn
from support import child_env
from vorn import _config

RETRY = {"attempts": 3, "schedule": "fixed(10ms)"}


class Receiver:
    """An OTLP/HTTP receiver on a thread: the decoded export requests it was sent."""

    def __init__(self) -> None:
        self.spans: list[Span] = []
        self.metric_requests: list[ExportMetricsServiceRequest] = []
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self) -> None:
                body = self.rfile.read(int(self.headers["Content-Length"]))
                if self.headers.get("Content-Encoding") == "gzip":
                    body = gzip.decompress(body)
                if self.path == "/v1/traces":
                    request = ExportTraceServiceRequest.FromString(body)
                    receiver.spans += [span for rs in request.resource_spans
                                       for ss in rs.scope_spans for span in ss.spans]
                    reply = ExportTraceServiceResponse().SerializeToString()
                elif self.path == "/v1/metrics":
                    receiver.metric_requests.append(ExportMetricsServiceRequest.FromString(body))
                    reply = ExportMetricsServiceResponse().SerializeToString()
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/x-protobuf")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args: Any) -> None:
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()

    def named(self, prefix: str) -> list[Span]:
        return [s for s in self.spans if s.name.startswith(prefix)]

    def children(self, parent: Span) -> list[Span]:
        return sorted((s for s in self.spans if s.parent_span_id == parent.span_id),
                      key=lambda s: s.start_time_unix_nano)

    def metrics(self) -> dict[str, dict[tuple[tuple[str, Any], ...], float]]:
        """The last value exported of every metric, by its data points' attributes."""
        found: dict[str, dict[tuple[tuple[str, Any], ...], float]] = {}
        for request in self.metric_requests:
            for rm in request.resource_metrics:
                for sm in rm.scope_metrics:
                    for metric in sm.metrics:
                        points = metric.sum.data_points or metric.gauge.data_points
                        for point in points:
                            key = tuple(sorted(attributes(point).items()))
                            value = point.as_int if point.HasField("as_int") else point.as_double
                            found.setdefault(metric.name, {})[key] = value
        return found


def value(v: AnyValue) -> Any:
    return getattr(v, v.WhichOneof("value"))


def attributes(item: Any) -> dict[str, Any]:
    return {kv.key: value(kv.value) for kv in item.attributes}


@pytest.fixture
def receiver():
    receiver = Receiver()
    yield receiver
    _config._use_telemetry(None, None, None)  # shuts the exporting providers down
    receiver.close()


def _providers(receiver: Receiver) -> tuple[TracerProvider, MeterProvider]:
    """An application's own SDK providers, exporting to the receiver."""
    tracer_provider = TracerProvider()
    tracer_provider.add_span_processor(
        SimpleSpanProcessor(OTLPSpanExporter(endpoint=f"{receiver.url}/v1/traces")))
    reader = PeriodicExportingMetricReader(
        OTLPMetricExporter(endpoint=f"{receiver.url}/v1/metrics"))
    return tracer_provider, MeterProvider(metric_readers=[reader])


@vorn.durable("py:tests.checkout")
def checkout(url: str) -> int:
    with httpx.Client(transport=vorn.httpx.Transport()) as client:
        return int(client.get(url).json()["n"])


@vorn.durable("py:tests.checkout_async")
async def checkout_async(url: str) -> int:
    async with httpx.AsyncClient(transport=vorn.httpx.AsyncTransport()) as client:
        return int((await client.get(url)).json()["n"])


@pytest.mark.parametrize("kind", ["sync", "async"])
async def test_span_tree_and_metrics_of_a_flow_with_a_retried_http_step(
        kind, receiver, shop, journal):
    vorn.configure({"target": {"127.0.0.1": {"retry": RETRY}},
                    "telemetry": {"otlp_endpoint": receiver.url}},
                   journal=journal, paused=kind == "sync")
    url = f"{shop.url}/flaky?key={kind}&fail=2"
    app_tracer = TracerProvider().get_tracer("app")
    with app_tracer.start_as_current_span("handle order") as caller:
        for _ in range(2):  # run, then the replay of the completed flow
            if kind == "sync":
                assert checkout(url) == 3
            else:
                assert await checkout_async(url) == 3
    assert vorn.flush_telemetry()

    entrypoint = f"py:tests.checkout{'_async' if kind == 'async' else ''}"
    run, replay = receiver.named("vorn.flow ")
    for flow in (run, replay):
        assert flow.name == f"vorn.flow {entrypoint}"
        assert flow.trace_id == caller.get_span_context().trace_id.to_bytes(16, "big")
        assert flow.parent_span_id == caller.get_span_context().span_id.to_bytes(8, "big")
    flow_id = attributes(run)["vorn.flow.id"]
    assert attributes(run) == {"vorn.entrypoint": entrypoint, "vorn.flow.id": flow_id,
                               "vorn.flow.entry": 1, "vorn.flow.status": "completed"}
    assert attributes(replay)["vorn.flow.replay"] is True

    [step] = receiver.children(run)
    assert step.name == "vorn.step 127.0.0.1"
    assert attributes(step) == {
        "vorn.flow.id": flow_id, "vorn.target": "127.0.0.1", "vorn.op": "GET /flaky",
        "vorn.outcome": "ok", "vorn.replayed": False, "vorn.step.seq": 1,
        "http.response.status_code": 200}
    [call] = receiver.children(step)
    assert call.name == "vorn.call 127.0.0.1" and call.kind == Span.SPAN_KIND_INTERNAL
    call_attributes = attributes(call)
    assert call_attributes["vorn.attempts"] == 3 and call_attributes["vorn.outcome"] == "ok"
    assert call_attributes["http.response.status_code"] == 200
    assert call_attributes["vorn.call.id"].startswith("t-")

    attempts = receiver.children(call)
    assert [a.name for a in attempts] == ["GET"] * 3
    assert all(a.kind == Span.SPAN_KIND_CLIENT for a in attempts)
    assert [attributes(a)["http.response.status_code"] for a in attempts] == [503, 503, 200]
    assert [attributes(a).get("http.request.resend_count") for a in attempts] == [None, 1, 2]
    assert [a.status.code for a in attempts] == [Status.STATUS_CODE_ERROR] * 2 + [
        Status.STATUS_CODE_UNSET]
    first = attributes(attempts[0])
    assert first["url.full"] == url and first["server.address"] == "127.0.0.1"
    assert first["error.type"] == "503" and first["vorn.attempt"] == 1
    assert all(receiver.children(a) == [] for a in attempts)
    # In time, each span lies within its parent's.
    for parent, child in [(run, step), (step, call), (call, attempts[0]), (call, attempts[2])]:
        assert parent.start_time_unix_nano <= child.start_time_unix_nano
        assert child.end_time_unix_nano <= parent.end_time_unix_nano

    # The completed flow answers with its recorded result: no step runs, not even replayed.
    assert receiver.children(replay) == []
    assert len(receiver.named("vorn.call")) == 1

    metrics = receiver.metrics()
    target = (("vorn.target", "127.0.0.1"),)
    flows = (("vorn.entrypoint", entrypoint),)
    assert {name: metrics[name][target] for name in
            ("vorn.calls", "vorn.attempts", "vorn.retries", "vorn.breaker.state")} == {
        "vorn.calls": 1, "vorn.attempts": 3, "vorn.retries": 2, "vorn.breaker.state": 0}
    assert "vorn.failures" not in metrics and "vorn.cache_hits" not in metrics
    assert metrics["vorn.flows.started"][flows] == 1
    assert metrics["vorn.flows.completed"][flows] == 1
    assert "vorn.flows.failed" not in metrics and "vorn.flows.recovered" not in metrics


def test_failures_and_flows_entered_again(receiver, shop, monkeypatch, tmp_path):
    # An application's own providers; the feed on, so a failure carries its trace reference.
    monkeypatch.setenv("VORN_EVENTS", "1")
    tracer_provider, meter_provider = _providers(receiver)
    vorn.configure({"target": {"127.0.0.1": {"retry": RETRY}}}, journal="journal.db",
                   paused=True, tracer_provider=tracer_provider, meter_provider=meter_provider)
    state = {"fail": True}

    @vorn.durable("py:tests.ship")
    def ship(order: int) -> int:
        with httpx.Client(transport=vorn.httpx.Transport()) as client:
            client.get(f"{shop.url}/status/200?order={order}")
            if state["fail"] and client.get(f"{shop.url}/status/503").status_code == 503:
                raise RuntimeError("shipping failed")  # the 503 given up after 3 attempts
        return order

    try:
        with pytest.raises(RuntimeError):
            ship(7)
        state["fail"] = False
        assert ship(7) == 7
        assert vorn.flush_telemetry()
    finally:
        tracer_provider.shutdown()
        meter_provider.shutdown()

    failed_run, recovered_run = receiver.named("vorn.flow ")
    assert failed_run.status.code == Status.STATUS_CODE_ERROR
    assert attributes(failed_run)["vorn.flow.status"] == "failed"
    assert [e.name for e in failed_run.events] == ["exception"]
    assert attributes(recovered_run)["vorn.flow.entry"] == 2
    assert attributes(recovered_run)["vorn.flow.status"] == "completed"

    steps = receiver.children(failed_run)
    assert [attributes(s)["vorn.step.seq"] for s in steps] == [1, 2]
    failed_step = steps[1]
    [failed_call] = receiver.children(failed_step)
    expected = {"vorn.outcome": "error", "vorn.error.code": "VORN-E010",
                "vorn.error.class": "http", "http.response.status_code": 503}
    for span in (failed_step, failed_call):
        assert expected.items() <= attributes(span).items()
        assert span.status.code == Status.STATUS_CODE_ERROR
        assert "failed 3/3 attempts" in span.status.message
    reference = attributes(failed_call)["vorn.trace"]
    assert reference.split("#")[1].isdigit()
    [resumed] = receiver.children(recovered_run)  # the first step, replayed
    assert attributes(resumed)["vorn.replayed"] is True and not receiver.children(resumed)

    metrics = receiver.metrics()
    target = (("vorn.target", "127.0.0.1"),)
    flows = (("vorn.entrypoint", "py:tests.ship"),)
    assert metrics["vorn.calls"][target] == 2 and metrics["vorn.failures"][target] == 1
    assert metrics["vorn.retries"][target] == 2
    assert {name: metrics[name][flows] for name in ("vorn.flows.started", "vorn.flows.failed",
            "vorn.flows.recovered", "vorn.flows.completed")} == {
        "vorn.flows.started": 1, "vorn.flows.failed": 1, "vorn.flows.recovered": 1,
        "vorn.flows.completed": 1}


def _child(code: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=child_env(
        VORN_EVENTS="0"), capture_output=True, text=True, timeout=60)


def test_nothing_of_opentelemetry_is_imported_while_telemetry_is_off(tmp_path):
    done = _child(f"""
        import os, sys
        os.chdir({str(tmp_path)!r})
        import httpx, vorn

        vorn.configure({{"target": {{"py:work": {{"retry": {{"attempts": 2}}}}}}}},
                       journal="journal.db", paused=True)

        @vorn.call("py:work")
        def work(n: int) -> int:
            return n

        @vorn.durable("py:flow")
        def flow(n: int) -> int:
            return work(n) + int(vorn.time() > 0)

        assert flow(1) == 2 and vorn.flush_telemetry()
        loaded = sorted(m for m in sys.modules if m.startswith("opentelemetry"))
        assert not loaded and "vorn._otel" not in sys.modules, loaded
        """)
    assert done.returncode == 0, done.stderr


def test_an_endpoint_without_the_extra_is_refused_and_changes_nothing(tmp_path):
    done = _child(f"""
        import os, sys
        os.chdir({str(tmp_path)!r})
        sys.modules["opentelemetry"] = None  # as if the extra were not installed
        import vorn

        core = vorn.configure({{"target": {{"py:a": {{"timeout": "1s"}}}}}}, journal=None)
        try:
            vorn.configure({{"target": {{"py:b": {{"timeout": "2s"}}}},
                            "telemetry": {{"otlp_endpoint": "http://127.0.0.1:9"}}}}, journal=None)
        except ImportError as exc:
            assert 'pip install "vorn_core[otel]"' in str(exc), exc
        else:
            raise AssertionError("configured")
        assert core.layer("py:a", "timeout") == "1s" and core.layer("py:b", "timeout") is None
        """)
    assert done.returncode == 0, done.stderr


def test_an_applications_global_tracer_provider_is_used(tmp_path):
    done = _child(f"""
        import os
        os.chdir({str(tmp_path)!r})
        import vorn
        from opentelemetry import trace
        from opentelemetry.sdk.trace import TracerProvider
        from opentelemetry.sdk.trace.export import SimpleSpanProcessor
        from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

        @vorn.call("py:work")
        def work() -> int:
            return 1

        vorn.configure(journal=None)
        work()  # no provider yet: no telemetry
        spans = InMemorySpanExporter()
        provider = TracerProvider()
        provider.add_span_processor(SimpleSpanProcessor(spans))
        trace.set_tracer_provider(provider)
        with trace.get_tracer("app").start_as_current_span("job"):
            work()
        names = [s.name for s in spans.get_finished_spans()]
        assert names == ["vorn.attempt py:work", "vorn.call py:work", "job"], names
        """)
    assert done.returncode == 0, done.stderr
