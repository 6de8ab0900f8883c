"""`CallError`, and how exceptions and HTTP statuses become attempt results.

Exceptions raised by a function under `@vorn.call` (or by an HTTP client inside an
adapter) map to attempt results by the first matching row:

| exception                                                        | class     |
|------------------------------------------------------------------|-----------|
| `TimeoutError` (also `socket.timeout`, `asyncio.TimeoutError`),   | "timeout" |
| `httpx.TimeoutException`, `requests.Timeout`,                      |           |
| `aiohttp.ServerTimeoutError`, `urllib3` timeouts                   |           |
| `ConnectionError` (refused, reset, aborted, broken pipe),          | "conn"    |
| `socket.gaierror`, `httpx.NetworkError`, `httpx.RemoteProtocolError`, |        |
| `httpx.ProxyError`, `requests.ConnectionError`,                    |           |
| `aiohttp.ClientConnectionError`, `urllib3` connection errors        |           |
| `httpx.HTTPStatusError`, `requests.HTTPError` (with a response),   | "http" with its status and |
| `aiohttp.ClientResponseError`, `urllib.error.HTTPError`, and any   | `retry_after_ms` from its |
| exception with an int `status_code` (or `response.status_code`)    | Retry-After header |
| between 100 and 599 (the SDKs of OpenAI, Anthropic and others)     |           |
| anything else                                                     | "other"   |

The attempt's message is "{type name}: {text}". An exception that is not an `Exception`
(`KeyboardInterrupt`, `SystemExit`) is not a failed attempt: it goes on through the core
(which then leaves a flow's step running, for recovery) and the call raises it, without
another attempt.

HTTP responses: statuses a policy may retry (408, 429 and 500-599) are attempt errors of
class "http" with `http_status` and `retry_after_ms`; every other status is a successful
attempt whose payload is the response envelope.

A server's Retry-After is honoured even above the policy's schedule, within a bound: when
the wait it asks of an idempotent call is longer than `max_retry_after` (see
`vorn.configure`, 120 s by default) or than the call's remaining deadline, waiting is
pointless, and `give_up_on_long_wait` makes the attempt end the call at once: class
"other" (so that the usual retry conditions do not match it), its status kept in
`http_status`, no `retry_after_ms`, and a message saying so. The HTTP integrations then
return that response; `@vorn.call` raises `CallError`.
"""

from __future__ import annotations

import email.utils
import math
import socket
import sys
import time
from typing import TYPE_CHECKING, Any, Mapping, Optional, cast

import vorn_core

if TYPE_CHECKING:
    from vorn_core import AttemptError, ErrorClass, Outcome
    from vorn_core import VornError as VornError
else:
    # The root of everything the toolkit raises: the base of the core's VornCoreError.
    VornError = vorn_core.VornCoreError.__base__

RETRYABLE_STATUSES = frozenset([408, 429, *range(500, 600)])
_MAX_RETRY_AFTER_MS = 2**63 - 1


class CallError(VornError):
    """A call that failed: retries used up, a breaker open, a status or an exception the
    policy does not retry, a flow that refused the step. Raised from the last exception
    the call's function (or HTTP client) raised, when there was one. A `vorn.VornError`,
    as the core's `vorn_core.VornCoreError` is: `except vorn.VornError` catches both.

    Attributes: `code` ("VORN-E010", "VORN-E012", ...), `error_class` ("conn", "timeout",
    "http", "cancelled" or "other"), `http_status` (or None), `attempts` (how many times
    the function ran), `trace` (the "RUN#SEQ" reference `vorn trace` takes, when the
    event feed is on, else None), `outcome` (the core's whole outcome dict) and
    `message`."""

    def __init__(self, outcome: Outcome) -> None:
        error: Mapping[str, Any] = outcome.get("error") or {}
        self.outcome = outcome
        self.code: str = str(error.get("code", ""))
        self.error_class: str = str(error.get("class", "other"))
        status = error.get("http_status")
        self.http_status: Optional[int] = status if isinstance(status, int) else None
        self.attempts: int = int(outcome.get("attempts", 0))
        self.message: str = str(error.get("message", ""))
        self.trace: Optional[str] = _trace_reference(self.message)
        # Not super(): in the HTTP adapters' errors the next class is the client's own
        # exception, whose constructor takes other arguments (see `client_error`).
        Exception.__init__(self, f"{self.code}: {self.message}" if self.code else self.message)


CANCELLED_CODE = "VORN-E033"


