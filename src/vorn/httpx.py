"""httpx transports that send every request through the core.

    client = httpx.Client(transport=vorn.httpx.Transport())
    async_client = httpx.AsyncClient(transport=vorn.httpx.AsyncTransport())

Each request runs under the target `resolve_target` gives for its method, host, scheme,
port and path, with op "{METHOD} {path}"; GET, HEAD, OPTIONS, PUT and DELETE count as
idempotent. Per request, `extensions={"vorn_idempotent": True}` (or False), or the header
"Vorn-Idempotent: true" (removed before sending), overrides that.

Statuses 408, 429 and 5xx are failed attempts the policy may retry (honouring Retry-After
up to `max_retry_after`, see `vorn.configure`: a longer one gives the call up at once);
when it gives up, that response is returned, so `raise_for_status()` works as usual. Each
attempt gets the target's `timeout` as its connect, read, write and pool timeouts, where
the client's own are longer. A breaker rejection or exhausted connection failures and
timeouts raise an error that is both `vorn.CallError` and httpx's own kind (`_error`). A
request that failed for good (retries used up, an open breaker) goes to each host of its
target's `fallback` in turn, each under its own target; the response a fallback host gave
carries the header "Vorn-Fallback: HOST" (see `vorn._http.Fallback`).

A target's cache serves and stores GET, HEAD and OPTIONS requests only;
`extensions={"vorn_cacheable": True}`, or the header "Vorn-Cacheable: true", marks another
request cacheable (False keeps a GET out of the cache). Identical cacheable requests sent
at once reach the server once: the others wait for the first and are answered from the
cache.

A response the caller reads as a stream reaches it as it arrives, unread: an event stream
(Content-Type text/event-stream, as LLM APIs stream), or any response of a request sent
with `extensions={"vorn_stream": True}` (or the header "Vorn-Stream: true"), when nothing
needs its body (no cache applies to the request, no poll block, not inside a durable
function: those read it in full). Retries happen only before the caller has the response:
a retryable status is read and retried; once a stream is handed over, a failure while
reading it is the caller's, as httpx raises it. httpx does not tell a transport whether
the caller streams (`client.stream`), hence the mark. Every other response is read in full
and built from its envelope: the decoded body, without Content-Encoding, with a matching
Content-Length.

Inside a durable function each request is a journaled step; `Transport` peeks at the
journal for the idempotency key of a crashed step, `AsyncTransport` relies on the derived
key (see `vorn._http.plan`). `transport=` wraps another transport (default
`httpx.HTTPTransport()` / `httpx.AsyncHTTPTransport()`): TLS settings, a proxy and HTTP/2
go there, since httpx applies a client's `verify`, `cert`, `http2`, `limits` and
environment proxies to its default transport only (and a client's `proxy=` or `mounts=`
would route requests around this one).
"""

from __future__ import annotations

import http
from typing import TYPE_CHECKING, Optional

import httpx

from . import _http
from ._context import in_effect
from ._errors import CallError, client_error, matches_class

if TYPE_CHECKING:
    from vorn_core import AttemptResult, Outcome, VornCore

EXTENSION = "vorn_idempotent"
CACHEABLE_EXTENSION = "vorn_cacheable"
STREAM_EXTENSION = "vorn_stream"

__all__ = ["AsyncTransport", "Transport", "EXTENSION", "CACHEABLE_EXTENSION",
           "STREAM_EXTENSION"]


def _flag(request: httpx.Request, extension: str, header: str) -> Optional[bool]:
    from_header = request.headers.get(header)
    if from_header is not None:
        del request.headers[header]
    value = request.extensions.get(extension)
    if value is not None:
        return _http.parse_override(value, f"the {extension!r} extension")
    return _http.parse_override(from_header, f"the {header} header")


def _error(request: httpx.Request, outcome: Outcome,
           last: Optional[BaseException]) -> CallError:
    """A failed call's error: `vorn.CallError` and the httpx exception of the failure, the
    last attempt's own (httpx.ConnectError, httpx.ReadTimeout, ...) when there was one,
    else httpx.TimeoutException, httpx.NetworkError, httpx.HTTPStatusError or (a breaker
    rejection, a flow's refusal) httpx.RequestError; `request` set, and `response` for a
    status error."""
    error_class = outcome["error"]["class"] if "error" in outcome else "other"
    if isinstance(last, httpx.HTTPError) and matches_class(last, error_class):
        return client_error(type(last), __name__, outcome, last, request=request)
    if error_class == "timeout":
        return client_error(httpx.TimeoutException, __name__, outcome, last, request=request)
    if error_class == "conn":
        return client_error(httpx.NetworkError, __name__, outcome, last, request=request)
    if error_class == "http":
        status = outcome["error"].get("http_status") or 0
        envelope = _http.make_envelope(status, [], b"")
        return client_error(httpx.HTTPStatusError, __name__, outcome, last, request=request,
                            response=_response(envelope, request))
    return client_error(httpx.RequestError, __name__, outcome, last, request=request)


