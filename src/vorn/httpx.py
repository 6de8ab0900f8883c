"""httpx transports that send every request through the core.

    client = httpx.Client(transport=vorn.httpx.Transport())
    async_client = httpx.AsyncClient(transport=vorn.httpx.AsyncTransport())

Each request runs under the target `resolve_target` gives for its method, host, scheme,
port and path, with op "{METHOD} {path}"; GET, HEAD, OPTIONS, PUT and DELETE count as
idempotent. Per request, `extensions={"vorn_idempotent": True}` (or False), or the header
"Vorn-Idempotent: true" (removed before sending), overrides that. Statuses 408, 429 and
5xx are failed attempts the policy may retry (honouring Retry-After up to
`max_retry_after`, see `vorn.configure`: a longer one gives the call up at once); when it
gives up, that response is returned, so `raise_for_status()` works as usual. A breaker rejection or
exhausted connection failures and timeouts raise `vorn.CallError`.

Responses are read in full, and every response (live, cached or replayed) is built from
its envelope: the decoded body, without Content-Encoding, with a matching Content-Length.
Inside a durable function each request is a journaled step; `Transport` peeks at the
journal for the idempotency key of a crashed step, `AsyncTransport` relies on the derived
key (see `vorn._http.plan`). `transport=` wraps another transport (default
`httpx.HTTPTransport()` / `httpx.AsyncHTTPTransport()`).
"""

from __future__ import annotations

import http
from typing import TYPE_CHECKING, Optional

import httpx

from . import _http
from ._calls import run_async, run_sync
from ._context import in_effect

if TYPE_CHECKING:
    from vorn_core import AttemptResult, VornCore

EXTENSION = "vorn_idempotent"

__all__ = ["AsyncTransport", "Transport", "EXTENSION"]


def _override(request: httpx.Request) -> Optional[bool]:
    from_header = request.headers.get(_http.OVERRIDE_HEADER)
    if from_header is not None:
        del request.headers[_http.OVERRIDE_HEADER]
    value = request.extensions.get(EXTENSION)
    if value is not None:
        return _http.parse_override(value, f"the {EXTENSION!r} extension")
    return _http.parse_override(from_header, f"the {_http.OVERRIDE_HEADER} header")


def _response(envelope: Optional[dict[str, object]], request: httpx.Request) -> httpx.Response:
    parts = _http.read_envelope(envelope)
    assert parts is not None
    status, headers, body = parts
    try:
        reason = http.HTTPStatus(status).phrase
    except ValueError:
        reason = ""
    return httpx.Response(status, headers=_http.rebuilt_headers(headers, body), content=body,
                          request=request,
                          extensions={"reason_phrase": reason.encode("ascii", "replace")})


class Transport(httpx.BaseTransport):
    """An httpx transport for `httpx.Client`: every request through the core."""

    def __init__(self, core: Optional[VornCore] = None, *,
                 transport: Optional[httpx.BaseTransport] = None) -> None:
        self._core = core
        self._transport = transport if transport is not None else httpx.HTTPTransport()

    def handle_request(self, request: httpx.Request) -> httpx.Response:
        if in_effect.get():  # inside another call's attempt: one plain request
            return self._transport.handle_request(request)
        override = _override(request)
        body = request.read()
        call = _http.plan(self._core, request.method, str(request.url), body, override,
                          request.headers.get, peek=True)
        if call.idempotency_key is not None:
            request.headers[call.header_name] = call.idempotency_key

        def effect(attempt: int) -> AttemptResult:
            if call.stop is not None:
                raise call.stop
            if call.given_up is not None:
                return call.given_up
            token = in_effect.set(True)
            try:
                response = self._transport.handle_request(request)
                try:
                    response.read()
                finally:
                    response.close()
            except Exception as exc:
                return call.failed(exc)
            except BaseException as exc:
                call.interrupted(exc)
                raise
            finally:
                in_effect.reset(token)
            return call.responded(response.status_code, response.headers.multi_items(),
                                  response.content)

        outcome = run_sync(call.scope, call.core, call.request, effect, call.idempotency_key,
                           http=call)
        envelope = call.settle(outcome)
        return _response(call.live_envelope if envelope is None else envelope, request)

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
        override = _override(request)
        body = await request.aread()
        call = _http.plan(self._core, request.method, str(request.url), body, override,
                          request.headers.get, peek=False)
        if call.idempotency_key is not None:
            request.headers[call.header_name] = call.idempotency_key

        async def effect(attempt: int) -> AttemptResult:
            if call.stop is not None:
                raise call.stop
            if call.given_up is not None:
                return call.given_up
            token = in_effect.set(True)
            try:
                response = await self._transport.handle_async_request(request)
                try:
                    await response.aread()
                finally:
                    await response.aclose()
            except Exception as exc:
                return call.failed(exc)
            except BaseException as exc:
                call.interrupted(exc)
                raise
            finally:
                in_effect.reset(token)
            return call.responded(response.status_code, response.headers.multi_items(),
                                  response.content)

        outcome = await run_async(call.scope, call.core, call.request, effect,
                                  call.idempotency_key, http=call)
        envelope = call.settle(outcome)
        return _response(call.live_envelope if envelope is None else envelope, request)

    async def aclose(self) -> None:
        await self._transport.aclose()