class FlowCancelled(VornError):
    """The flow was cancelled (`vorn.cancel`, `vorn flows cancel`) while this process ran
    it. Raised inside the durable function by its next step (a call, an HTTP request, a
    `vorn.time()` or `vorn.random_bytes()` read), which does not run: a step already in
    flight finished and was recorded. Also raised by a durable function that returned after
    its flow was cancelled (its result is not recorded) and by calling one whose flow is
    cancelled, until `vorn.revive(flow_id)`. A `vorn.VornError`, not a `CallError`: code
    that handles failed calls does not swallow it.

    Attributes: `code` ("VORN-E033"), `flow_id` (None when unknown) and `message`."""

    def __init__(self, message: str, flow_id: Optional[str] = None) -> None:
        self.code = CANCELLED_CODE
        self.flow_id = flow_id
        self.message = message
        super().__init__(f"{CANCELLED_CODE}: {message}")


def raise_if_cancelled(outcome: Outcome) -> None:
    """Raises `FlowCancelled` for the outcome of a step that a cancelled flow refused."""
    error = outcome.get("error")
    if error is not None and error.get("code") == CANCELLED_CODE:
        from ._context import current_flow

        scope = current_flow.get()
        raise FlowCancelled(str(error.get("message", "")),
                            None if scope is None else scope.flow_id)


def cancelled_instead(error: BaseException, flow_id: Optional[str] = None) -> None:
    """Raises `FlowCancelled` from None for an error of the core that says the flow was
    cancelled; returns otherwise."""
    if getattr(error, "code", None) == CANCELLED_CODE and not isinstance(error, FlowCancelled):
        raise FlowCancelled(str(getattr(error, "message", error)), flow_id) from None


_client_error_types: dict[tuple[type[BaseException], str], type[CallError]] = {}


def client_error_type(kind: type[BaseException], module: str) -> type[CallError]:
    """A class that is both `CallError` and the HTTP client's exception `kind`, named as
    `kind` in `module` (an adapter), so that both `except vorn.CallError` and the client's
    own `except` clauses catch what the adapter raises."""
    key = (kind, module)
    made = _client_error_types.get(key)
    if made is None:
        made = cast("type[CallError]", type(kind.__name__, (CallError, kind), {
            "__module__": module, "__qualname__": kind.__qualname__,
            # The text is CallError's: the client's own __str__ reads fields it may lack.
            "__str__": BaseException.__str__, "__repr__": BaseException.__repr__}))
        _client_error_types[key] = made
    return made


def client_error(kind: type[BaseException], module: str, outcome: Outcome,
                 last: Optional[BaseException], **fields: Any) -> CallError:
    """The `CallError` of `outcome` as an instance of `kind` too (`client_error_type`).
    It carries the fields of `last` (the client's exception of the last attempt) when that
    is a `kind`, then `fields` (the client's own attributes, request and response), then
    CallError's."""
    error = client_error_type(kind, module).__new__(client_error_type(kind, module))
    if isinstance(last, kind):
        error.__dict__.update(vars(last))
        if isinstance(last, OSError) and isinstance(error, OSError):
            error.errno, error.strerror = last.errno, last.strerror
    for name, value in fields.items():
        setattr(error, name, value)
    CallError.__init__(error, outcome)
    return error


def matches_class(exc: Optional[BaseException], error_class: str) -> bool:
    """Whether the attempt error of `exc` has the class `error_class`: the exception of the
    attempt that decided a call, not one of an earlier attempt."""
    return exc is not None and attempt_error(exc)["class"] == error_class


def unreadable_step(outcome: Outcome, what: str) -> CallError:
    """The error of a replayed step whose recorded result does not decode: the core hands
    such a step back as a success without a payload, which must not pass for a result of
    None. Code "VORN-E040" (the journal cannot be read), class "other"."""
    failed: dict[str, Any] = dict(outcome)
    failed.pop("payload", None)
    failed["result"] = "error"
    failed["error"] = {
        "code": "VORN-E040", "class": "other",
        "message": (f"{what}: the recorded result of step {outcome.get('trace_id', '?')} "
                    "does not decode, so the step cannot be replayed")}
    return CallError(cast("Outcome", failed))


def _trace_reference(message: str) -> Optional[str]:
    marker = " trace: vorn trace "
    at = message.rfind(marker)
    if at < 0:
        return None
    return message[at + len(marker):].split()[0] or None


def retry_after_ms(value: Optional[str], now: Optional[float] = None) -> Optional[int]:
    """Milliseconds a Retry-After header value asks for: delay seconds ("120", also with a
    fraction) or an HTTP date (the time left until then, 0 when it has passed). None for
    a missing or unreadable value."""
    if value is None:
        return None
    text = value.strip()
    if not text:
        return None
    try:
        seconds = float(text)
    except ValueError:
        pass
    else:
        if not math.isfinite(seconds) or seconds < 0:
            return None
        return min(_MAX_RETRY_AFTER_MS, round(seconds * 1000))
    try:
        when = email.utils.parsedate_to_datetime(text)
    except (TypeError, ValueError, IndexError):
        return None
    if when is None:
        return None
    if when.tzinfo is None:  # "-0000" dates: UTC by the RFC
        import datetime

        when = when.replace(tzinfo=datetime.timezone.utc)
    left = when.timestamp() - (time.time() if now is None else now)
    return max(0, min(_MAX_RETRY_AFTER_MS, round(left * 1000)))


