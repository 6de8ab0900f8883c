"""Many durable flows at once on one handle: a thread pool and an event loop each run
orders as flows of their own (`open_flow`), sharing the handle's breakers, caches and
metrics, while each flow's journal holds exactly its own steps.

Run from the repository root with the module on PYTHONPATH. Its annotations use the types
of the module's stub (vorn_core.pyi), which exist for type checkers only.
"""

from __future__ import annotations

import asyncio
import os
import tempfile
from concurrent.futures import ThreadPoolExecutor
from typing import TYPE_CHECKING

import vorn_core

if TYPE_CHECKING:
    from vorn_core import AttemptResult, Effect, Flow, Outcome, Request


def step(order: int, name: str) -> Request:
    return {"v": 1, "target": "shop.test", "op": f"POST /{name}", "idempotent": True,
            "args_hash": f"{order}-{name}"}


def answer(order: int, name: str, attempt: int) -> AttemptResult:
    return {"status": "ok", "payload": {"order": order, "step": name}}


def effect_for(order: int, name: str) -> Effect:
    return lambda attempt: answer(order, name, attempt)


def run_order(core: vorn_core.VornCore, order: int) -> list[Outcome]:
    # Leaving the block completes the flow; an exception would fail it.
    with core.open_flow("py:shop.order:main", f"order-{order}") as flow:
        return [flow.execute(step(order, name), effect_for(order, name))
                for name in ("reserve", "charge", "ship")]


async def run_order_async(core: vorn_core.VornCore, order: int) -> Outcome:
    async def ship(attempt: int) -> AttemptResult:
        await asyncio.sleep(0)
        return answer(order, "ship", attempt)

    async with core.open_flow("py:shop.order:async", f"order-{order}") as flow:
        reserved = await flow.execute_async(step(order, "reserve"), ship)
        assert reserved["result"] == "ok"
        return await flow.execute_async(step(order, "ship"), ship)


def show_flow(core: vorn_core.VornCore, flow: Flow) -> None:
    print(flow.flow_id, [s["step_key"] for s in core.steps_for_flow(flow.flow_id)])


def main() -> None:
    with tempfile.TemporaryDirectory() as scratch:
        core = vorn_core.VornCore(journal_path=os.path.join(scratch, "journal.db"))
        with ThreadPoolExecutor(max_workers=8) as pool:
            outcomes = list(pool.map(lambda order: run_order(core, order), range(20)))
        print(f"{len(outcomes)} orders from 8 threads; first: {outcomes[0][-1]['payload']}")

        async def orders() -> list[Outcome]:
            return await asyncio.gather(*(run_order_async(core, n) for n in range(20)))

        print(f"{len(asyncio.run(orders()))} orders from one event loop")
        flow = core.open_flow("py:shop.order:main", "order-0")  # completed: replays
        show_flow(core, flow)
        flow.exit("completed")
        print(core.report()["targets"]["shop.test"])


if __name__ == "__main__":
    main()
