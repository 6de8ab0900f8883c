"""What the flows viewer reads beside the journal, without a browser: the calls of an event
feed (across a run's rotated files, past damaged lines, only from runs alive in the window)
matched to the steps that made them, and journal locations shown without credentials."""

from __future__ import annotations

import json
import os

import pytest

from vorn.ui import feed
from vorn.ui.journal import shown_location

WALL = 1_765_000_000_000  # the run's start, ms since the epoch
RUN = f"{WALL:x}-ab12"


def record(seq, ms, event, **fields):
    return json.dumps({"v": 1, "seq": seq, "ms": ms, "event": event, **fields})


def write_run(directory, parts, run=RUN, mtime=None):
    """The run's files: part 0 is RUN.ndjson, part n RUN.n.ndjson."""
    for n, lines in enumerate(parts):
        name = f"{run}.ndjson" if n == 0 else f"{run}.{n}.ndjson"
        path = os.path.join(directory, name)
        with open(path, "w") as f:
            f.write("".join(line + "\n" for line in lines))
        if mtime is not None:
            os.utime(path, (mtime / 1000, mtime / 1000))


def call_records(seq, call, target, start_ms, outcomes, wait_ms=10):
    """A call's records: an attempt per outcome ("ok" or an error class), a backoff after
    each failure; returns the lines and the next seq."""
    lines = [record(seq, start_ms, "call_start", call=call, target=target, op="POST /x")]
    ms = start_ms
    for n, outcome in enumerate(outcomes, 1):
        seq += 1
        lines.append(record(seq, ms, "attempt_start", call=call, target=target, attempt=n))
        ms += 2
        if outcome != "ok":
            seq += 1
            extra = {"http_status": 503} if outcome == "http" else {}
            lines.append(record(seq, ms, "attempt_error", call=call, target=target, attempt=n,
                                **{"class": outcome}, **extra))
            seq += 1
            lines.append(record(seq, ms, "backoff", call=call, target=target, attempt=n,
                                wait_ms=wait_ms))
            ms += wait_ms
    seq += 1
    result = "ok" if outcomes[-1] == "ok" else "error"
    lines.append(record(seq, ms, "call_end", call=call, target=target, result=result,
                        attempts=len(outcomes)))
    return lines, seq + 1


def test_calls_are_read_across_rotated_files_and_past_damaged_lines(tmp_path):
    first, seq = call_records(1, "t-000001", "shop", 100, ["conn", "http", "ok"])
    second, _ = call_records(seq, "t-000002", "mail", 400, ["ok"])
    start = record(0, 0, "run_start", run=RUN, wall_ms=WALL + 5)
    # The call goes on in the run's next file; a write cut short left half a line.
    write_run(tmp_path, [[start, *first[:3], '{"v":1,"seq":'], [*first[3:], *second]])

    calls = feed.calls_between(str(tmp_path), WALL, WALL + 1000)
    assert [(c.call, c.target, c.start, c.reference) for c in calls] == [
        ("t-000001", "shop", WALL + 105, f"{RUN}#1"),
        ("t-000002", "mail", WALL + 405, f"{RUN}#{seq}")]
    shop = calls[0]
    assert [(a.number, a.outcome, a.http_status) for a in shop.attempts] == [
        (1, "conn", None), (2, "http", 503), (3, "ok", None)]
    assert all(a.end is not None and a.end >= a.start for a in shop.attempts)
    assert [(w.kind, w.ms) for w in shop.waits] == [("backoff", 10), ("backoff", 10)]
    assert (shop.result, shop.end) == ("ok", WALL + 5 + 100 + 2 + 10 + 2 + 10 + 2)


def test_only_runs_alive_in_the_window_are_read(tmp_path):
    lines, _ = call_records(1, "t-000001", "shop", 100, ["ok"])
    start = [record(0, 0, "run_start", run=RUN, wall_ms=WALL)]
    write_run(tmp_path, [start + lines], mtime=WALL + 200)
    later = f"{WALL + 10_000_000:x}-cd34"  # started long after the window
    write_run(tmp_path, [[record(0, 0, "run_start", run=later, wall_ms=WALL + 10_000_000),
                          *lines]], run=later)
    (tmp_path / "notes.ndjson").write_text("not a feed file\n")

    assert [c.run for c in feed.calls_between(str(tmp_path), WALL, WALL + 500)] == [RUN]
    # A run whose last write came before the window is not opened at all.
    assert feed.calls_between(str(tmp_path), WALL + 3_600_000, WALL + 3_600_500) == []
    assert feed.calls_between(str(tmp_path / "missing"), WALL, WALL + 500) == []


def trace(call, target, start, attempts):
    made = feed.CallTrace(run=RUN, seq=0, call=call, target=target, op="POST /x", start=start)
    made.attempts = [feed.Attempt(n, start) for n in range(1, attempts + 1)]
    return made


# (steps as (seq, target, started_at, ended_at, attempts), calls as (call, target, start,
# attempts), the call each step gets)
MATCHES = {
    "the step's own call among another flow's to the same target": (
        [(1, "shop", 1000, 1100, 3)],
        [("other", "shop", 1001, 1), ("mine", "shop", 1003, 3)],
        {1: "mine"}),
    "the closest start when the attempts tell nothing apart": (
        [(1, "shop", 1000, 1100, 1)],
        [("late", "shop", 1090, 1), ("early", "shop", 1002, 1)],
        {1: "early"}),
    "two steps to one target each get one call": (
        [(1, "shop", 1000, 1010, 1), (2, "shop", 1011, 1020, 1)],
        [("a", "shop", 1001, 1), ("b", "shop", 1012, 1)],
        {1: "a", 2: "b"}),
    "another target is never the step's": (
        [(1, "shop", 1000, 1100, 1)], [("mail", "mail", 1001, 1)], {}),
    "a call long before the step is not its": (
        [(1, "shop", 10_000, 10_100, 1)], [("old", "shop", 10_000 - feed.SLACK_MS - 1, 1)], {}),
    "a step still running takes a call up to now": (
        [(1, "shop", 1000, None, 2)], [("now", "shop", 4000, 2)], {1: "now"}),
}


@pytest.mark.parametrize("steps, calls, expected", MATCHES.values(), ids=MATCHES.keys())
def test_each_step_is_matched_to_the_call_it_made(steps, calls, expected):
    spans = [feed.StepSpan(*s) for s in steps]
    traces = [trace(*c) for c in calls]
    matched = feed.match_steps(spans, traces, now_ms=5000)
    assert {seq: c.call for seq, c in matched.items()} == expected


@pytest.mark.parametrize("location, shown", [
    (".vorn/journal.db", ".vorn/journal.db"),
    ("file:/srv/j.db", "file:/srv/j.db"),
    ("postgres://vorn:s3cret@db.internal:5432/app", "postgres://***@db.internal:5432/app"),
    ("postgresql://db/app?sslmode=disable&password=s3cret",
     "postgresql://db/app?sslmode=disable&password=***"),
    ("postgres://db/app?pass%77ord=s3cret", "postgres://db/app?pass%77ord=***"),
])
def test_a_journal_location_is_shown_without_credentials(location, shown):
    assert shown_location(location) == shown