def give_up_on_long_wait(result: AttemptError, limit_ms: Optional[int], limit: str) -> bool:
    """Turns a failed attempt whose `retry_after_ms` exceeds `limit_ms` (None: no limit;
    `limit` names what sets it) into one that ends the call at once (module docstring).
    True when it did."""
    wait = result.get("retry_after_ms")
    if wait is None or limit_ms is None or wait <= limit_ms:
        return False
    del result["retry_after_ms"]
    result["class"] = "other"
    result["message"] = (f"{result.get('message', '')}; the server asks to wait "
                         f"{wait / 1000:g} s, more than {limit} allows ({limit_ms / 1000:g} "
                         "s): not retried")
    return True


def header(headers: object, name: str) -> Optional[str]:
    """One header of any client's header object (case-insensitive), or None."""
    if headers is None:
        return None
    getter = getattr(headers, "get", None)
    if getter is not None:
        value = getter(name)
        if value is None and isinstance(headers, Mapping):
            lower = name.lower()
            for key, item in headers.items():
                if isinstance(key, str) and key.lower() == lower:
                    value = item
                    break
        return None if value is None else str(value)
    return None


def _module(name: str) -> Any:
    return sys.modules.get(name)


def _http_status_of(exc: BaseException) -> Optional[tuple[int, object]]:
    """The status and headers of an HTTP status error, or None."""
    httpx = _module("httpx")
    if httpx is not None and isinstance(exc, httpx.HTTPStatusError):
        return exc.response.status_code, exc.response.headers
    requests = _module("requests")
    if requests is not None and isinstance(exc, requests.HTTPError):
        response = exc.response
        if response is not None:
            return int(response.status_code), response.headers
    aiohttp = _module("aiohttp")
    if aiohttp is not None and isinstance(exc, aiohttp.ClientResponseError):
        return exc.status, exc.headers
    urllib_error = _module("urllib.error")
    if urllib_error is not None and isinstance(exc, urllib_error.HTTPError):
        return exc.code, exc.headers
    for holder in (exc, getattr(exc, "response", None)):
        status = getattr(holder, "status_code", None)
        if isinstance(status, int) and not isinstance(status, bool) and 100 <= status <= 599:
            response = getattr(exc, "response", None)
            return status, getattr(response, "headers", None)
    return None


def _is_timeout(exc: BaseException) -> bool:
    if isinstance(exc, (TimeoutError, socket.timeout)):
        return True
    import asyncio

    if isinstance(exc, asyncio.TimeoutError):  # a distinct class before 3.11
        return True
    httpx = _module("httpx")
    if httpx is not None and isinstance(exc, httpx.TimeoutException):
        return True
    requests = _module("requests")
    if requests is not None and isinstance(exc, requests.Timeout):
        return True
    urllib3 = _module("urllib3.exceptions")
    if urllib3 is not None and isinstance(exc, urllib3.TimeoutError):
        return True
    return False


def _is_connection(exc: BaseException) -> bool:
    if isinstance(exc, (ConnectionError, socket.gaierror)):
        return True
    httpx = _module("httpx")
    if httpx is not None and isinstance(
        exc, (httpx.NetworkError, httpx.RemoteProtocolError, httpx.ProxyError)
    ):
        return True
    requests = _module("requests")
    if requests is not None and isinstance(exc, requests.ConnectionError):
        return True
    aiohttp = _module("aiohttp")
    if aiohttp is not None and isinstance(exc, aiohttp.ClientConnectionError):
        return True
    urllib3 = _module("urllib3.exceptions")
    if urllib3 is not None and isinstance(
        exc, (urllib3.NewConnectionError, urllib3.ProtocolError)
    ):
        return True
    return False


def describe(exc: BaseException) -> str:
    try:
        text = str(exc)
    except Exception:  # a broken __str__ must not lose the attempt
        text = ""
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


def attempt_error(exc: BaseException) -> AttemptError:
    """The attempt result of an attempt that raised `exc` (the table above)."""
    error_class: ErrorClass = "other"
    result: AttemptError = {"status": "error", "class": "other", "message": describe(exc)}
    if _is_timeout(exc):
        error_class = "timeout"
    elif _is_connection(exc):
        error_class = "conn"
    else:
        status = _http_status_of(exc)
        if status is not None:
            error_class = "http"
            result["http_status"] = status[0]
            wait = retry_after_ms(header(status[1], "Retry-After"))
            if wait is not None:
                result["retry_after_ms"] = wait
    result["class"] = error_class
    return result
