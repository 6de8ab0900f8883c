"""An asyncio fan-out: a hundred requests at once through an aiohttp session, each
retried by the policy of its host, all sharing one breaker and one rate limit.

    python examples/fanout.py BASE_URL [COUNT]
"""

import asyncio
import sys

import aiohttp

import vorn


async def fetch(session: aiohttp.ClientSession, url: str) -> object:
    async with session.get(url) as response:
        response.raise_for_status()
        return await response.json()


async def main(base: str, count: int) -> None:
    host = base.split("://", 1)[1].split("/", 1)[0].split(":")[0]
    vorn.configure({"target": {host: {
        "retry": {"attempts": 3, "schedule": "exp(50ms, x2, jitter)"},
        "rate": "500/s",
    }}}, journal=None)
    async with aiohttp.ClientSession(middlewares=[vorn.aiohttp.middleware()]) as session:
        items = await asyncio.gather(*(fetch(session, f"{base}/items/{i}") for i in range(count)))
    metrics = vorn.core().report()["targets"][host]
    print(f"{len(items)} items, {metrics['attempts']} attempts, {metrics['retries']} retries")


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 100))
