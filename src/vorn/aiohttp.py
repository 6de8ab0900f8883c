"""An aiohttp client middleware that sends every request through the core.

    session = aiohttp.ClientSession(middlewares=[vorn.aiohttp.middleware()])

Targets, op, idempotency, statuses and errors as in `vorn.httpx`. Per request, pass
`middlewares=[vorn.aiohttp.middleware(idempotent=True)]` to the request (aiohttp's
per-request middlewares replace the session's), or the header "Vorn-Idempotent: true"
(removed before sending). Streaming request bodies are read into memory first, so a
retry can send them again. aiohttp's `ClientTimeout.total` bounds the whole call, its
retries and waits included (it cancels the call when it runs out); `sock_connect` and
`sock_read` bound each attempt, which then fails as a "timeout"; a Retry-After that asks
for more than the session's `total` has left gives the call up at once, with that
response (see `vorn._errors`). The live response is the one aiohttp made, already read; a
cached or replayed response is rebuilt from its envelope as a `ClientResponse` (decoded
body, no Content-Encoding) whose `read()`, `text()`, `json()`, `content` and
`raise_for_status()` work as usual. Inside a durable function the idempotency key of a
non-idempotent request is the derived one (see `vorn._http.plan`). Needs aiohttp 3.12 or
later (client middlewares).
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
from ._calls import run_async
from ._context import in_effect

if TYPE_CHECKING:
    from vorn_core import AttemptResult, VornCore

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
    stream = aiohttp.StreamReader(BaseProtocol(loop), 2**16, loop=loop)
    stream.feed_data(body)
    stream.feed_eof()
    response.content = stream
    response._body = body
    return response


def middleware(core: Optional[VornCore] = None, *,
               idempotent: Optional[bool] = None) -> ClientMiddlewareType:
    """A client middleware for `aiohttp.ClientSession(middlewares=[...])` (or one request's
    `middlewares=`): every request through the core. `idempotent` overrides, for every
    request it handles, whether the request counts as idempotent."""

    async def vorn_middleware(request: aiohttp.ClientRequest,
                              handler: ClientHandlerType) -> aiohttp.ClientResponse:
        if in_effect.get():  # inside another call's attempt: one plain request
            return await handler(request)
        header_value = request.headers.popone(_http.OVERRIDE_HEADER, None)
        override = idempotent if idempotent is not None else _http.parse_override(
            header_value, f"the {_http.OVERRIDE_HEADER} header")
        body = await _body_bytes(request)
        call = _http.plan(core, request.method, str(request.url), body, override,
                          request.headers.get, peek=False, deadline=_deadline(request))
        if call.idempotency_key is not None:
            request.headers[call.header_name] = call.idempotency_key
        live: list[aiohttp.ClientResponse] = []

        async def effect(attempt: int) -> AttemptResult:
            if call.stop is not None:
                raise call.stop
            if call.given_up is not None:
                return call.given_up
            token = in_effect.set(True)
            try:
                response = await handler(request)
                content = await response.read()
            except Exception as exc:
                return call.failed(exc)
            except BaseException as exc:
                call.interrupted(exc)
                raise
            finally:
                in_effect.reset(token)
            live[:] = [response]
            return call.responded(response.status, response.headers.items(), content)

        outcome = await run_async(call.scope, call.core, call.request, effect,
                                  call.idempotency_key, http=call)
        envelope = call.settle(outcome)
        if envelope is None:
            return live[0]
        return _rebuilt(envelope, request)

    return vorn_middleware
