"""What the HTTP adapters share: the request plan, the response envelope, the mapping of
statuses to attempt results, and the reading of an outcome back into a response.

The envelope, the payload of a successful HTTP step (journaled, cached, judged by the
poll layer):

    {"status": 200, "headers": [["Content-Type", "application/json"], ...],
     "body_b64": "<standard base64 of the body>",
     "method": "POST", "path": "/orders", "idempotency_key": "..."}

"headers" is a list of [name, value] pairs in the order the server sent them, so every
value of a repeated header is kept. The body is the decoded content (gzip and the like
undone); a response rebuilt from an envelope therefore has no Content-Encoding header
and a Content-Length that matches the body. "method", "path" and "idempotency_key"
describe the request that got the response, for the tools that show a flow's steps:
the path without its query string (a query may carry credentials), as the call's op
names it; the idempotency key only when the request carried one. Envelopes written
before they existed have none of them, and nothing but those tools reads them.
"""

from __future__ import annotations

import asyncio
import base64
import contextlib
import re
import sys
import threading
import urllib.parse
from contextvars import ContextVar
from typing import (TYPE_CHECKING, Any, AsyncIterator, Awaitable, Callable, Hashable,
                    Iterable, Iterator, List, Mapping, NamedTuple, Optional, Protocol, Tuple,
                    TypeVar, Union)

from . import _config
from ._calls import async_effect_of, effect_of, run_async, run_sync
from ._context import FlowScope, current_flow
from ._errors import (RETRYABLE_STATUSES, CallError, attempt_error, give_up_on_long_wait,
                      raise_if_cancelled, retry_after_ms, _trace_reference, unreadable_step)
from ._hashing import http_args_hash

if TYPE_CHECKING:
    from vorn_core import AttemptError, AttemptResult, Outcome, Request, VornCore

IDEMPOTENT_METHODS = frozenset(["GET", "HEAD", "OPTIONS", "PUT", "DELETE"])
# The methods whose responses a cache may serve again; any other request is cached only
# when its caller says so.
SAFE_METHODS = frozenset(["GET", "HEAD", "OPTIONS"])
OVERRIDE_HEADER = "Vorn-Idempotent"
CACHEABLE_HEADER = "Vorn-Cacheable"
STREAM_HEADER = "Vorn-Stream"
# Added to the response of a call that failed on a status (retries used up, a status the
# policy does not retry): the "RUN#SEQ" reference `vorn trace` takes, when the event feed
# is on, as `CallError.trace` carries it for other failures.
TRACE_HEADER = "Vorn-Trace"
# Added to the response a fallback host gave: that host.
FALLBACK_HEADER = "Vorn-Fallback"
# The retry conditions of a target without a retry block (the core's default).
DEFAULT_RETRY_ON = ("conn", "timeout", "429", "5xx")
# A response of this type is read by its caller as it arrives (server-sent events).
EVENT_STREAM = "text/event-stream"
DEFAULT_IDEMPOTENCY_HEADER = "Idempotency-Key"
# Headers that describe the bytes on the wire rather than the body an envelope keeps.
WIRE_HEADERS = frozenset(["content-encoding", "content-length", "transfer-encoding"])

Headers = List[Tuple[str, str]]


class RequestLine(NamedTuple):
    """What an envelope records of the request that got the response."""

    method: str
    path: str  # without the query string
    idempotency_key: Optional[str]

_DURATION = re.compile(r"(\d+)(ms|s|m|h)")
_UNIT_SECONDS = {"ms": 0.001, "s": 1.0, "m": 60.0, "h": 3600.0}


def policy_timeout(resolved: Mapping[str, object]) -> Optional[float]:
    """The per-attempt timeout an effective policy (`VornCore.resolved`) sets, in seconds,
    or None."""
    text = resolved.get("timeout")
    match = _DURATION.fullmatch(text) if isinstance(text, str) else None
    if match is None:
        return None
    return int(match.group(1)) * _UNIT_SECONDS[match.group(2)]


def shorter(own: Optional[float], limit: Optional[float]) -> Optional[float]:
    """The shorter of a client's own timeout and the policy's (None: no timeout)."""
    if limit is None:
        return own
    return limit if own is None else min(own, limit)


