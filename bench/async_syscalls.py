"""Where a sequential `await execute_async` spends its time beyond instructions: the system
calls per awaited call (futex wake-ups and waits, epoll waits, eventfd/pipe writes), of
vorn_core and of tenacity's `AsyncRetrying` making one attempt, counted by strace -f -c
over a run of N calls minus a run of none, on asyncio's loop and on uvloop; and, with
--callgrind, the instructions per call of each (valgrind's callgrind, all threads).

Run: PYTHONPATH=build .venv/bin/python bench/async_syscalls.py [N] [--callgrind]
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
N = int(ARGS[0]) if ARGS else 2_000
CALLGRIND = "--callgrind" in sys.argv

CHILD = r"""
import asyncio, os, sys
os.environ["VORN_EVENTS"] = "0"
import tenacity, vorn_core
n, who, loop_kind = int(sys.argv[1]), sys.argv[2], sys.argv[3]
REQUEST = {"v": 1, "target": "api", "op": "GET /x", "idempotent": True}
RESULT = {"status": "ok", "payload": {"id": 7}}
async def effect(attempt):
    return RESULT
async def tenacity_call():
    async for attempt in tenacity.AsyncRetrying(stop=tenacity.stop_after_attempt(1), reraise=True):
        with attempt:
            return await effect(1)
async def main():
    core = vorn_core.VornCore()
    await core.execute_async(REQUEST, effect)  # the runtime's threads are up
    make = (lambda: core.execute_async(REQUEST, effect)) if who == "vorn" else tenacity_call
    for _ in range(n):
        await make()
if loop_kind == "uvloop":
    import uvloop
    uvloop.run(main())
else:
    asyncio.run(main())
"""

CALLS = ("futex", "epoll_wait", "epoll_pwait", "write", "read", "poll", "clone3", "clone")


def strace_counts(n, who, loop_kind):
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
        subprocess.run(["strace", "-f", "-c", "-o", out.name, sys.executable, "-c", CHILD,
                        str(n), who, loop_kind], check=True, env=dict(os.environ),
                       stdout=subprocess.DEVNULL)
        counts = {}
        for line in out.read().splitlines():
            m = re.match(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)$", line)
            if m:
                counts[m.group(2)] = int(m.group(1))
        return counts


def callgrind_instructions(n, who, loop_kind):
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "cg.out")
        subprocess.run(["valgrind", "--tool=callgrind", "--separate-threads=no",
                        f"--callgrind-out-file={out}", sys.executable, "-c", CHILD, str(n), who,
                        loop_kind], check=True, env=dict(os.environ), capture_output=True)
        with open(out) as f:
            for line in f:
                if line.startswith("summary:") or line.startswith("totals:"):
                    return int(line.split()[1])
    return 0


def main():
    if not shutil.which("strace"):
        sys.exit("strace is not installed")
    loops = ["asyncio"]
    try:
        import uvloop  # noqa: F401
        loops.append("uvloop")
    except ImportError:
        pass
    for loop_kind in loops:
        print(f"{loop_kind}: system calls per awaited call ({N} calls, a run of none subtracted)")
        for who in ("vorn", "tenacity"):
            base, run = strace_counts(0, who, loop_kind), strace_counts(N, who, loop_kind)
            per = {c: (run.get(c, 0) - base.get(c, 0)) / N for c in CALLS}
            shown = "  ".join(f"{c} {v:.2f}" for c, v in per.items() if v >= 0.005)
            print(f"  {who:9} {shown or 'none'}")
        if CALLGRIND and shutil.which("valgrind"):
            per = {}
            for who in ("vorn", "tenacity"):
                small = callgrind_instructions(N // 4, who, loop_kind)
                large = callgrind_instructions(N, who, loop_kind)
                per[who] = (large - small) / (N - N // 4)
            print(f"  instructions per call: vorn {per['vorn']:,.0f}, tenacity "
                  f"{per['tenacity']:,.0f}: {per['vorn'] / per['tenacity']:.2f}x")


if __name__ == "__main__":
    main()