def _extension(request: httpx.Request, extension: str) -> Optional[bool]:
    """`_flag` of a request that carries none of the marking headers."""
    value = request.extensions.get(extension)
    return None if value is None else _http.parse_override(value, f"the {extension!r} extension")


def _plan(core: Optional[VornCore], request: httpx.Request, body: bytes,
          peek: bool) -> _http.HttpCall:
    # httpx looks a header up by decoding every header of the request: the names are read
    # once here, and only a request that names a header is asked for it.
    names = {name.lower() for name, _ in request.headers.raw}
    if names.isdisjoint(_MARKS):
        extensions = request.extensions
        override = cacheable = stream = None
        if EXTENSION in extensions or CACHEABLE_EXTENSION in extensions or \
                STREAM_EXTENSION in extensions:
            override = _extension(request, EXTENSION)
            cacheable = _extension(request, CACHEABLE_EXTENSION)
            stream = _extension(request, STREAM_EXTENSION)
    else:
        override = _flag(request, EXTENSION, _http.OVERRIDE_HEADER)
        cacheable = _flag(request, CACHEABLE_EXTENSION, _http.CACHEABLE_HEADER)
        stream = _flag(request, STREAM_EXTENSION, _http.STREAM_HEADER)

    def lookup(name: str) -> Optional[str]:
        if name.lower().encode("ascii", "replace") not in names:
            return None
        value: Optional[str] = request.headers.get(name)
        return value

    call = _http.plan(core, request.method, str(request.url), body, override,
                      lookup, peek=peek, cacheable=cacheable)
    call.origin = request
    call.error_of = _error
    call.wants_stream = bool(stream)
    return call


# The headers that mark a request, as httpx keeps their names (bytes), lowercase.
_MARKS = frozenset(h.lower().encode("ascii") for h in (
    _http.OVERRIDE_HEADER, _http.CACHEABLE_HEADER, _http.STREAM_HEADER))


def _response(envelope: Optional[dict[str, object]], request: httpx.Request,
              trace: Optional[str] = None,
              parts: Optional[tuple[int, _http.Headers, bytes]] = None) -> httpx.Response:
    """The response an envelope holds, or (`parts`) the live one's status, headers and
    body."""
    if parts is None:
        parts = _http.read_envelope(envelope)
    assert parts is not None
    status, headers, body = parts
    if trace is not None:
        headers = [*headers, (_http.TRACE_HEADER, trace)]
    try:
        reason = http.HTTPStatus(status).phrase
    except ValueError:
        reason = ""
    return httpx.Response(status, headers=_http.rebuilt_headers(headers, body), content=body,
                          request=request,
                          extensions={"reason_phrase": reason.encode("ascii", "replace")})


def _answer(request: httpx.Request, call: _http.HttpCall,
            answered: Optional[httpx.Response]) -> httpx.Response:
    """The response of the call's last attempt: as it came, read in full, when the rebuilt
    one would be the same (its body neither encoded nor chunked, its length given, no trace
    to add); else rebuilt from its parts."""
    parts = call.live_parts
    if answered is not None and call.trace is None and parts is not None and \
            _as_rebuilt(parts[1], parts[2]):
        return answered
    return _response(None, request, call.trace, parts)


def _as_rebuilt(headers: _http.Headers, body: bytes) -> bool:
    """Whether a response with these headers (as `multi_items` gives them: names in lower
    case) and body is the one its envelope would rebuild."""
    length = None
    for name, value in headers:
        if name == "content-length":
            if length is not None:
                return False
            length = value
        elif name == "content-encoding" or name == "transfer-encoding":
            return False
    return length == str(len(body))


def _bound_timeouts(request: httpx.Request, call: _http.HttpCall) -> None:
    """Gives the attempt the policy's timeout wherever the client's own is longer."""
    if call.attempt_timeout is None:
        return
    own = request.extensions.get("timeout")
    timeouts = dict(own) if isinstance(own, dict) else {}
    for phase in ("connect", "read", "write", "pool"):
        timeouts[phase] = _http.shorter(timeouts.get(phase), call.attempt_timeout)
    request.extensions["timeout"] = timeouts


def _for_host(request: httpx.Request, host: str) -> httpx.Request:
    """The request again for a fallback host: same method, scheme, path, query, headers
    (its own Host) and body; counted as idempotent, as the original was."""
    headers = [(k, v) for k, v in request.headers.multi_items() if k.lower() != "host"]
    headers.append((_http.OVERRIDE_HEADER, "true"))
    return httpx.Request(request.method, _http.fallback_url(str(request.url), host),
                         headers=headers, content=request.content,
                         extensions=dict(request.extensions))