def parse_override(value: Union[str, bool, None], source: str) -> Optional[bool]:
    """A per-request idempotency override: True/False, or "true"/"false" in a header."""
    if value is None or isinstance(value, bool):
        return value
    text = str(value).strip().lower()
    if text in ("true", "1", "yes"):
        return True
    if text in ("false", "0", "no"):
        return False
    raise ValueError(f"{source} must be true or false, got {value!r}")


def make_envelope(status: int, headers: Iterable[Tuple[str, str]], body: bytes,
                  request: Optional[RequestLine] = None) -> dict[str, object]:
    """The envelope of a response; `request` adds the method, path and idempotency key of
    the request that got it."""
    envelope: dict[str, object] = {
        "status": status, "headers": [[name, value] for name, value in headers],
        "body_b64": base64.b64encode(body).decode("ascii")}
    if request is not None:
        envelope["method"] = request.method
        envelope["path"] = request.path
        if request.idempotency_key is not None:
            envelope["idempotency_key"] = request.idempotency_key
    return envelope


def read_envelope(value: object) -> Optional[Tuple[int, Headers, bytes]]:
    """Status, headers and body of an envelope, or None when `value` is not one."""
    if not isinstance(value, dict):
        return None
    status = value.get("status")
    if not isinstance(status, int) or isinstance(status, bool):
        return None
    headers: Headers = []
    raw_headers = value.get("headers", [])
    if isinstance(raw_headers, dict):  # a dict of lists, as other front ends may write it
        raw_headers = [[k, v] for k, vs in raw_headers.items()
                       for v in (vs if isinstance(vs, list) else [vs])]
    if not isinstance(raw_headers, list):
        return None
    for pair in raw_headers:
        if isinstance(pair, list) and len(pair) == 2 and all(isinstance(p, str) for p in pair):
            headers.append((pair[0], pair[1]))
    body_b64 = value.get("body_b64", "")
    try:
        body = base64.b64decode(body_b64, validate=True) if isinstance(body_b64, str) else b""
    except ValueError:
        body = b""
    return status, headers, body


def rebuilt_headers(headers: Headers, body: bytes) -> Headers:
    kept = [(k, v) for k, v in headers if k.lower() not in WIRE_HEADERS]
    kept.append(("Content-Length", str(len(body))))
    return kept


class TargetFacts(NamedTuple):
    """What the requests to one target work out from the policy in force."""

    resolved: Mapping[str, object]  # the effective policy (`VornCore.resolved`); not changed
    attempt_timeout: Optional[float]
    idempotency_header: str
    # Whether a cache block applies: only then (or in a flow) does a request need its hash.
    cache_block: bool
    # Whether the cache serves and stores responses (a block with a ttl, not off).
    cache_on: bool
    # Whether a poll block judges the responses (it needs their bodies).
    poll_block: bool


# By (the policy's generation, the configuration's epoch, target): generations are never
# reused in a process, so an entry of a policy no longer in force is only ever stale, and
# the table is emptied when it grows past its bound.
_facts: dict[tuple[int, int, str], TargetFacts] = {}
_FACTS_KEPT = 1024


def target_facts(core: VornCore, target: str) -> TargetFacts:
    key = (core.policy_generation, _config.epoch, target)
    facts = _facts.get(key)
    if facts is None:
        resolved = core.resolved(target)
        named = resolved.get("idempotency")
        header = DEFAULT_IDEMPOTENCY_HEADER
        if isinstance(named, dict) and isinstance(named.get("header"), str):
            header = named["header"]
        block = resolved.get("cache")
        facts = TargetFacts(resolved, policy_timeout(resolved), header,
                            isinstance(block, dict) and block.get("mode") != "off",
                            _cache_applies(resolved), bool(resolved.get("poll")))
        if len(_facts) >= _FACTS_KEPT:
            _facts.clear()
        _facts[key] = facts
    return facts


# The live envelope of a response nothing records: it is the answer, and its parts are
# kept (`HttpCall.live_parts`) rather than an envelope of them.
_ANSWERED: dict[str, object] = {}
_OK_UNRECORDED: AttemptResult = {"status": "ok", "payload": None}


