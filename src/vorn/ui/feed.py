"""The calls of the event feed that fall in a window of wall-clock time, and the call
each step of a flow made.

The feed names calls, not flows: its records carry the call's target and the handle's
clock (milliseconds since the handle was made, which the run's "run_start" ties to the
wall clock). A step's call is therefore the call to the step's target that started
while the step was being run, closest to the step's start, preferring one that made as
many attempts as the step recorded. A handle on a paused (virtual) clock writes times
that match no journal time: its calls are not found.
"""

from __future__ import annotations

import dataclasses
import json
import os
import re
from typing import Dict, Iterable, Iterator, List, Optional, Sequence, Tuple

# RUN.ndjson is part 0 of a run, RUN.N.ndjson part N; RUN is the start time in
# hexadecimal milliseconds, "-" and four hex digits.
_FEED_NAME = re.compile(r"^(?P<run>(?P<ms>[0-9a-f]{11,})-[0-9a-f]{4})(?:\.(?P<part>\d+))?\.ndjson$")
# How far the feed's clock and the journal's may disagree, in ms.
SLACK_MS = 2_000


@dataclasses.dataclass
class Attempt:
    number: int
    start: int  # wall-clock ms
    end: Optional[int] = None
    # "ok", the error class ("conn", "http", ...), or None when the feed does not say.
    outcome: Optional[str] = None
    http_status: Optional[int] = None


@dataclasses.dataclass
class Wait:
    kind: str  # "backoff" or "throttle"
    start: int
    ms: int


@dataclasses.dataclass
class CallTrace:
    """One call as the feed recorded it, in wall-clock ms."""

    run: str
    seq: int  # its call_start's record: the trace reference is "{run}#{seq}"
    call: str
    target: str
    op: str
    start: int
    end: Optional[int] = None
    result: Optional[str] = None
    code: Optional[str] = None
    attempts: List[Attempt] = dataclasses.field(default_factory=list)
    waits: List[Wait] = dataclasses.field(default_factory=list)

    @property
    def reference(self) -> str:
        return f"{self.run}#{self.seq}"


def _runs(directory: str) -> Dict[str, List[Tuple[int, str]]]:
    """The feed files of `directory` by run, each run's in part order."""
    runs: Dict[str, List[Tuple[int, str]]] = {}
    try:
        names = os.listdir(directory)
    except OSError:
        return runs
    for name in names:
        match = _FEED_NAME.match(name)
        if match is None:
            continue
        part = int(match.group("part") or 0)
        runs.setdefault(match.group("run"), []).append((part, os.path.join(directory, name)))
    for files in runs.values():
        files.sort()
    return runs


def _records(path: str) -> Iterator[dict[str, object]]:
    try:
        with open(path, "rb") as f:
            for line in f:
                try:
                    record = json.loads(line)
                except ValueError:  # a line cut short (a full disk): skipped
                    continue
                if isinstance(record, dict):
                    yield record
    except OSError:
        return


def _int(value: object) -> Optional[int]:
    return value if isinstance(value, int) and not isinstance(value, bool) else None


def calls_between(directory: str, start: int, end: int) -> List[CallTrace]:
    """The calls of the feed in `directory` that started between `start` and `end`
    (wall-clock ms, SLACK_MS either side), from every run that was alive then."""
    lo, hi = start - SLACK_MS, end + SLACK_MS
    found: List[CallTrace] = []
    for run, files in _runs(directory).items():
        run_started = int(run.split("-")[0], 16)
        if run_started > hi:
            continue
        try:
            if os.path.getmtime(files[-1][1]) * 1000 < lo:
                continue  # the run's last write came before the window
        except OSError:
            continue
        found += _run_calls(run, run_started, files, lo, hi)
    found.sort(key=lambda c: c.start)
    return found


def _run_calls(run: str, run_started: int, files: Sequence[Tuple[int, str]], lo: int,
               hi: int) -> List[CallTrace]:
    wall = run_started
    calls: Dict[str, CallTrace] = {}
    for _, path in files:
        for record in _records(path):
            event = record.get("event")
            ms = _int(record.get("ms"))
            if event == "run_start":
                wall = _int(record.get("wall_ms")) or run_started
                continue
            call_id = record.get("call")
            if ms is None or not isinstance(call_id, str):
                continue
            at = wall + ms
            if event == "call_start":
                if lo <= at <= hi:
                    calls[call_id] = CallTrace(
                        run=run, seq=_int(record.get("seq")) or 0, call=call_id,
                        target=str(record.get("target", "")), op=str(record.get("op", "")),
                        start=at)
                continue
            trace = calls.get(call_id)
            if trace is not None:
                _apply(trace, event, record, at)
    return list(calls.values())


def _apply(trace: CallTrace, event: object, record: dict[str, object], at: int) -> None:
    number = _int(record.get("attempt"))
    if event == "attempt_start" and number is not None:
        _close_open_attempt(trace, at)
        trace.attempts.append(Attempt(number, at))
    elif event == "attempt_error" and number is not None:
        for attempt in trace.attempts:
            if attempt.number == number:
                attempt.end = at
                attempt.outcome = str(record.get("class", "other"))
                attempt.http_status = _int(record.get("http_status"))
    elif event in ("backoff", "throttle"):
        _close_open_attempt(trace, at)
        trace.waits.append(Wait(str(event), at, _int(record.get("wait_ms")) or 0))
    elif event == "call_end":
        trace.end = at
        trace.result = str(record.get("result", ""))
        code = record.get("code")
        trace.code = code if isinstance(code, str) else None
        if trace.attempts and trace.attempts[-1].end is None:
            trace.attempts[-1].end = at
            trace.attempts[-1].outcome = "ok" if trace.result == "ok" else None


def _close_open_attempt(trace: CallTrace, at: int) -> None:
    if trace.attempts and trace.attempts[-1].end is None:
        trace.attempts[-1].end = at


class StepSpan:
    """What matching needs of a step: its seq, target, times and attempts."""

    def __init__(self, seq: int, target: str, started_at: int, ended_at: Optional[int],
                 attempts: int) -> None:
        self.seq = seq
        self.target = target
        self.started_at = started_at
        self.ended_at = ended_at
        self.attempts = attempts


def match_steps(steps: Iterable[StepSpan], calls: Sequence[CallTrace],
                now_ms: int) -> Dict[int, CallTrace]:
    """The call each step made, by seq; each call goes to one step at most."""
    taken: set[int] = set()
    matched: Dict[int, CallTrace] = {}
    for step in steps:
        end = step.ended_at if step.ended_at is not None else now_ms
        best: Optional[Tuple[Tuple[int, int], int]] = None
        for index, call in enumerate(calls):
            if index in taken or call.target != step.target:
                continue
            if not step.started_at - SLACK_MS <= call.start <= end + SLACK_MS:
                continue
            rank = (0 if len(call.attempts) == step.attempts else 1,
                    abs(call.start - step.started_at))
            if best is None or rank < best[0]:
                best = (rank, index)
        if best is not None:
            taken.add(best[1])
            matched[step.seq] = calls[best[1]]
    return matched