class _Marks:
    """What both transports' fallback sends share."""

    @staticmethod
    def status(response: httpx.Response) -> int:
        return response.status_code

    @staticmethod
    def mark(response: httpx.Response, host: str) -> None:
        response.headers[_http.FALLBACK_HEADER] = host


class _Fallback(_Marks):
    def __init__(self, transport: Transport, request: httpx.Request) -> None:
        self._transport = transport
        self._request = request

    def to_host(self, host: str) -> httpx.Response:
        return self._transport.handle_request(_for_host(self._request, host))

    @staticmethod
    def release(response: httpx.Response) -> None:
        response.close()


class _AsyncFallback(_Marks):
    def __init__(self, transport: AsyncTransport, request: httpx.Request) -> None:
        self._transport = transport
        self._request = request

    async def to_host(self, host: str) -> httpx.Response:
        return await self._transport.handle_async_request(_for_host(self._request, host))

    @staticmethod
    async def release(response: httpx.Response) -> None:
        await response.aclose()


class Transport(httpx.BaseTransport):
    """An httpx transport for `httpx.Client`: every request through the core."""

    def __init__(self, core: Optional[VornCore] = None, *,
                 transport: Optional[httpx.BaseTransport] = None) -> None:
        self._core = core
        self._transport = transport if transport is not None else httpx.HTTPTransport()

    def handle_request(self, request: httpx.Request) -> httpx.Response:
        if in_effect.get():  # inside another call's attempt: one plain request
            return self._transport.handle_request(request)
        call = _plan(self._core, request, request.read(), peek=True)
        if call.fallback is None:
            return self._send(request, call)
        return _http.send_with_fallback(call, lambda: self._send(request, call),
                                        _Fallback(self, request))

    def _send(self, request: httpx.Request, call: _http.HttpCall) -> httpx.Response:
        if call.idempotency_key is not None:
            request.headers[call.header_name] = call.idempotency_key
        if call.attempt_timeout is not None:
            _bound_timeouts(request, call)
        # The last attempt's response: handed over unread (`streamed`), or read in full.
        last: Optional[httpx.Response] = None
        streamed = False

        def attempt() -> AttemptResult:
            nonlocal last, streamed
            response = self._transport.handle_request(request)
            headers = response.headers.multi_items()
            if call.streams(response.status_code, headers):
                last, streamed = response, True
                return call.streaming(response.status_code, headers)
            try:
                response.read()
            finally:
                response.close()
            last = response
            return call.responded(response.status_code, headers, response.content)

        outcome = _http.execute(call, attempt)
        try:
            envelope = call.settle(outcome)
        except BaseException:
            if streamed and last is not None:
                last.close()
            raise
        if envelope is None and streamed and last is not None:
            return last
        if envelope is None:
            return _answer(request, call, last)
        return _response(envelope, request, call.trace)

    def close(self) -> None:
        self._transport.close()


class AsyncTransport(httpx.AsyncBaseTransport):
    """An httpx transport for `httpx.AsyncClient`: every request through the core."""

    def __init__(self, core: Optional[VornCore] = None, *,
                 transport: Optional[httpx.AsyncBaseTransport] = None) -> None:
        self._core = core
        self._transport = transport if transport is not None else httpx.AsyncHTTPTransport()

    async def handle_async_request(self, request: httpx.Request) -> httpx.Response:
        if in_effect.get():
            return await self._transport.handle_async_request(request)
        call = _plan(self._core, request, await request.aread(), peek=False)
        if call.fallback is None:
            return await self._send(request, call)
        return await _http.send_with_fallback_async(call, lambda: self._send(request, call),
                                                    _AsyncFallback(self, request))

    async def _send(self, request: httpx.Request, call: _http.HttpCall) -> httpx.Response:
        if call.idempotency_key is not None:
            request.headers[call.header_name] = call.idempotency_key
        if call.attempt_timeout is not None:
            _bound_timeouts(request, call)
        # The last attempt's response: handed over unread (`streamed`), or read in full.
        last: Optional[httpx.Response] = None
        streamed = False

        async def attempt() -> AttemptResult:
            nonlocal last, streamed
            response = await self._transport.handle_async_request(request)
            headers = response.headers.multi_items()
            if call.streams(response.status_code, headers):
                last, streamed = response, True
                return call.streaming(response.status_code, headers)
            try:
                await response.aread()
            finally:
                await response.aclose()
            last = response
            return call.responded(response.status_code, headers, response.content)

        outcome = await _http.execute_async(call, attempt)
        try:
            envelope = call.settle(outcome)
        except BaseException:
            if streamed and last is not None:
                await last.aclose()
            raise
        if envelope is None and streamed and last is not None:
            return last
        if envelope is None:
            return _answer(request, call, last)
        return _response(envelope, request, call.trace)

    async def aclose(self) -> None:
        await self._transport.aclose()