class HttpCall:
    """One request as the core sees it, and what its attempts leave behind."""

    # Until an attempt (or the adapter) sets them: most requests set few of them, and a
    # class default costs a request nothing to make.
    # Identical cacheable requests in flight at once share this key: the first goes to the
    # server, the others wait for it and are then served from the cache.
    flight: Optional[Hashable] = None
    live_envelope: Optional[dict[str, object]] = None
    live_status: Optional[int] = None
    # The last live response's status, headers and body, as its envelope holds them.
    live_parts: Optional[Tuple[int, Headers, bytes]] = None
    last_exc: Optional[BaseException] = None
    stop: Optional[BaseException] = None
    # The attempt that gave the call up over a Retry-After too long to wait for: a policy
    # that retries its class anyway gets it again, without another request.
    given_up: Optional[AttemptResult] = None
    # The trace reference of a failed call answered with a response (see TRACE_HEADER).
    trace: Optional[str] = None
    wants_stream = False
    # The client's own request, and how the error a failed call raises is made of it, its
    # outcome and the last attempt's exception: each adapter's is also its client's own
    # kind (`make_error`).
    origin: Any = None
    error_of: Optional[Callable[[Any, Outcome, Optional[BaseException]], CallError]] = None

    def __init__(self, scope: Optional[FlowScope], core: VornCore, request: Request,
                 method: str, url: str, path: str, header_name: str,
                 idempotency_key: Optional[str], deadline: Optional[float],
                 facts: TargetFacts, fallback: Optional[Fallback]) -> None:
        self.scope = scope
        self.core = core
        self.request = request
        self.method = method
        self.url = url
        self.path = path  # without the query string
        self.header_name = header_name
        self.idempotency_key = idempotency_key
        self.deadline = deadline
        # The target's effective policy, every layer applied.
        self.resolved = facts.resolved
        # Each attempt's timeout from the policy, in seconds: the client gets it as its
        # own timeout (or keeps its own, when shorter), so a synchronous attempt is cut
        # off too.
        self.attempt_timeout = facts.attempt_timeout
        # Whether a response may reach the caller unread, as it arrives: only when nothing
        # needs its body (no cache applies, no poll block, no flow's journal); and whether
        # the caller reads it as a stream (see `streams`).
        self.may_stream = scope is None and not facts.poll_block
        # Whether nothing but the caller needs a response that succeeds (no flow's journal,
        # no cache, no poll block): its attempt then hands the core no envelope.
        self.unrecorded = self.may_stream and not facts.cache_block
        self.fallback = fallback

    def make_error(self, outcome: Outcome, last: Optional[BaseException]) -> CallError:
        """The error a failed call raises, given its outcome and the last attempt's
        exception."""
        if self.error_of is None:
            return CallError(outcome)
        return self.error_of(self.origin, outcome, last)

    def request_line(self) -> RequestLine:
        return RequestLine(self.method, self.path, self.idempotency_key)

    def streams(self, status: int, headers: Iterable[Tuple[str, str]]) -> bool:
        """Whether the response whose status and headers just arrived goes to the caller
        unread: a response the caller reads as a stream (it said so, or the response is an
        event stream), with a status the policy does not retry, when nothing else needs
        its body. The call then ends with this attempt."""
        if not self.may_stream or status in RETRYABLE_STATUSES:
            return False
        if self.wants_stream:
            return True
        for name, value in headers:
            if name.lower() == "content-type":
                return value.split(";")[0].strip().lower() == EVENT_STREAM
        return False

    def streaming(self, status: int, headers: Iterable[Tuple[str, str]]) -> AttemptResult:
        """The attempt result of a response handed to the caller unread: a success whose
        envelope has no body (nothing stores it)."""
        pairs = list(headers)
        envelope = make_envelope(status, pairs, b"", self.request_line())
        self.live_envelope = envelope
        self.live_status = status
        self.live_parts = (status, pairs, b"")
        return {"status": "ok", "payload": envelope}

    def responded(self, status: int, headers: Iterable[Tuple[str, str]], body: bytes) -> AttemptResult:
        """The attempt result of a response: an "http" error for the statuses a policy may
        retry (408, 429, 5xx), a success with the envelope for every other status. A
        Retry-After longer than the call may wait gives the call up instead (see
        `vorn._errors`)."""
        pairs = list(headers)
        self.live_status = status
        self.live_parts = (status, pairs, body)
        if self.unrecorded and status not in RETRYABLE_STATUSES:
            self.live_envelope = _ANSWERED
            return _OK_UNRECORDED
        envelope = make_envelope(status, pairs, body, self.request_line())
        self.live_envelope = envelope
        if status in RETRYABLE_STATUSES:
            result: AttemptError = {
                "status": "error", "class": "http", "http_status": status,
                "message": f"{self.method} {self.url} answered {status}",
                "original": envelope}
            wait = retry_after_ms(
                next((v for k, v in pairs if k.lower() == "retry-after"), None))
            if wait is not None:
                result["retry_after_ms"] = wait
            self.bound_wait(result)
            return result
        return {"status": "ok", "payload": envelope}

    def failed(self, exc: Exception) -> AttemptResult:
        self.live_envelope = None
        self.live_status = None
        self.live_parts = None
        self.last_exc = exc
        result = attempt_error(exc)
        self.bound_wait(result)
        return result

    def bound_wait(self, result: AttemptError) -> None:
        """Gives the call up when the server asks an idempotent request (the only kind the
        core retries) to wait longer than it may."""
        if self.request.get("idempotent"):
            limit_ms, limit = _config.retry_after_limit_ms(self.deadline)
            if give_up_on_long_wait(result, limit_ms, limit):
                self.given_up = result

    def interrupted(self, exc: BaseException) -> None:
        """An attempt stopped by a BaseException: see `CallState.interrupted`."""
        self.live_envelope = None
        self.live_status = None
        self.live_parts = None
        if not isinstance(exc, asyncio.CancelledError):
            self.stop = exc

    def settle(self, outcome: Outcome) -> Optional[dict[str, object]]:
        """None when the last live response is the answer; otherwise the envelope to
        rebuild the answer from. Raises `CallError` when there is no response to give."""
        if self.stop is not None:
            raise self.stop
        if outcome["result"] == "error":  # a response that is a failed call's answer
            self.trace = _trace_reference(str(outcome["error"].get("message", "")))
        replayed = bool(outcome.get("replayed"))
        if self.given_up is not None and not replayed and self.live_envelope is not None:
            return None  # the response whose Retry-After was too long to wait for
        if outcome["result"] == "ok":
            if self.live_envelope is not None and not outcome["from_cache"] and not replayed:
                return None
            if "payload" not in outcome:  # recorded, but it does not decode
                raise unreadable_step(outcome, f"{self.method} {self.url}")
            payload = outcome["payload"]
            if read_envelope(payload) is None:
                raise TypeError(f"{self.method} {self.url}: the recorded result is not a "
                                f"response envelope: {payload!r:.200}")
            assert isinstance(payload, dict)
            return payload
        raise_if_cancelled(outcome)
        error = outcome["error"]
        if error["class"] == "http":
            status = error.get("http_status")
            if self.live_envelope is not None and not replayed and self.live_status == status:
                return None
            original = error.get("original")
            if read_envelope(original) is not None:
                assert isinstance(original, dict)
                return original
            if replayed and isinstance(status, int):
                return make_envelope(status, [], b"")
        raise self.make_error(outcome, self.last_exc) from self.last_exc


