"""vorn_core against the libraries a user would pick instead, in one table of ratios.

Run through bench/peers/run, which makes the benchmark's virtual environment (the peers,
pinned in bench/peers/requirements.txt) and puts the built module on PYTHONPATH:

    bench/peers/run [--quick] [--only WORD,...] [--rounds N] [--output FILE] [--list]

Each comparison is measured in interleaved rounds (vorn_core, peer, vorn_core, peer, ...,
the order rotated each round) by a worker process: retries.py for tenacity, backoff and
stamina, package.py for the `vorn` package (`@vorn.call`, a breaker, the HTTP integrations)
against backoff, tenacity, pybreaker, bare httpx, httpx-retries, requests and aiohttp,
durable.py for DBOS Transact, once per backend (the PostgreSQL one under
scripts/with-postgres). The table shows the medians of the rounds, their ratio (vorn_core /
peer) and the middle half of the per-round ratios; it is printed and written as Markdown
(bench/peers/results.md for a full run of everything, results-partial.md otherwise).
"""

import argparse
import datetime
import importlib.metadata
import json
import os
import platform
import subprocess
import sys
import tempfile

import measure

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PEERS = ("tenacity", "backoff", "stamina", "dbos", "SQLAlchemy", "psycopg", "pybreaker",
         "httpx", "httpx-retries", "requests", "aiohttp")


def parse_args():
    parser = argparse.ArgumentParser(
        description="Measures vorn_core against tenacity, backoff, stamina and DBOS Transact.")
    parser.add_argument("--quick", action="store_true",
                        help="fewer and shorter rounds (a check that everything runs)")
    parser.add_argument("--only", default="",
                        help="comma-separated group names or tags (see --list); default all")
    parser.add_argument("--rounds", type=int, help="rounds per comparison, instead of the default")
    parser.add_argument("--output", help="the Markdown file to write")
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"),
                        help="where the module was built (for its build type)")
    parser.add_argument("--list", action="store_true", help="list the groups and their tags")
    return parser.parse_args()


def read(path, default=""):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return default


def machine():
    cpu = next((line.split(":", 1)[1].strip() for line in read("/proc/cpuinfo").splitlines()
                if line.startswith("model name")), platform.processor() or "unknown CPU")
    release = next((line.split("=", 1)[1].strip().strip('"')
                    for line in read("/etc/os-release").splitlines()
                    if line.startswith("PRETTY_NAME=")), platform.system())
    debian = read("/etc/debian_version").strip()
    if debian and debian not in release:
        release += f" ({debian})"
    memory = next((int(line.split()[1]) // 2**20 for line in read("/proc/meminfo").splitlines()
                   if line.startswith("MemTotal:")), None)
    return {"cpu": cpu, "cores": os.cpu_count(), "os": release, "kernel": platform.release(),
            "memory_gib": memory, "python": platform.python_version()}


def build_type(build_dir):
    for line in read(os.path.join(build_dir, "CMakeCache.txt")).splitlines():
        if line.startswith("CMAKE_BUILD_TYPE:"):
            return line.split("=", 1)[1] or "(none)"
    return "unknown"


def commit():
    def git(*args):
        return subprocess.run(["git", "-C", ROOT, *args], capture_output=True, text=True).stdout
    head = git("rev-parse", "--short", "HEAD").strip() or "unknown"
    # Marked when the module's sources differ from that commit.
    changed = git("status", "--porcelain", "--untracked-files=no", "--", "src", "CMakeLists.txt")
    return head + ("+changes" if changed.strip() else "")


def versions():
    out = {}
    for name in PEERS:
        try:
            out[name] = importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            out[name] = "not installed"
    import sqlite3
    out["SQLite"] = sqlite3.sqlite_version
    return out


def run_worker(script, groups, args, backend=None):
    """Runs one worker on the selected groups it measures; returns its rows and notes."""
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as f:
        out = f.name
    command = [sys.executable, os.path.join(HERE, script), "--out", out,
               "--only", ",".join(groups)]
    if backend:
        command += ["--backend", backend]
    if args.quick:
        command.append("--quick")
    if args.rounds:
        command += ["--rounds", str(args.rounds)]
    if backend == "postgres" and not os.environ.get("VORN_TEST_POSTGRES"):
        command = [os.path.join(ROOT, "scripts", "with-postgres")] + command
    print(f"{script}{' ' + backend if backend else ''}: {', '.join(groups)}", file=sys.stderr,
          flush=True)
    try:
        subprocess.run(command, check=True, cwd=HERE)
        with open(out) as f:
            return json.load(f)
    finally:
        os.unlink(out)


def figure(value, unit):
    if unit == "workflows/s":
        return f"{value:,.0f} wf/s"
    if unit == "instructions":
        return f"{value:,.0f} instr."
    return f"{value:,.1f} µs" if value >= 10 else f"{value:.2f} µs"


