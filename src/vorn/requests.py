"""A requests transport adapter that sends every request through the core.

    session = requests.Session()
    adapter = vorn.requests.Adapter()
    session.mount("https://", adapter)
    session.mount("http://", adapter)

Targets, op, idempotency, statuses, errors and fallback hosts as in `vorn.httpx`. Each
attempt gets the target's `timeout` as its connect and read timeouts, where `timeout=`
gives none or a longer one. Per request, the header "Vorn-Idempotent: true" (or "false"),
removed before sending, overrides whether the request counts as idempotent, and
"Vorn-Cacheable: true" (or "false") whether a cache may serve and store it (GET, HEAD and
OPTIONS only, by default). Request bodies given as files or generators are read into
memory first, so a retry can send them again.

The live response is the one requests made (with `stream=True`, or for an event stream,
handed over unread as it arrives when nothing needs its body: see `vorn.httpx`); a cached
or replayed response is rebuilt from its envelope (decoded body, no Content-Encoding,
`raw` a BytesIO over the body; its cookies are not added to the session's jar). Keyword
arguments other than `core` go to `requests.adapters.HTTPAdapter`.
"""

from __future__ import annotations

import http
import io
from typing import TYPE_CHECKING, Any, Callable, Iterable, Mapping, Optional, Tuple, Union

import requests
from requests.adapters import HTTPAdapter
from requests.structures import CaseInsensitiveDict
from requests.utils import get_encoding_from_headers

from . import _http
from ._context import in_effect
from ._errors import CallError, client_error, matches_class

if TYPE_CHECKING:
    from vorn_core import AttemptResult, Outcome, VornCore

__all__ = ["Adapter"]

# The headers that mark a request, in lower case.
_MARKS = frozenset(h.lower() for h in (
    _http.OVERRIDE_HEADER, _http.CACHEABLE_HEADER, _http.STREAM_HEADER))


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


Timeout = Union[None, float, Tuple[float, float], Tuple[float, None]]


def _bounded(timeout: Timeout, limit: Optional[float]) -> Timeout:
    """requests' `timeout` (None, seconds, or connect and read seconds) with the policy's
    per-attempt timeout wherever that is shorter."""
    if limit is None:
        return timeout

    def bounded(own: Optional[float]) -> float:
        return limit if own is None else min(own, limit)

    if isinstance(timeout, tuple):
        return (bounded(timeout[0]), bounded(timeout[1]))
    return bounded(timeout)


class _Fallback:
    """Sends a request on to a fallback host through the adapter: same method, URL but
    for its host, headers and body; counted as idempotent, as the original was."""

    def __init__(self, send: Callable[[requests.PreparedRequest], requests.Response],
                 request: requests.PreparedRequest) -> None:
        self._send = send
        self._request = request

    def to_host(self, host: str) -> requests.Response:
        fallback = self._request.copy()
        fallback.url = _http.fallback_url(self._request.url or "", host)
        fallback.headers[_http.OVERRIDE_HEADER] = "true"
        return self._send(fallback)

    @staticmethod
    def status(response: requests.Response) -> int:
        return response.status_code

    @staticmethod
    def release(response: requests.Response) -> None:
        response.close()

    @staticmethod
    def mark(response: requests.Response, host: str) -> None:
        response.headers[_http.FALLBACK_HEADER] = host