_in_fallback: ContextVar[bool] = ContextVar("vorn.in_fallback", default=False)


def condition_matches(conditions: Iterable[str], error_class: str,
                      status: Optional[int]) -> bool:
    """Whether a failure of `error_class` (with `status`) is one that retry conditions
    ("conn", "timeout", "5xx", "429", ...) name."""
    for condition in conditions:
        if condition == error_class:
            return True
        if status is None or error_class != "http":
            continue
        if condition in ("4xx", "5xx") and status // 100 == int(condition[0]):
            return True
        if condition.isdigit() and int(condition) == status:
            return True
    return False


class Fallback:
    """The fallback hosts of a request (its target's `fallback`, in order), and whether
    its result sends it on to them: a failure the target's retry conditions name, or an
    open breaker. Only a request that may be repeated (idempotent) falls back, and a
    request sent to a fallback host does not fall back further."""

    def __init__(self, hosts: List[str], conditions: Iterable[str]) -> None:
        self.hosts = hosts
        self.conditions = tuple(conditions)

    @staticmethod
    def of(resolved: Mapping[str, object]) -> Optional[Fallback]:
        """The fallback hosts of a target's effective policy, or None when it has none."""
        hosts = resolved.get("fallback")
        if not isinstance(hosts, list) or not hosts:
            return None
        retry = resolved.get("retry")
        conditions = retry.get("on") if isinstance(retry, dict) else None
        return Fallback([h for h in hosts if isinstance(h, str)],
                        conditions if isinstance(conditions, list) else DEFAULT_RETRY_ON)

    @staticmethod
    def of_request(hosts: Optional[Fallback], idempotent: bool) -> Optional[Fallback]:
        """A target's fallback hosts (`of`) for one of its requests: none for a request
        that may not be repeated, or that was itself sent to a fallback host."""
        if hosts is None or not idempotent or _in_fallback.get():
            return None
        return hosts

    def after_status(self, status: int) -> bool:
        return status in RETRYABLE_STATUSES and condition_matches(self.conditions, "http",
                                                                  status)

    def after_error(self, error: CallError) -> bool:
        return error.code == "VORN-E012" or condition_matches(
            self.conditions, error.error_class, error.http_status)


