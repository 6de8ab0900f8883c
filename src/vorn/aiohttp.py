"""An aiohttp client middleware that sends every request through the core.

    session = aiohttp.ClientSession(middlewares=[vorn.aiohttp.middleware()])

Targets, op, idempotency, statuses, errors and fallback hosts as in `vorn.httpx`. Per
request, pass `middlewares=[vorn.aiohttp.middleware(idempotent=True)]` to the request
(aiohttp's per-request middlewares replace the session's), or the header
"Vorn-Idempotent: true" (removed before sending); likewise `cacheable=True` or
"Vorn-Cacheable: true" for a request a cache may serve and store although its method is
not GET, HEAD or OPTIONS. Streaming request bodies are read into memory first, so a retry
can send them again.

aiohttp's `ClientTimeout.total` bounds the whole call, its retries and waits included (it
cancels the call when it runs out); `sock_connect` and `sock_read` bound each attempt, and
so does the target's `timeout` (each attempt is awaited at most that long), which then
fails as a "timeout"; a Retry-After that asks for more than the session's `total` has left
gives the call up at once, with that response (see `vorn._errors`).

The live response is the one aiohttp made, already read (its `content` gives the body
again), unless it is an event stream or the request asked for a stream
(`middleware(stream=True)`, the header "Vorn-Stream: true"): that is handed over unread,
as it arrives, when nothing needs its body (see `vorn.httpx`). A cached or replayed
response is rebuilt from its envelope as a `ClientResponse` (decoded body, no
Content-Encoding) whose `read()`, `text()`, `json()`, `content` and `raise_for_status()`
work as usual. Inside a durable function the idempotency key of a non-idempotent request
is the derived one (see `vorn._http.plan`). Needs aiohttp 3.12 or later (client
middlewares).
"""

from __future__ import annotations

import asyncio
import http
import time
from typing import TYPE_CHECKING, Optional

import aiohttp
from aiohttp.base_protocol import BaseProtocol
from aiohttp.client_middlewares import ClientHandlerType, ClientMiddlewareType
from aiohttp.helpers import TimerNoop
from multidict import CIMultiDict, CIMultiDictProxy

from . import _http
from ._context import in_effect
from ._errors import CallError, client_error, matches_class

if TYPE_CHECKING:
    from vorn_core import AttemptResult, Outcome, VornCore

__all__ = ["middleware"]


async def _body_bytes(request: aiohttp.ClientRequest) -> bytes:
    body = request.body
    if not body:
        return b""
    data = await body.as_bytes()
    if not isinstance(body, aiohttp.payload.BytesPayload):
        await request.update_body(data)  # a stream can be sent only once
    return data


def _deadline(request: aiohttp.ClientRequest) -> Optional[float]:
    """When the session's total timeout ends the call (a `time.monotonic()` instant), or
    None. A request's own `timeout=` is not visible to a middleware."""
    timeout = getattr(getattr(request, "session", None), "timeout", None)
    total = getattr(timeout, "total", None)
    if isinstance(total, (int, float)) and total > 0:
        return time.monotonic() + total
    return None


def _body_stream(body: bytes) -> aiohttp.StreamReader:
    """A content stream that gives `body` again, for a response whose body was read."""
    stream = aiohttp.StreamReader(BaseProtocol(asyncio.get_running_loop()), 2**16,
                                  loop=asyncio.get_running_loop())
    stream.feed_data(body)
    stream.feed_eof()
    return stream


def _add_header(response: aiohttp.ClientResponse, name: str, value: str) -> None:
    headers = CIMultiDict(response.headers)
    headers[name] = value
    response._headers = CIMultiDictProxy(headers)
    response._raw_headers = (*response.raw_headers, (name.encode(), value.encode()))
    # `headers` and `raw_headers` keep what they first gave (aiohttp's reify).
    cache = getattr(response, "_cache", None)
    if isinstance(cache, dict):
        cache.pop("headers", None)
        cache.pop("raw_headers", None)


class _SentWriter:
    output_size = 0


def _rebuilt(envelope: dict[str, object], request: aiohttp.ClientRequest) -> aiohttp.ClientResponse:
    parts = _http.read_envelope(envelope)
    assert parts is not None
    status, headers, body = parts
    loop = asyncio.get_running_loop()
    response = request.response_class(
        request.method, request.original_url, writer=None, continue100=None,
        timer=TimerNoop(), request_info=request.request_info, traces=[], loop=loop,
        session=request.session, stream_writer=_SentWriter())  # type: ignore[arg-type]
    kept = _http.rebuilt_headers(headers, body)
    response.version = aiohttp.HttpVersion11
    response.status = status
    try:
        response.reason = http.HTTPStatus(status).phrase
    except ValueError:
        response.reason = ""
    response._headers = CIMultiDictProxy(CIMultiDict(kept))
    response._raw_headers = tuple(
        (k.encode("utf-8", "surrogateescape"), v.encode("utf-8", "surrogateescape"))
        for k, v in kept)
    cookies = tuple(v for k, v in kept if k.lower() == "set-cookie")
    response._raw_cookie_headers = cookies or None
    response.content = _body_stream(body)
    response._body = body
    return response


