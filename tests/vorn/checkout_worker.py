"""A durable checkout of five HTTP steps, run as its own process by the tests:

    checkout_worker.py JOURNAL BASE_URL ORDER CLIENT

CLIENT is "httpx" (synchronous) or "aiohttp" (asynchronous). Prints the checkout's result
as JSON. The tests kill it with SIGKILL inside its third step and run it again."""

import asyncio
import json
import sys

import aiohttp
import httpx

import vorn

LEASE_MS = 500
STEPS = ["reserve", "quote", "charge", "ship", "notify"]


def path(base, name, order):
    return f"{base}/charge" if name == "charge" else f"{base}/step/{name}?order={order}"


@vorn.durable(entrypoint="py:checkout", lease_ms=LEASE_MS)
def checkout(base: str, order: str) -> dict:
    results = {}
    with httpx.Client(transport=vorn.httpx.Transport()) as client:
        for name in STEPS:
            body = json.dumps({"order": order, "step": name}) if name == "charge" else None
            method = "POST" if name == "charge" else "GET"
            results[name] = client.request(method, path(base, name, order), content=body).json()
    return results


@vorn.durable(entrypoint="py:checkout_async", lease_ms=LEASE_MS)
async def checkout_async(base: str, order: str) -> dict:
    results = {}
    async with aiohttp.ClientSession(middlewares=[vorn.aiohttp.middleware()]) as session:
        for name in STEPS:
            data = json.dumps({"order": order, "step": name}) if name == "charge" else None
            method = "POST" if name == "charge" else "GET"
            async with session.request(method, path(base, name, order), data=data) as r:
                results[name] = await r.json()
    return results


def main():
    journal, base, order, client = sys.argv[1:5]
    vorn.configure({"target": {"127.0.0.1": {"retry": {"attempts": 2, "schedule": "fixed(10ms)"}}}},
                   journal=journal)
    if client == "httpx":
        result = checkout(base, order)
    else:
        result = asyncio.run(checkout_async(base, order))
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
