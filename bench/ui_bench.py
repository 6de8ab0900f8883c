"""How long the flows viewer (`python -m vorn ui`) takes to answer its pages with 100,000
flows in the journal, on SQLite and (with scripts/with-postgres) PostgreSQL: the list page
unfiltered, deep in the listing, filtered by each status and by entry point, a search for a
flow id, and a flow's page. Goal: every list page under 100 ms.

The journal is made and filled as bench/list_flows_bench.py makes it (one flow in 100
failed, one in 1,000 dead, one in 50 running). The viewer runs as its own process, as a
user starts it; each figure is the time from sending the request to having read the whole
response over one kept-alive HTTP connection, rendering included: the median over rounds,
in milliseconds.

Beside each page, the core's read behind it (`VornCore.list_flows` for a page of 51 rows,
`flow_summary`, `flow_steps`) is timed alone in the benchmark's own process: the
difference is the viewer's own cost (the request, rendering, the response).

Run: PYTHONPATH=build:src .venv/bin/python bench/ui_bench.py [--flows N] [--rounds R]
     scripts/with-postgres env PYTHONPATH=build:src .venv/bin/python bench/ui_bench.py
"""

import argparse
import http.client
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import list_flows_bench as filled  # noqa: E402

GOAL_MS = 100.0


class Viewer:
    def __init__(self, location):
        self.process = subprocess.Popen(
            [sys.executable, "-m", "vorn", "ui", "--journal", location, "--port", "0",
             "--refresh", "0"], stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        match = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if match is None:
            self.process.kill()
            raise SystemExit(f"the viewer did not start: {line!r}")
        self.connection = http.client.HTTPConnection("127.0.0.1", int(match.group(1)),
                                                     timeout=60)

    def get(self, path, **query):
        self.connection.request("GET", path + ("?" + urllib.parse.urlencode(query)
                                               if query else ""))
        response = self.connection.getresponse()
        body = response.read()
        assert response.status == 200, (response.status, body[:200])
        return body

    def close(self):
        self.connection.close()
        self.process.terminate()
        self.process.wait(10)


def measure(location, rounds):
    core = filled.open_core(location)
    first = core.list_flows(limit=filled.PAGE)
    deep = core.list_flows(limit=1, before=(first[-1]["created_at"] - 60_000,
                                            first[-1]["flow_id"]))[0]
    viewer = Viewer(location)
    try:
        before = (deep["created_at"], deep["flow_id"])
        # name -> (path, query, the core's read behind the page, timed alone)
        page = filled.PAGE + 1  # the viewer reads one more row to know whether more follow
        cases = {
            "list, first page": ("/", {}, lambda: core.list_flows(limit=page)),
            "list, 60,000 rows in": (
                "/", {"before_ms": before[0], "before_id": before[1]},
                lambda: core.list_flows(limit=page, before=before)),
            **{f"list, status {s}": ("/", {"status": s},
                                     lambda s=s: core.list_flows(status=s, limit=page))
               for s in ("running", "pending", "failed", "dead", "completed")},
            "list, entry point": ("/", {"entrypoint": filled.ENTRYPOINTS[2]},
                                  lambda: core.list_flows(entrypoint=filled.ENTRYPOINTS[2],
                                                          limit=page)),
            "search, a flow id": ("/", {"q": "flow-77777"},
                                  lambda: core.flow_summary("flow-77777")),
            "flow page": ("/flow", {"id": "flow-77777"},
                          lambda: (core.flow_summary("flow-77777"),
                                   core.flow_steps("flow-77777", 0, 501))),
        }
        for path, query, _ in cases.values():  # warm: templates compiled, pages cached
            viewer.get(path, **query)
        times = {name: ([], []) for name in cases}
        for _ in range(rounds):
            for name, (path, query, read) in cases.items():
                start = time.perf_counter()
                viewer.get(path, **query)
                middle = time.perf_counter()
                read()
                end = time.perf_counter()
                times[name][0].append((middle - start) * 1000)
                times[name][1].append((end - middle) * 1000)
    finally:
        viewer.close()
    return {name: (statistics.median(page), statistics.median(alone))
            for name, (page, alone) in times.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--flows", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    results = {}
    with tempfile.TemporaryDirectory(prefix="vorn-ui-") as workdir:
        results["sqlite"] = measure(filled.sqlite_journal(args.flows, workdir), args.rounds)
    if os.environ.get("VORN_TEST_POSTGRES"):
        location, drop = filled.postgres_journal(args.flows)
        try:
            results["postgres"] = measure(location, args.rounds)
        finally:
            drop()
    else:
        print("VORN_TEST_POSTGRES not set: SQLite only", file=sys.stderr)
    print(f"python -m vorn ui, {args.flows:,} flows, pages of {filled.PAGE}, median of "
          f"{args.rounds} rounds (ms: the page, request to whole response; the core's read "
          "behind it, alone)")
    backends = list(results)
    print(f"  {'':24}" + "".join(f"{b + ' page':>16}{'core':>8}" for b in backends))
    for name in results[backends[0]]:
        print(f"  {name:24}" + "".join(
            f"{results[b][name][0]:16.1f}{results[b][name][1]:8.1f}" for b in backends))
    slow = [(b, name, ms) for b in backends for name, (ms, _) in results[b].items()
            if name.startswith("list") and ms >= GOAL_MS]
    for backend, name, ms in slow:
        print(f"over the {GOAL_MS:.0f} ms goal: {backend} {name}: {ms:.1f} ms", file=sys.stderr)
    return 1 if slow else 0


if __name__ == "__main__":
    sys.exit(main())