def _error(request: aiohttp.ClientRequest, outcome: Outcome,
           last: Optional[BaseException]) -> CallError:
    """A failed call's error: `vorn.CallError` and the aiohttp exception of the failure,
    the last attempt's own (aiohttp.ClientConnectorError, aiohttp.ServerDisconnectedError,
    ...) when there was one, else aiohttp.ServerTimeoutError (an asyncio.TimeoutError
    too), aiohttp.ClientConnectionError, aiohttp.ClientResponseError (with `status`,
    `request_info` and `headers`) or (a breaker rejection, a flow's refusal)
    aiohttp.ClientError."""
    error_class = outcome["error"]["class"] if "error" in outcome else "other"
    if isinstance(last, aiohttp.ClientError) and matches_class(last, error_class):
        return client_error(type(last), __name__, outcome, last)
    if error_class == "timeout":
        return client_error(aiohttp.ServerTimeoutError, __name__, outcome, last)
    if error_class == "conn":
        return client_error(aiohttp.ClientConnectionError, __name__, outcome, last)
    if error_class == "http":
        return client_error(aiohttp.ClientResponseError, __name__, outcome, last,
                            request_info=request.request_info, history=(),
                            status=outcome["error"].get("http_status") or 0, headers=None)
    return client_error(aiohttp.ClientError, __name__, outcome, last)


class _Fallback:
    """Sends a request on to a fallback host through its session, so through the
    middleware again, under that host's own target: same method, URL but for its host,
    headers and body; counted as idempotent, as the original was."""

    def __init__(self, request: aiohttp.ClientRequest, body: bytes) -> None:
        self._request = request
        self._body = body
        self._headers: CIMultiDict[str] = CIMultiDict(
            (k, v) for k, v in request.headers.items()
            if k.lower() not in ("host", "content-length", "transfer-encoding"))
        self._headers[_http.OVERRIDE_HEADER] = "true"

    async def to_host(self, host: str) -> aiohttp.ClientResponse:
        url = _http.fallback_url(str(self._request.url), host)
        return await self._request.session.request(
            self._request.method, url, headers=self._headers, data=self._body or None)

    @staticmethod
    def status(response: aiohttp.ClientResponse) -> int:
        return response.status

    @staticmethod
    async def release(response: aiohttp.ClientResponse) -> None:
        response.release()

    @staticmethod
    def mark(response: aiohttp.ClientResponse, host: str) -> None:
        _add_header(response, _http.FALLBACK_HEADER, host)


async def _send(request: aiohttp.ClientRequest, handler: ClientHandlerType,
                call: _http.HttpCall) -> aiohttp.ClientResponse:
    """The request through the core, each attempt `handler(request)`."""
    # The last attempt's response, read in full unless the caller reads it as it arrives.
    live: Optional[aiohttp.ClientResponse] = None

    async def send_and_read() -> AttemptResult:
        nonlocal live
        response = await handler(request)
        headers = response.headers.items()
        if call.streams(response.status, headers):
            live = response
            return call.streaming(response.status, headers)
        body = await response.read()
        response.content = _body_stream(body)  # `content` reads it too
        live = response
        return call.responded(response.status, headers, body)

    async def attempt() -> AttemptResult:
        # The policy's timeout bounds the whole attempt, reading the body included.
        return await asyncio.wait_for(send_and_read(), call.attempt_timeout)

    outcome = await _http.execute_async(
        call, send_and_read if call.attempt_timeout is None else attempt)
    try:
        envelope = call.settle(outcome)
    except BaseException:
        if live is not None:
            live.release()
        raise
    if envelope is None:
        assert live is not None
        response = live
    else:
        response = _rebuilt(envelope, request)
    if call.trace is not None:
        _add_header(response, _http.TRACE_HEADER, call.trace)
    return response


def middleware(core: Optional[VornCore] = None, *, idempotent: Optional[bool] = None,
               cacheable: Optional[bool] = None, stream: bool = False) -> ClientMiddlewareType:
    """A client middleware for `aiohttp.ClientSession(middlewares=[...])` (or one request's
    `middlewares=`): every request through the core. `idempotent` overrides, for every
    request it handles, whether the request counts as idempotent; `cacheable` whether a
    cache may serve and store it (GET, HEAD and OPTIONS only, by default); `stream=True`
    hands responses over unread, as they arrive (event streams always are, when nothing
    needs their body: see the module's docstring)."""

    async def vorn_middleware(request: aiohttp.ClientRequest,
                              handler: ClientHandlerType) -> aiohttp.ClientResponse:
        if in_effect.get():  # inside another call's attempt: one plain request
            return await handler(request)
        headers = request.headers
        header_value = headers.popone(_http.OVERRIDE_HEADER, None)
        override = idempotent
        if override is None and header_value is not None:
            override = _http.parse_override(header_value, f"the {_http.OVERRIDE_HEADER} header")
        cache_header = headers.popone(_http.CACHEABLE_HEADER, None)
        cache_override = cacheable
        if cache_override is None and cache_header is not None:
            cache_override = _http.parse_override(cache_header,
                                                  f"the {_http.CACHEABLE_HEADER} header")
        body = await _body_bytes(request) if request.body else b""
        call = _http.plan(core, request.method, str(request.url), body, override,
                          headers.get, peek=False, deadline=_deadline(request),
                          cacheable=cache_override)
        if call.idempotency_key is not None:
            headers[call.header_name] = call.idempotency_key
        call.origin = request
        call.error_of = _error
        stream_header = headers.popone(_http.STREAM_HEADER, None)
        call.wants_stream = stream or (stream_header is not None and bool(_http.parse_override(
            stream_header, f"the {_http.STREAM_HEADER} header")))
        if call.fallback is None:
            return await _send(request, handler, call)
        return await _http.send_with_fallback_async(
            call, lambda: _send(request, handler, call), _Fallback(request, body))

    return vorn_middleware
