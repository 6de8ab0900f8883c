"""A requests transport adapter that sends every request through the core.

    session = requests.Session()
    adapter = vorn.requests.Adapter()
    session.mount("https://", adapter)
    session.mount("http://", adapter)

Targets, op, idempotency, statuses and errors as in `vorn.httpx`. Per request, the header
"Vorn-Idempotent: true" (or "false"), removed before sending, overrides whether the
request counts as idempotent. Request bodies given as files or generators are read into
memory first, so a retry can send them again. The live response is the one requests
made; a cached or replayed response is rebuilt from its envelope (decoded body, no
Content-Encoding, `raw` a BytesIO over the body; its cookies are not added to the
session's jar). Keyword arguments other than `core` go to `requests.adapters.HTTPAdapter`.
"""

from __future__ import annotations

import http
import io
from typing import TYPE_CHECKING, Any, Iterable, Mapping, Optional, Tuple, Union

import requests
from requests.adapters import HTTPAdapter
from requests.structures import CaseInsensitiveDict
from requests.utils import get_encoding_from_headers

from . import _http
from ._calls import run_sync
from ._context import in_effect

if TYPE_CHECKING:
    from vorn_core import AttemptResult, VornCore

__all__ = ["Adapter"]


def _body_bytes(request: requests.PreparedRequest) -> bytes:
    body: Any = request.body
    if body is None:
        return b""
    if isinstance(body, bytes):
        return body
    if isinstance(body, str):
        return body.encode("utf-8")
    if hasattr(body, "read"):
        data = body.read()
    else:
        data = b"".join(c.encode("utf-8") if isinstance(c, str) else bytes(c) for c in body)
    if isinstance(data, str):
        data = data.encode("utf-8")
    request.body = data
    request.headers.pop("Transfer-Encoding", None)
    request.headers["Content-Length"] = str(len(data))
    return bytes(data)


def _pairs(response: requests.Response) -> Iterable[Tuple[str, str]]:
    raw_headers = getattr(response.raw, "headers", None)
    iteritems = getattr(raw_headers, "iteritems", None)
    if iteritems is not None:  # urllib3 keeps every value of a repeated header
        return list(iteritems())
    return list(response.headers.items())


class Adapter(HTTPAdapter):
    """A `requests` adapter for `Session.mount`: every request through the core."""

    def __init__(self, core: Optional[VornCore] = None, **kwargs: Any) -> None:
        super().__init__(**kwargs)
        self._vorn_core = core

    def send(
        self,
        request: requests.PreparedRequest,
        stream: bool = False,
        timeout: Union[None, float, Tuple[float, float], Tuple[float, None]] = None,
        verify: Union[bool, str] = True,
        cert: Union[None, bytes, str, Tuple[Union[bytes, str], Union[bytes, str]]] = None,
        proxies: Optional[Mapping[str, str]] = None,
    ) -> requests.Response:
        if in_effect.get():  # inside another call's attempt: one plain request
            return super().send(request, stream, timeout, verify, cert, proxies)
        override = _http.parse_override(request.headers.pop(_http.OVERRIDE_HEADER, None),
                                        f"the {_http.OVERRIDE_HEADER} header")
        body = _body_bytes(request)
        call = _http.plan(self._vorn_core, request.method or "GET", request.url or "", body,
                          override, request.headers.get, peek=True)
        if call.idempotency_key is not None:
            request.headers[call.header_name] = call.idempotency_key
        live: list[requests.Response] = []

        def effect(attempt: int) -> AttemptResult:
            if call.stop is not None:
                raise call.stop
            if call.given_up is not None:
                return call.given_up
            token = in_effect.set(True)
            try:
                response = HTTPAdapter.send(self, request, False, timeout, verify, cert, proxies)
                content = response.content
            except Exception as exc:
                return call.failed(exc)
            except BaseException as exc:
                call.interrupted(exc)
                raise
            finally:
                in_effect.reset(token)
            live[:] = [response]
            return call.responded(response.status_code, _pairs(response), content)

        outcome = run_sync(call.scope, call.core, call.request, effect, call.idempotency_key,
                           http=call)
        envelope = call.settle(outcome)
        if envelope is None:
            return live[0]
        return self._rebuilt(envelope, request)

    def _rebuilt(self, envelope: dict[str, object], request: requests.PreparedRequest) -> requests.Response:
        parts = _http.read_envelope(envelope)
        assert parts is not None
        status, headers, body = parts
        response = requests.Response()
        response.status_code = status
        merged: CaseInsensitiveDict[str] = CaseInsensitiveDict()
        for name, value in _http.rebuilt_headers(headers, body):
            merged[name] = f"{merged[name]}, {value}" if name in merged else value
        response.headers = merged
        response._content = body
        response._content_consumed = True  # type: ignore[attr-defined]
        response.raw = io.BytesIO(body)
        response.url = request.url or ""
        response.request = request
        response.connection = self
        response.encoding = get_encoding_from_headers(merged)
        try:
            response.reason = http.HTTPStatus(status).phrase
        except ValueError:
            response.reason = ""
        return response
