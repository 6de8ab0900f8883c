"""The mapping of exceptions to attempt results, and Retry-After."""

import asyncio
import email.utils
import socket
import urllib.error

import aiohttp
import httpx
import pytest
import requests
from multidict import CIMultiDict, CIMultiDictProxy
from yarl import URL

from vorn._errors import attempt_error, retry_after_ms


def _httpx_status(code, retry_after=None):
    headers = {"Retry-After": retry_after} if retry_after else {}
    request = httpx.Request("GET", "http://h/")
    response = httpx.Response(code, headers=headers, request=request)
    return httpx.HTTPStatusError("bad", request=request, response=response)


def _requests_status(code):
    response = requests.Response()
    response.status_code = code
    response.headers["retry-after"] = "2"
    return requests.HTTPError("bad", response=response)


class SdkError(Exception):
    """Like the errors of OpenAI's and Anthropic's SDKs: a status_code attribute."""

    def __init__(self, status_code):
        super().__init__("sdk")
        self.status_code = status_code


@pytest.mark.parametrize("exc, cls, status, wait", [
    (TimeoutError("t"), "timeout", None, None),
    (asyncio.TimeoutError(), "timeout", None, None),
    (socket.timeout("t"), "timeout", None, None),
    (httpx.ReadTimeout("t"), "timeout", None, None),
    (requests.ConnectTimeout("t"), "timeout", None, None),  # also a ConnectionError
    (aiohttp.ServerTimeoutError("t"), "timeout", None, None),
    (ConnectionRefusedError("r"), "conn", None, None),
    (BrokenPipeError(), "conn", None, None),
    (socket.gaierror("dns"), "conn", None, None),
    (httpx.ConnectError("c"), "conn", None, None),
    (httpx.RemoteProtocolError("p"), "conn", None, None),
    (requests.ConnectionError("c"), "conn", None, None),
    (aiohttp.ServerDisconnectedError(), "conn", None, None),
    (_httpx_status(503, "3"), "http", 503, 3000),
    (_httpx_status(404), "http", 404, None),
    (_requests_status(429), "http", 429, 2000),
    (aiohttp.ClientResponseError(
        aiohttp.RequestInfo(URL("http://h/"), "GET", CIMultiDictProxy(CIMultiDict()),
                            URL("http://h/")),
        (), status=502, headers={"Retry-After": "1"}), "http", 502, 1000),
    (urllib.error.HTTPError("http://h/", 500, "boom", {}, None), "http", 500, None),
    (SdkError(529), "http", 529, None),
    (SdkError(7), "other", None, None),
    (requests.HTTPError("no response"), "other", None, None),
    (ValueError("v"), "other", None, None),
    (KeyError("k"), "other", None, None),
])
def test_exceptions_map_to_attempt_results(exc, cls, status, wait):
    result = attempt_error(exc)
    assert result["status"] == "error" and result["class"] == cls
    assert result.get("http_status") == status
    assert result.get("retry_after_ms") == wait
    assert result["message"].startswith(type(exc).__name__)


NOW = 1_700_000_000.0


@pytest.mark.parametrize("value, expected", [
    ("120", 120_000),
    (" 0 ", 0),
    ("1.5", 1500),
    (email.utils.formatdate(NOW + 30, usegmt=True), 30_000),
    (email.utils.formatdate(NOW - 30, usegmt=True), 0),  # a date that has passed
    ("-5", None),
    ("soon", None),
    ("", None),
    (None, None),
])
def test_retry_after(value, expected):
    assert retry_after_ms(value, now=NOW) == expected


def test_one_root_catches_everything_vorn_raises():
    import vorn
    import vorn_core

    vorn.configure({"target": {"py:orders": {"retry": {"attempts": 1}}}}, journal=None,
                   paused=True)

    @vorn.call("py:orders")
    def refused():
        raise ConnectionRefusedError("down")

    import vorn.requests

    session = requests.Session()
    session.mount("http://", vorn.requests.Adapter())
    with socket.socket() as unused:  # a port nothing listens on
        unused.bind(("127.0.0.1", 0))
        port = unused.getsockname()[1]
    raised = []
    for fails in (
        refused,                                          # a call given up: CallError
        lambda: vorn.configure({"target": 5}),            # a bad policy: the core's error
        lambda: session.get(f"http://127.0.0.1:{port}/"),  # a client's error, as CallError
    ):
        with pytest.raises(vorn.VornError) as caught:
            fails()
        raised.append(type(caught.value))
    assert raised[0] is vorn.CallError and raised[1] is vorn_core.VornCoreError
    assert issubclass(raised[2], vorn.CallError)
    assert issubclass(raised[2], requests.ConnectionError)
    assert issubclass(vorn_core.VornCoreError, vorn.VornError)
    # The root is the core's, yet no attribute of the module, which keeps its two names.
    assert vorn_core.VornCoreError.__base__ is vorn.VornError
    assert [n for n in dir(vorn_core) if not n.startswith("_")] == ["VornCore",
                                                                     "VornCoreError"]