Response = TypeVar("Response")


class FallbackSend(Protocol[Response]):
    """How one client sends a request on to its fallback hosts: `to_host` sends the
    request again to one host (through the adapter, so under that host's own target);
    `status` reads a response's status; `release` lets go of a response that will not be
    returned; `mark` labels the response a fallback host gave."""

    def to_host(self, host: str) -> Response: ...
    def status(self, response: Response) -> int: ...
    def release(self, response: Response) -> None: ...
    def mark(self, response: Response, host: str) -> None: ...


class AsyncFallbackSend(Protocol[Response]):
    """`FallbackSend` for a client whose sends and releases are awaited."""

    def to_host(self, host: str) -> Awaitable[Response]: ...
    def status(self, response: Response) -> int: ...
    def release(self, response: Response) -> Awaitable[None]: ...
    def mark(self, response: Response, host: str) -> None: ...


def _needs_fallback(call: HttpCall, failure: Union[CallError, int]) -> bool:
    if call.fallback is None:
        return False
    if isinstance(failure, CallError):
        return call.fallback.after_error(failure)
    return call.fallback.after_status(failure)


def _settled(failed: Union[Response, CallError]) -> Response:
    """What a request that no host answered well gives: the last host's response, or its
    error raised."""
    if isinstance(failed, CallError):
        raise failed
    return failed


def send_with_fallback(call: HttpCall, send: Callable[[], Response],
                       client: FallbackSend[Response]) -> Response:
    """`send()`, then, when it failed in a way the request's fallback hosts take (see
    `Fallback`), the request on to each host in turn until one answers with a status its
    target does not retry. Each host's request is made under `falling_back()`, so it does
    not fall back further. Every response but the one returned is released."""
    try:
        response = send()
    except CallError as exc:
        if not _needs_fallback(call, exc):
            raise
        failed: Union[Response, CallError] = exc
    else:
        if not _needs_fallback(call, client.status(response)):
            return response
        failed = response
    assert call.fallback is not None
    for host in call.fallback.hosts:
        if not isinstance(failed, CallError):
            client.release(failed)
        with falling_back():
            try:
                answered = client.to_host(host)
            except CallError as exc:
                failed = exc
                continue
        client.mark(answered, host)
        if not call.fallback.after_status(client.status(answered)):
            return answered
        failed = answered
    return _settled(failed)


