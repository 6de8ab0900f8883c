"""Adding vorn to an HTTP client keeps the exceptions code already catches: a request that
failed for good raises an error that is both `vorn.CallError` and the client's own kind
(httpx.ConnectError, requests.ConnectionError, aiohttp.ClientConnectionError, ...).

    python examples/client_errors.py URL
"""

import asyncio
import sys

import aiohttp
import httpx
import requests

import vorn


def with_httpx(url: str) -> str:
    with httpx.Client(transport=vorn.httpx.Transport()) as client:
        try:
            return str(client.get(url).status_code)
        except httpx.HTTPError as exc:  # what the code caught before vorn came in
            assert isinstance(exc, vorn.CallError)
            return f"{type(exc).__name__} after {exc.attempts} attempts ({exc.request.url})"


def with_requests(url: str) -> str:
    with requests.Session() as session:
        session.mount("http://", vorn.requests.Adapter())
        try:
            return str(session.get(url, timeout=5).status_code)
        except requests.ConnectionError as exc:
            assert isinstance(exc, vorn.CallError) and exc.request is not None
            return f"{type(exc).__name__} after {exc.attempts} attempts ({exc.request.url})"


async def with_aiohttp(url: str) -> str:
    async with aiohttp.ClientSession(middlewares=[vorn.aiohttp.middleware()]) as session:
        try:
            async with session.get(url) as response:
                return str(response.status)
        except aiohttp.ClientError as exc:
            if isinstance(exc, vorn.CallError):
                return f"{type(exc).__name__} after {exc.attempts} attempts ({exc.code})"
            raise


def main(url: str) -> None:
    host = httpx.URL(url).host
    vorn.configure({"target": {host: {"retry": {"attempts": 2, "schedule": "fixed(10ms)"}}}},
                   journal=None)
    print("httpx:", with_httpx(url))
    print("requests:", with_requests(url))
    print("aiohttp:", asyncio.run(with_aiohttp(url)))


if __name__ == "__main__":
    main(sys.argv[1])