class Adapter(HTTPAdapter):
    """A `requests` adapter for `Session.mount`: every request through the core."""

    def __init__(self, core: Optional[VornCore] = None, **kwargs: Any) -> None:
        super().__init__(**kwargs)
        self._vorn_core = core

    def send(
        self,
        request: requests.PreparedRequest,
        stream: bool = False,
        timeout: Timeout = None,
        verify: Union[bool, str] = True,
        cert: Union[None, bytes, str, Tuple[Union[bytes, str], Union[bytes, str]]] = None,
        proxies: Optional[Mapping[str, str]] = None,
    ) -> requests.Response:
        if in_effect.get():  # inside another call's attempt: one plain request
            return super().send(request, stream, timeout, verify, cert, proxies)
        headers = request.headers
        # A header is looked up by name in lower case: the names are lowered once here,
        # and the marking headers popped only from a request that has one.
        lowered = dict(headers.lower_items())
        override = cacheable = streamed = None
        if not _MARKS.isdisjoint(lowered):
            override = _http.parse_override(headers.pop(_http.OVERRIDE_HEADER, None),
                                            f"the {_http.OVERRIDE_HEADER} header")
            cacheable = _http.parse_override(headers.pop(_http.CACHEABLE_HEADER, None),
                                             f"the {_http.CACHEABLE_HEADER} header")
            streamed = _http.parse_override(headers.pop(_http.STREAM_HEADER, None),
                                            f"the {_http.STREAM_HEADER} header")
            lowered = dict(headers.lower_items())
        body = _body_bytes(request)
        call = _http.plan(self._vorn_core, request.method or "GET", request.url or "", body,
                          override, lambda name: lowered.get(name.lower()), peek=True,
                          cacheable=cacheable)
        if call.idempotency_key is not None:
            headers[call.header_name] = call.idempotency_key
        attempt_timeout = _bounded(timeout, call.attempt_timeout)
        call.origin = request
        call.error_of = self._error
        call.wants_stream = stream or bool(streamed)
        if call.fallback is None:
            return self._send(request, call, stream, attempt_timeout, verify, cert, proxies)
        return _http.send_with_fallback(
            call, lambda: self._send(request, call, stream, attempt_timeout, verify, cert, proxies),
            _Fallback(lambda fallback: self.send(fallback, stream, timeout, verify, cert, proxies),
                      request))

    def _send(
        self,
        request: requests.PreparedRequest,
        call: _http.HttpCall,
        stream: bool,
        attempt_timeout: Timeout,
        verify: Union[bool, str],
        cert: Union[None, bytes, str, Tuple[Union[bytes, str], Union[bytes, str]]],
        proxies: Optional[Mapping[str, str]],
    ) -> requests.Response:
        live: Optional[requests.Response] = None

        def attempt() -> AttemptResult:
            nonlocal live
            response = HTTPAdapter.send(self, request, stream, attempt_timeout, verify, cert,
                                        proxies)
            pairs = _pairs(response)
            if call.streams(response.status_code, pairs):
                live = response
                return call.streaming(response.status_code, pairs)
            content = response.content
            live = response
            return call.responded(response.status_code, pairs, content)

        outcome = _http.execute(call, attempt)
        try:
            envelope = call.settle(outcome)
        except BaseException:
            if live is not None:
                live.close()
            raise
        if envelope is None:
            assert live is not None
            response = live
        else:
            response = self._rebuilt(envelope, request)
        if call.trace is not None:
            response.headers[_http.TRACE_HEADER] = call.trace
        return response

    def _error(self, request: requests.PreparedRequest, outcome: Outcome,
               last: Optional[BaseException]) -> CallError:
        """A failed call's error: `vorn.CallError` and the requests exception of the
        failure, the last attempt's own (requests.ConnectionError, requests.ReadTimeout,
        ...) when there was one, else requests.Timeout, requests.ConnectionError,
        requests.HTTPError or (a breaker rejection, a flow's refusal)
        requests.RequestException; `request` and `response` set as requests sets them."""
        error_class = outcome["error"]["class"] if "error" in outcome else "other"
        if isinstance(last, requests.RequestException) and matches_class(last, error_class):
            return client_error(type(last), __name__, outcome, last, request=request)
        kind: type[requests.RequestException] = requests.RequestException
        response: Optional[requests.Response] = None
        if error_class == "timeout":
            kind = requests.Timeout
        elif error_class == "conn":
            kind = requests.ConnectionError
        elif error_class == "http":
            kind = requests.HTTPError
            status = outcome["error"].get("http_status") or 0
            response = self._rebuilt(_http.make_envelope(status, [], b""), request)
        return client_error(kind, __name__, outcome, last, request=request, response=response)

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