async def send_with_fallback_async(call: HttpCall, send: Callable[[], Awaitable[Response]],
                                   client: AsyncFallbackSend[Response]) -> Response:
    """`send_with_fallback` for a client whose sends are awaited."""
    try:
        response = await send()
    except CallError as exc:
        if not _needs_fallback(call, exc):
            raise
        failed: Union[Response, CallError] = exc
    else:
        if not _needs_fallback(call, client.status(response)):
            return response
        failed = response
    assert call.fallback is not None
    for host in call.fallback.hosts:
        if not isinstance(failed, CallError):
            await client.release(failed)
        with falling_back():
            try:
                answered = await client.to_host(host)
            except CallError as exc:
                failed = exc
                continue
        client.mark(answered, host)
        if not call.fallback.after_status(client.status(answered)):
            return answered
        failed = answered
    return _settled(failed)


def fallback_url(url: str, host: str) -> str:
    """`url` sent to `host` ("api2.shop.test", or with a port): same scheme, path, query
    and fragment; the request's port when `host` names none."""
    parts = urllib.parse.urlsplit(url)
    name, colon, port = host.rpartition(":")
    netloc = host
    if not (colon and port.isdigit() and name) and parts.port is not None:
        netloc = f"{host}:{parts.port}"
    return urllib.parse.urlunsplit((parts.scheme, netloc, parts.path, parts.query,
                                    parts.fragment))


@contextlib.contextmanager
def falling_back() -> Iterator[None]:
    """Marks the requests made within as sent to a fallback host (they do not fall back
    further)."""
    token = _in_fallback.set(True)
    try:
        yield
    finally:
        _in_fallback.reset(token)


def _cache_applies(resolved: Mapping[str, object]) -> bool:
    block = resolved.get("cache")
    return isinstance(block, dict) and block.get("ttl") is not None and block.get("mode") != "off"


_flights_lock = threading.Lock()
_sync_flights: dict[Hashable, threading.Event] = {}
_async_flights: dict[Hashable, asyncio.Event] = {}


@contextlib.contextmanager
def _single_flight(call: HttpCall) -> Iterator[None]:
    """Runs the body once the identical request in flight (if any) has finished, so that
    it finds that request's response in the cache. The first request of a burst goes on at
    once; when it fails, the ones that waited go to the server themselves."""
    assert call.flight is not None
    with _flights_lock:
        running = _sync_flights.get(call.flight)
        if running is None:
            mine = _sync_flights[call.flight] = threading.Event()
    if running is not None:
        running.wait()
        yield
        return
    try:
        yield
    finally:
        with _flights_lock:
            del _sync_flights[call.flight]
        mine.set()


@contextlib.asynccontextmanager
async def _single_flight_async(call: HttpCall) -> AsyncIterator[None]:
    """`_single_flight` for the requests of one event loop."""
    key = (asyncio.get_running_loop(), call.flight)
    with _flights_lock:
        running = _async_flights.get(key)
        if running is None:
            mine = _async_flights[key] = asyncio.Event()
    if running is not None:
        await running.wait()
        yield
        return
    try:
        yield
    finally:
        with _flights_lock:
            del _async_flights[key]
        mine.set()


class Site(NamedTuple):
    """What every request of one method to one URL (its query aside) works out from the
    policy in force."""

    target: str
    op: str  # "{METHOD} {path}"
    path: str  # "/" for an empty one
    facts: TargetFacts
    fallback: Optional[Fallback]  # the target's fallback hosts (`Fallback.of`)


# By (the policy's generation, the configuration's epoch, method, URL without its query
# string and fragment): as `_facts`, an entry of a policy no longer in force is only ever
# stale, and the table is emptied when it grows past its bound. The query is left out so
# that requests differing only in it (a page number, an id) share one entry; nothing an
# entry holds depends on it.
_sites: dict[tuple[int, int, str, str], Site] = {}
_SITES_KEPT = 1024


def _site(core: VornCore, method: str, location: str) -> Site:
    parts = urllib.parse.urlsplit(location)
    path = parts.path or "/"
    target = core.resolve_target(method, parts.hostname or "", parts.scheme.lower() or None,
                                 parts.port, path)
    _config.check_target(core, target)
    facts = target_facts(core, target)
    return Site(target, f"{method} {path}", path, facts, Fallback.of(facts.resolved))