def verdict(r):
    faster = r["ratio"] < 1 if r["better"] == "lower" else r["ratio"] > 1
    factor = 1 / r["ratio"] if r["better"] == "lower" else r["ratio"]
    if not faster:
        factor = 1 / factor
    return f"{factor:.2f}x {'faster' if faster else 'slower'}"


HEADER = ("Workload", "vorn_core", "Peer", "Peer's figure", "vorn_core / peer",
          "Better", "Per-round ratios", "vorn_core is")


def cells(r):
    return (r["workload"] + (f" ({r['note']})" if r.get("note") else ""),
            figure(r["vorn"], r["unit"]), r["peer"], figure(r["peer_value"], r["unit"]),
            f"{r['ratio']:.3f}", r["better"], f"{r['ratio_low']:.3f}–{r['ratio_high']:.3f}",
            verdict(r))


def sections(rows):
    out = {}
    for r in rows:
        out.setdefault(r["section"], []).append(r)
    return out


def print_table(rows, heading):
    print()
    for line in heading:
        print(line)
    widths = [max(len(c) for c in col) for col in zip(HEADER, *(cells(r) for r in rows))]
    for section, group in sections(rows).items():
        print()
        print(section)
        print("  " + "  ".join(h.ljust(w) for h, w in zip(HEADER, widths)))
        for r in group:
            print("  " + "  ".join(c.ljust(w) for c, w in zip(cells(r), widths)))


NOTES = """\
- Ratios are vorn_core's figure over the peer's. For times (µs) lower is better, so a
  ratio below 1 means vorn_core is faster; for workflows per second higher is better. Each
  figure is the median of the rounds. The ratio is the median of the rounds' ratios (the
  two figures of a round are measured side by side, so each round's ratio is the fairer
  comparison when the machine's load drifts); "Per-round ratios" is their middle half
  (25th to 75th percentile).
- Rounds are interleaved (vorn_core, peer, vorn_core, peer, ..., the order rotated each
  round, after one warm-up round) in one process per worker, so that a busy moment of the
  machine falls on both alike.
- Retries: every contender allows 3 attempts. vorn_core's calls are `execute` (or an
  awaited `execute_async`) with the event feed off; "without a policy" makes exactly one
  attempt. The peers: tenacity `@retry(stop=stop_after_attempt(3), wait=wait_none())`,
  backoff `@on_exception(constant, interval=0, jitter=None, max_tries=3)`, stamina
  `@retry(attempts=3)` in its testing mode (no backoff) with its retry hooks removed.
  "Fails twice": vorn_core's schedule is "fixed(0ms)"; the peers still call
  `time.sleep(0)` or `asyncio.sleep(0)` between attempts.
- Synchronous retries are timed in CPU time of the calling thread, which does all of the
  work of a synchronous call for every contender, in batches of at least 30 ms of it: a
  figure that the machine's other processes barely move. Asynchronous calls are awaited one
  at a time and timed in wall-clock time (batches of 60 ms, more rounds), since
  vorn_core's work runs partly on its own threads and the hops between threads are part
  of its cost. These rows move most with the machine's load: each of vorn_core's hops waits
  for a CPU when other processes hold both, which the peers, running on the event loop's
  thread alone, never do.
- The vorn package: `@vorn.call` on a function that returns at once, under a 3-attempt
  retry policy, beside `VornCore.execute` with the same policy (sync and callgrind rows)
  or `await execute_async` (async row); a breaker-only policy (5 failures) beside
  pybreaker's `CircuitBreaker(fail_max=5)`; the HTTP rows a GET to a keep-alive server on
  127.0.0.1 (a process of its own, answering at once) through `vorn.httpx.Transport` /
  `AsyncTransport`, `vorn.requests.Adapter` and `vorn.aiohttp.middleware()` beside the
  bare client and httpx-retries' `RetryTransport(retry=Retry(total=3, backoff_factor=0))`,
  timed in CPU time of the calling thread (the event loop's, for asyncio clients). The
  handle has no journal; instructions per call are callgrind's count of 2N calls less N.
- Durable steps: a step is one call whose effect answers at once. vorn_core: `execute`
  in a flow entered with `enter_flow`; DBOS: a `@DBOS.step` called from a
  `@DBOS.workflow`. SQLite: both files in WAL mode with synchronous=NORMAL (vorn_core's
  journal settings, given to DBOS's connections through an SQLAlchemy connect hook);
  "DBOS's default settings" keeps DBOS's rollback journal with synchronous=FULL, one wait
  for the disk per commit. PostgreSQL: one local server for both (scripts/with-postgres),
  each in its own database; the section names the server's fsync and synchronous_commit
  (both on with VORN_POSTGRES_DURABLE=1, PostgreSQL's defaults: every commit waits until
  its log is on the disk; both off otherwise, figures of a server that loses commits in a
  crash).
- Recovery: a workflow whose steps were all recorded but which did not finish is run
  again and its steps are answered from the record; the figure is the time of those
  steps. vorn_core: `exit_flow("failed")`, then `enter_flow` again and the same calls.
  DBOS: the workflow raised a BaseException after its steps (its status stays PENDING, as
  after a crash) and `DBOS.recover_workflows` re-ran it; timed inside the workflow, so
  the wait for DBOS's queue to pick it up (it polls once a second) is not counted.
- Throughput: new workflows of 5 steps, the same number in all from 1, 4, 8 or 16
  threads. DBOS: each thread calls the workflow function. With asyncio: 16 tasks on one
  event loop; vorn_core opens each flow off the loop (`run_in_executor`, as the `vorn`
  package does), then `async with flow:` around 5 awaited `execute_async`; DBOS: an
  `async def` workflow awaiting 5 `async def` steps.
"""


