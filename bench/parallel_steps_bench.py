"""Steps of one flow awaited together: the wall time of asyncio.gather over N steps whose
effects each sleep S seconds, inside one flow on an SQLite journal, next to the same gather
outside a flow. Steps that run together take about S; steps run one at a time take N * S.

Run: PYTHONPATH=build .venv/bin/python bench/parallel_steps_bench.py [S] [N ...]
     (defaults: S = 1, N = 3 and 10)
"""

import asyncio
import sys
import tempfile
import time

import vorn_core

ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
SECONDS = float(ARGS[0]) if ARGS else 1.0
COUNTS = [int(a) for a in ARGS[1:]] or [3, 10]


async def effect(attempt):
    await asyncio.sleep(SECONDS)
    return {"status": "ok", "payload": attempt}


def requests(n):
    return [{"v": 1, "target": "api", "op": "GET /x", "idempotent": True, "args_hash": f"a{i}"}
            for i in range(n)]


async def gathered(core, n):
    start = time.perf_counter()
    outs = await asyncio.gather(*(core.execute_async(r, effect) for r in requests(n)))
    assert all(o["result"] == "ok" for o in outs)
    return time.perf_counter() - start


async def main():
    with tempfile.TemporaryDirectory() as workdir:
        core = vorn_core.VornCore(journal_path=f"{workdir}/journal.db")
        print(f"{'steps':>5}  {'outside a flow':>15}  {'in one flow':>12}")
        for n in COUNTS:
            plain = await gathered(core, n)
            core.enter_flow("py:bench.parallel", f"n{n}")
            in_flow = await gathered(core, n)
            core.exit_flow("completed")
            print(f"{n:>5}  {plain:>14.2f}s  {in_flow:>11.2f}s")


if __name__ == "__main__":
    asyncio.run(main())