def plan(
    handle: Optional[VornCore],
    method: str,
    url: str,
    body: bytes,
    override: Optional[bool],
    lookup: Callable[[str], Optional[str]],
    *,
    peek: bool,
    deadline: Optional[float] = None,
    cacheable: Optional[bool] = None,
) -> HttpCall:
    """The core request of one HTTP request, and its idempotency key.

    The target is `resolve_target(method, host, scheme, port, path)`; op "{METHOD} {path}";
    idempotent for GET, HEAD, OPTIONS, PUT and DELETE unless `override` says otherwise;
    `args_hash` from method, URL and body. Inside a durable function a request whose
    method is not idempotent carries an idempotency key in the header the policy's
    `idempotency.header` names for the target ("Idempotency-Key" when none): the key the
    journal recorded for this step when it was left running by a crash, else one the
    caller set in that header, else a key derived from the flow id, the step key and the
    number of earlier such requests under that step key, which a resumed run derives
    again. Only GET, HEAD and OPTIONS are served from or stored in a response cache,
    unless `cacheable` says otherwise. `peek` asks the journal for the recorded key
    (synchronous adapters). `deadline` (a `time.monotonic()` instant) is when the whole
    call must be over, when the client has such a limit: a longer Retry-After gives the
    call up at once. What the method and URL work out from the policy is kept for the
    next request of both (`Site`), until the policy changes."""
    method = method.upper()
    scope = current_flow.get()
    core = scope.core if scope is not None else _config.resolve(handle)
    location = url
    cut = location.find("?")
    if cut >= 0:
        location = location[:cut]
    cut = location.find("#")
    if cut >= 0:
        location = location[:cut]
    site_key = (core.policy_generation, _config.epoch, method, location)
    site = _sites.get(site_key)
    if site is None:
        site = _site(core, method, location)
        if len(_sites) >= _SITES_KEPT:
            _sites.clear()
        _sites[site_key] = site
    facts = site.facts
    idempotent = method in IDEMPOTENT_METHODS if override is None else override
    request: Request = {"v": 1, "target": site.target, "op": site.op, "idempotent": idempotent}
    # The hash keys a step and a cache entry, and nothing else.
    args_hash = ""
    if scope is not None or facts.cache_block:
        args_hash = request["args_hash"] = http_args_hash(method, url, body)
    cached = method in SAFE_METHODS if cacheable is None else cacheable
    if not cached:
        request["cacheable"] = False
    header_name = facts.idempotency_header
    key = lookup(header_name)
    if scope is not None and method not in IDEMPOTENT_METHODS:
        if peek:
            scope.check_blocking(f"{method} {url}")
        key = scope.flow.idempotency_key(request, key, peek)
    call = HttpCall(scope, core, request, method, url, site.path, header_name, key, deadline,
                    facts, Fallback.of_request(site.fallback, idempotent))
    if cached and facts.cache_on:
        call.flight = (id(core), site.target, args_hash)
        call.may_stream = False
    return call


def execute(call: HttpCall, attempt: Callable[[], AttemptResult]) -> Outcome:
    """Runs the call through the core (see `vorn._calls.run_sync`), `attempt()` making
    each attempt, once the identical request in flight (if any) has finished (see
    `_single_flight`)."""
    effect = effect_of(call, attempt)
    if call.flight is not None:
        with _single_flight(call):
            return run_sync(call.scope, call.core, call.request, effect, call.idempotency_key,
                            http=call)
    if call.scope is None and _config.telemetry is None and _config.OTEL_TRACE not in sys.modules:
        return call.core.execute(call.request, effect, call.idempotency_key)
    return run_sync(call.scope, call.core, call.request, effect, call.idempotency_key, http=call)


async def execute_async(call: HttpCall, attempt: Callable[[], Awaitable[AttemptResult]],
                        ) -> Outcome:
    """`execute` for attempts that are awaited."""
    effect = async_effect_of(call, attempt)
    if call.flight is not None:
        async with _single_flight_async(call):
            return await run_async(call.scope, call.core, call.request, effect,
                                   call.idempotency_key, http=call)
    if call.scope is None and _config.telemetry is None and _config.OTEL_TRACE not in sys.modules:
        return await call.core.execute_async(call.request, effect, call.idempotency_key)
    return await run_async(call.scope, call.core, call.request, effect, call.idempotency_key,
                           http=call)