def markdown(rows, heading, notes):
    # No title of its own: the file is meant to be included under a heading of the docs.
    lines = [h + "  " for h in heading[:-1]] + [heading[-1]]
    for section, group in sections(rows).items():
        lines += ["", f"### {section}", "",
                  "| " + " | ".join(HEADER) + " |",
                  "|" + "|".join(["---"] + ["---:"] * 1 + ["---"] + ["---:"] * 2 + ["---"]
                                 + ["---:"] * 2) + "|"]
        lines += ["| " + " | ".join(cells(r)) + " |" for r in group]
    lines += ["", "### How it was measured", "", notes]
    return "\n".join(lines)


def main():
    args = parse_args()
    if args.list:
        for name, (script, tags) in measure.GROUPS.items():
            print(f"{name:24} {script:12} {' '.join(sorted(tags))}")
        return
    only = [w for w in args.only.split(",") if w]
    unknown = [w for w in only if w not in measure.GROUPS and w not in measure.TAGS]
    if unknown:
        sys.exit(f"peers: unknown group or tag {', '.join(unknown)} (see --list)")
    groups = measure.selected(only)
    complete = not only and not args.quick and not args.rounds
    output = args.output or os.path.join(HERE, "results.md" if complete else "results-partial.md")

    started = datetime.datetime.now(datetime.timezone.utc)
    load_before = os.getloadavg()
    rows, extra = [], {}
    for script in ("retries.py", "package.py"):
        mine = [g for g in groups if measure.GROUPS[g][0] == script]
        if mine:
            rows += run_worker(script, mine, args)["rows"]
    for backend in measure.BACKENDS:
        mine = [g for g in groups
                if measure.GROUPS[g][0] == "durable.py" and measure.backend_of(g) == backend]
        if mine:
            result = run_worker("durable.py", mine, args, backend)
            rows += result["rows"]
            extra.update(result["meta"])
    finished = datetime.datetime.now(datetime.timezone.utc)
    load_after = os.getloadavg()

    m, v = machine(), versions()
    took = int((finished - started).total_seconds())
    heading = [
        f"Measured {started:%Y-%m-%d %H:%M} UTC (in {took // 60} min {took % 60} s"
        f"{', quick mode' if args.quick else ''}"
        f"{', ' + str(args.rounds) + ' rounds each' if args.rounds else ''}"
        f"{'' if complete or not only else ', groups: ' + ','.join(only)}).",
        f"Machine: {m['cpu']}, {m['cores']} cores, {m['memory_gib']} GiB; {m['os']}, Linux "
        f"{m['kernel']}; load average {load_before[0]:.1f} at the start, {load_after[0]:.1f} "
        "at the end.",
        f"Python {m['python']}; vorn_core {commit()} ({build_type(args.build_dir)} build); "
        + ", ".join(f"{k} {v[k]}" for k in ("tenacity", "backoff", "stamina"))
        + f"; DBOS Transact {v['dbos']} (SQLAlchemy {v['SQLAlchemy']}, psycopg {v['psycopg']}); "
        + ", ".join(f"{k} {v[k]}" for k in ("pybreaker", "httpx", "httpx-retries", "requests",
                                             "aiohttp")) + ";"
        f" SQLite {v['SQLite']}"
        + (f"; PostgreSQL {extra['postgres']}" if "postgres" in extra else "") + ".",
    ]
    notes = NOTES
    if "open_flow" in extra:
        notes += ("- vorn_core's concurrent flows: one handle with a `Flow` per workflow\n"
                  "  (`open_flow`).\n" if extra["open_flow"] else
                  "- vorn_core's concurrent flows: one handle per thread, each with its own\n"
                  "  journal connections (this build has no `open_flow`, which runs many flows\n"
                  "  on one handle).\n")
    print_table(rows, heading)
    print()
    print(notes)
    with open(output, "w") as f:
        f.write(markdown(rows, heading, notes))
    print(f"written to {os.path.relpath(output)}")


if __name__ == "__main__":
    main()
