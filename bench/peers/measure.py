"""What the peer workers share: the groups of comparisons and how they are picked, the
sizes of a full and a quick run, and interleaved rounds with their medians."""

import gc
import json
import statistics

# Each group is one interleaved comparison: its contenders run in the same rounds. The tags
# are what `--only` matches (a group runs when one of the given words is its name or one of
# its tags). The worker is the script that measures the group.
GROUPS = {
    "retry-sync-success": ("retries.py", {"retries", "sync", "success"}),
    "retry-sync-flaky": ("retries.py", {"retries", "sync", "flaky"}),
    "retry-async-success": ("retries.py", {"retries", "async", "success"}),
    "retry-async-flaky": ("retries.py", {"retries", "async", "flaky"}),
}
BACKENDS = ("sqlite", "sqlite-default", "postgres")
for _backend in ("sqlite", "postgres"):
    for _workload in ("live", "recovery", "throughput", "throughput-async"):
        GROUPS[f"{_backend}-{_workload}"] = ("durable.py", {"durable", "dbos", _backend, _workload})
GROUPS["sqlite-default-live"] = ("durable.py", {"durable", "dbos", "sqlite", "sqlite-default", "live"})
for _group in ("call-sync", "call-instructions", "call-async", "breaker", "httpx-sync",
               "httpx-async", "requests", "aiohttp"):
    _kind = "http" if _group.split("-")[0] in ("httpx", "requests", "aiohttp") else "calls"
    GROUPS[f"package-{_group}"] = ("package.py", {"package", _kind, _group.split("-")[0]})
TAGS = sorted(set().union(*(tags for _, tags in GROUPS.values())))


def selected(only):
    """The names of the groups that `--only` (a list of words, empty for all) picks."""
    if not only:
        return list(GROUPS)
    return [name for name, (_, tags) in GROUPS.items() if name in only or tags & set(only)]


def backend_of(group):
    for backend in sorted(BACKENDS, key=len, reverse=True):
        if group.startswith(backend + "-"):
            return backend
    return None


# Rounds and sizes of one round, for a full run and for --quick.
SIZES = {
    "full": {
        "sync_rounds": 15, "sync_batch_cpu_ms": 30, "async_rounds": 25, "async_batch_ms": 60,
        "durable_rounds": 9, "live_steps": 100, "default_live_steps": 30,
        "recovery_rounds": 7, "recovery_steps": 100,
        "throughput_rounds": 5, "throughput_workflows": 96, "throughput_steps": 5,
    },
    "quick": {
        "sync_rounds": 5, "sync_batch_cpu_ms": 10, "async_rounds": 5, "async_batch_ms": 40,
        "durable_rounds": 3, "live_steps": 30, "default_live_steps": 10,
        "recovery_rounds": 3, "recovery_steps": 30,
        "throughput_rounds": 3, "throughput_workflows": 24, "throughput_steps": 5,
    },
}
THREADS = (1, 4, 8, 16)


def sizes(quick, rounds=None):
    out = dict(SIZES["quick" if quick else "full"])
    if rounds:
        for key in out:
            if key.endswith("_rounds"):
                out[key] = rounds
    return out


def interleaved(contenders, rounds, warmup=1, progress=None):
    """Runs every contender once per round, the order rotated by one each round, so that a
    busy moment of the machine falls on all of them alike and none is always first; the
    first `warmup` rounds are dropped. Each contender is a callable returning its figure for
    one round. Returns the figures per contender, in round order."""
    names = list(contenders)
    figures = {name: [] for name in names}
    for r in range(warmup + rounds):
        k = r % len(names)
        for name in names[k:] + names[:k]:
            gc.collect()
            figure = contenders[name]()
            if r >= warmup:
                figures[name].append(figure)
        if progress:
            progress(r + 1 - warmup, rounds)
    return figures


def quartiles(values):
    if len(values) < 2:
        return values[0], values[0]
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], q[2]


def row(section, workload, unit, better, ours, peer, figures, ours_name, peer_name, note=None):
    """One line of the table: the medians of the two contenders' figures, and of the ratios
    (ours / peer) of the two figures of each round, measured side by side, with the middle
    half of those ratios, which shows how much the machine moved them during the run."""
    mine, theirs = figures[ours_name], figures[peer_name]
    per_round = [a / b for a, b in zip(mine, theirs)]
    low, high = quartiles(per_round)
    median_ours, median_peer = statistics.median(mine), statistics.median(theirs)
    return {
        "section": section, "workload": workload, "unit": unit, "better": better,
        "vorn": median_ours, "peer": peer, "peer_value": median_peer,
        "ratio": statistics.median(per_round), "ratio_low": low, "ratio_high": high,
        "rounds": len(mine), "note": note,
    }


def write_result(path, rows, meta):
    with open(path, "w") as f:
        json.dump({"rows": rows, "meta": meta}, f)
