"""One small driver per HTTP client integration, so a test runs against each of them:
httpx (sync and async), requests and aiohttp. `send` makes one request through the
integration and returns the client's own response with its body read."""

from __future__ import annotations

import asyncio
import concurrent.futures
from typing import Any, NamedTuple, Optional

import aiohttp
import httpx
import requests

import vorn


class Reply(NamedTuple):
    status: int
    body: bytes
    headers: list  # (name, value) pairs, as the client shows them
    response: Any  # the client's own response object


def _extensions(idempotent, cacheable) -> dict:
    extensions = {}
    if idempotent is not None:
        extensions["vorn_idempotent"] = idempotent
    if cacheable is not None:
        extensions["vorn_cacheable"] = cacheable
    return extensions


def _send_many_threads(self, count, method, url, **kwargs) -> list:
    """`count` identical requests at once, one per thread; each gives its reply or its
    exception."""
    def one(_):
        try:
            return self.send(method, url, **kwargs)
        except Exception as exc:
            return exc

    with concurrent.futures.ThreadPoolExecutor(count) as pool:
        return list(pool.map(one, range(count)))


class HttpxSync:
    name = "httpx"
    is_async = False
    status_error = httpx.HTTPStatusError
    transport_errors = (httpx.TransportError,)
    # The client's own exceptions its users catch.
    base_error = httpx.HTTPError
    connect_error = httpx.ConnectError
    timeout_error = httpx.TimeoutException
    send_many = _send_many_threads

    def send(self, method, url, *, core=None, idempotent=None, cacheable=None, headers=None,
             body=None, timeout=5.0) -> Reply:
        extensions = _extensions(idempotent, cacheable)
        with httpx.Client(transport=vorn.httpx.Transport(core), timeout=timeout) as client:
            r = client.request(method, url, headers=headers, content=body, extensions=extensions)
            return Reply(r.status_code, r.content, r.headers.multi_items(), r)

    def raise_for_status(self, response):
        response.raise_for_status()

    def stream_events(self, url, on_first) -> list:
        """The data lines of an event stream read as it arrives; `on_first()` runs once the
        first has arrived."""
        with httpx.Client(transport=vorn.httpx.Transport(), timeout=10) as client:
            with client.stream("GET", url) as r:
                return _data_lines(r.iter_lines(), on_first)


def _data_lines(lines, on_first) -> list:
    data = []
    for line in lines:
        line = line.decode() if isinstance(line, bytes) else line
        if line.strip():
            data.append(line.strip())
            if len(data) == 1:
                on_first()
    return data


async def _adata_lines(lines, on_first) -> list:
    data = []
    async for line in lines:
        line = line.decode() if isinstance(line, bytes) else line
        if line.strip():
            data.append(line.strip())
            if len(data) == 1:
                on_first()
    return data


class HttpxAsync(HttpxSync):
    name = "httpx-async"
    is_async = True

    async def asend(self, method, url, *, core=None, idempotent=None, cacheable=None,
                    headers=None, body=None, timeout=5.0) -> Reply:
        extensions = _extensions(idempotent, cacheable)
        transport = vorn.httpx.AsyncTransport(core)
        async with httpx.AsyncClient(transport=transport, timeout=timeout) as client:
            r = await client.request(method, url, headers=headers, content=body,
                                     extensions=extensions)
            return Reply(r.status_code, r.content, r.headers.multi_items(), r)

    def send(self, method, url, **kwargs) -> Reply:
        return asyncio.run(self.asend(method, url, **kwargs))

    def send_many(self, count, method, url, **kwargs) -> list:
        """`count` identical requests gathered on one event loop; each gives its reply or
        its exception."""
        async def many():
            sends = [self.asend(method, url, **kwargs) for _ in range(count)]
            return await asyncio.gather(*sends, return_exceptions=True)

        return asyncio.run(many())

    def stream_events(self, url, on_first) -> list:
        async def read():
            async with httpx.AsyncClient(transport=vorn.httpx.AsyncTransport(), timeout=10) as c:
                async with c.stream("GET", url) as r:
                    return await _adata_lines(r.aiter_lines(), on_first)

        return asyncio.run(read())


class Requests:
    name = "requests"
    is_async = False
    status_error = requests.HTTPError
    transport_errors = (requests.RequestException,)
    base_error = requests.RequestException
    connect_error = requests.ConnectionError
    timeout_error = requests.Timeout
    send_many = _send_many_threads

    def send(self, method, url, *, core=None, idempotent=None, cacheable=None, headers=None,
             body=None, timeout=5.0) -> Reply:
        headers = dict(headers or {})
        if idempotent is not None:
            headers["Vorn-Idempotent"] = "true" if idempotent else "false"
        if cacheable is not None:
            headers["Vorn-Cacheable"] = "true" if cacheable else "false"
        with requests.Session() as session:
            session.mount("http://", vorn.requests.Adapter(core))
            r = session.request(method, url, headers=headers, data=body, timeout=timeout)
            return Reply(r.status_code, r.content, list(r.headers.items()), r)

    def raise_for_status(self, response):
        response.raise_for_status()

    def stream_events(self, url, on_first) -> list:
        with requests.Session() as session:
            session.mount("http://", vorn.requests.Adapter())
            with session.get(url, stream=True, timeout=10) as r:
                return _data_lines(r.iter_lines(), on_first)


class Aiohttp:
    name = "aiohttp"
    is_async = True
    status_error = aiohttp.ClientResponseError
    transport_errors = (aiohttp.ClientError, asyncio.TimeoutError)
    base_error = aiohttp.ClientError
    connect_error = aiohttp.ClientConnectionError
    timeout_error = asyncio.TimeoutError

    async def asend(self, method, url, *, core=None, idempotent=None, cacheable=None,
                    headers=None, body=None, timeout=5.0) -> Reply:
        per_request: Optional[list] = None
        if idempotent is not None or cacheable is not None:
            per_request = [vorn.aiohttp.middleware(core, idempotent=idempotent,
                                                   cacheable=cacheable)]
        # The total timeout of aiohttp bounds the whole call, its retries included; each
        # attempt is bounded by the connect and read timeouts.
        limits = aiohttp.ClientTimeout(total=None, sock_connect=timeout, sock_read=timeout)
        async with aiohttp.ClientSession(middlewares=[vorn.aiohttp.middleware(core)],
                                         timeout=limits) as s:
            async with s.request(method, url, headers=headers, data=body,
                                 middlewares=per_request) as r:
                content = await r.read()
                return Reply(r.status, content, list(r.headers.items()), r)

    def send(self, method, url, **kwargs) -> Reply:
        return asyncio.run(self.asend(method, url, **kwargs))

    send_many = HttpxAsync.send_many

    def raise_for_status(self, response):
        response.raise_for_status()

    def stream_events(self, url, on_first) -> list:
        async def read():
            async with aiohttp.ClientSession(middlewares=[vorn.aiohttp.middleware()]) as s:
                async with s.get(url) as r:
                    return await _adata_lines(r.content, on_first)

        return asyncio.run(read())


CLIENTS = [HttpxSync(), HttpxAsync(), Requests(), Aiohttp()]
