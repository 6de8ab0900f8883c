"""What the viewer reads from a journal, through one core handle: pages of flows (the
core's paged listing, newest first), a flow with its record, pages of its steps, and the
revive and cancel actions. Every read blocks on the journal; the server runs them off its event loop.
"""

from __future__ import annotations

import base64
import binascii
import dataclasses
import json
import os
import re
import urllib.parse
from typing import TYPE_CHECKING, Any, List, Optional, Tuple

from .. import _config
from .._durable import FlowInfo, _flow_info, _reading_handle

if TYPE_CHECKING:
    from vorn_core import FlowStep, ListedStatus, VornCore

# The statuses a listing tells apart: "pending" is a running flow whose lease is absent
# or has expired (free for any process to resume), "cancelled" a dead flow that was
# cancelled.
STATUSES = ("running", "pending", "completed", "failed", "dead", "cancelled")
PAGE_SIZE = 50
STEPS_PAGE_SIZE = 500
# A search that is not an exact flow id looks through at most this many flows, newest
# first, in pages of SEARCH_PAGE.
SEARCH_SCAN = 5_000
SEARCH_PAGE = 1_000
# A payload is shown up to this many characters.
PAYLOAD_CHARS = 8_000
SUMMARY_CHARS = 48

# (created_at, flow_id): where the next page of a listing starts.
Cursor = Tuple[int, str]


class JournalMissing(Exception):
    """The location names no journal (an SQLite file that does not exist)."""


class ActionRefused(Exception):
    """An action that does not apply: no such flow, or a flow in another status."""


def shown_location(location: str) -> str:
    """A journal location for a page: a PostgreSQL location's user, password and password
    parameter hidden."""
    kind_where = _config.parse_location(location)
    if kind_where is None or kind_where[0] != "postgres":
        return location
    parts = urllib.parse.urlsplit(location)
    netloc = parts.netloc
    if "@" in netloc:
        netloc = "***@" + netloc.rsplit("@", 1)[1]
    query = "&".join(
        f"{name}=***" if urllib.parse.unquote(name).lower() == "password" else f"{name}={value}"
        for name, _, value in (p.partition("=") for p in parts.query.split("&") if p))
    return urllib.parse.urlunsplit((parts.scheme, netloc, parts.path, query, parts.fragment))


def open_journal(location: str) -> VornCore:
    """A handle on the journal at `location` (a path, file:PATH or postgres://...). An
    SQLite file must exist: the viewer never creates a journal."""
    kind_where = _config.parse_location(location)
    if kind_where is None:
        raise JournalMissing("no journal location given")
    kind, where = kind_where
    if kind == "sqlite" and not os.path.isfile(where):
        raise JournalMissing(f"no journal at {where}")
    return _reading_handle(kind, where)


@dataclasses.dataclass(frozen=True)
class FlowPage:
    flows: List[FlowInfo]
    # Where the next (older) page starts; None on the last page.
    next_cursor: Optional[Cursor]


@dataclasses.dataclass(frozen=True)
class SearchResult:
    flows: List[FlowInfo]
    # How many flows were looked through, and whether the search stopped before the end.
    scanned: int
    cut: bool


@dataclasses.dataclass(frozen=True)
class StepView:
    """One step as the flow page shows it."""

    seq: int
    step_key: str
    target: str
    kind: str
    status: str
    attempts: int
    error_class: Optional[str]
    # The request of an HTTP step, from its response envelope; None for other steps and
    # for envelopes recorded before they named it.
    method: Optional[str]
    path: Optional[str]
    http_status: Optional[int]
    idempotency_key: Optional[str]
    # The recorded payload readably (a response as its status, headers and body), and on
    # one line.
    payload_text: Optional[str]
    payload_summary: Optional[str]
    started_at: int
    ended_at: Optional[int]

    @property
    def duration_ms(self) -> Optional[int]:
        return None if self.ended_at is None else self.ended_at - self.started_at


@dataclasses.dataclass(frozen=True)
class StepsPage:
    steps: List[StepView]
    next_after: Optional[int]


def error_text(error: Any) -> Optional[str]:
    """A recorded error {"type", "message"} as "type: message"."""
    if error is None:
        return None
    if isinstance(error, dict) and isinstance(error.get("type"), str) and \
            isinstance(error.get("message"), str):
        return f"{error['type']}: {error['message']}"
    return json.dumps(error, ensure_ascii=False)


def json_text(value: Any) -> str:
    return _clip(json.dumps(value, ensure_ascii=False, indent=2, sort_keys=True))


def _clip(text: str) -> str:
    if len(text) <= PAYLOAD_CHARS:
        return text
    return text[:PAYLOAD_CHARS] + f"\n... ({len(text) - PAYLOAD_CHARS} more characters)"


_HTTP_KEYS = ("status", "headers")


def _is_envelope(payload: Any) -> bool:
    return isinstance(payload, dict) and all(k in payload for k in _HTTP_KEYS) and \
        isinstance(payload["status"], int) and not isinstance(payload["status"], bool)


def _body_text(body_b64: Any) -> str:
    if not isinstance(body_b64, str):
        return ""
    try:
        body = base64.b64decode(body_b64, validate=True)
    except (binascii.Error, ValueError):
        return "(the body is not base64)"
    if not body:
        return ""
    try:
        text = body.decode("utf-8")
    except UnicodeDecodeError:
        return f"({len(body)} bytes of binary data)"
    try:
        return json.dumps(json.loads(text), ensure_ascii=False, indent=2, sort_keys=True)
    except ValueError:
        return text


def _envelope_text(envelope: dict[str, Any]) -> str:
    lines = [f"HTTP {envelope['status']}"]
    headers = envelope.get("headers")
    if isinstance(headers, list):
        lines += [f"{pair[0]}: {pair[1]}" for pair in headers
                  if isinstance(pair, list) and len(pair) == 2]
    body = _body_text(envelope.get("body_b64"))
    if body:
        lines += ["", body]
    return _clip("\n".join(lines))


_PRINTABLE = re.compile(r"[\x00-\x08\x0b-\x1f\x7f-\x9f]")


def _printable(text: str) -> str:
    """Control characters (but line feeds and tabs) as \\xNN."""
    return _PRINTABLE.sub(lambda m: f"\\x{ord(m.group(0)):02x}", text)


def _step_view(step: FlowStep) -> StepView:
    payload = step["payload"]
    key = step["step_key"]
    target = key.rsplit("#", 1)[0] if "#" in key else key
    method = path = idempotency_key = None
    http_status = None
    text: Optional[str]
    summary: Optional[str] = None
    if isinstance(payload, bytes):  # a random draw, stored as it was drawn
        text = summary = payload.hex()
    elif _is_envelope(payload):
        if isinstance(payload.get("method"), str) and isinstance(payload.get("path"), str):
            method, path = payload["method"], payload["path"]
        http_status = payload["status"]
        text = _envelope_text(payload)
        summary = f"HTTP {http_status}"
    elif payload is None:
        text = None
    else:
        text = json_text(payload)
        summary = json.dumps(payload, ensure_ascii=False, separators=(",", ":"))
    if isinstance(payload, dict) and isinstance(payload.get("idempotency_key"), str):
        idempotency_key = payload["idempotency_key"]
    if text is not None:
        text = _printable(text)
    if summary is not None:
        summary = _printable(summary[:SUMMARY_CHARS + 1])
        if len(summary) > SUMMARY_CHARS:
            summary = summary[:SUMMARY_CHARS - 1] + "\u2026"
    return StepView(
        seq=step["seq"], step_key=key, target=target, kind=step["kind"], status=step["status"],
        attempts=step["attempt"], error_class=step["error_class"], method=method, path=path,
        http_status=http_status, idempotency_key=idempotency_key, payload_text=text,
        payload_summary=summary, started_at=step["started_at"], ended_at=step["ended_at"])


class JournalView:
    """The viewer's reads and actions on one journal handle."""

    def __init__(self, handle: VornCore, location: str) -> None:
        self.handle = handle
        self.shown = shown_location(location)

    def page(self, status: Optional[str], entrypoint: Optional[str],
             before: Optional[Cursor], limit: int = PAGE_SIZE) -> FlowPage:
        """A page of flows, newest first, after `before`."""
        rows = self.handle.list_flows(_listed(status), entrypoint or None, limit + 1, before)
        flows = [_flow_info(row) for row in rows[:limit]]
        more = len(rows) > limit
        cursor = (flows[-1].created_at, flows[-1].flow_id) if more and flows else None
        return FlowPage(flows, cursor)

    def search(self, text: str, status: Optional[str], entrypoint: Optional[str],
               limit: int = PAGE_SIZE) -> SearchResult:
        """Flows whose id contains `text`: the flow of that exact id, when there is one;
        otherwise the newest flows (SEARCH_SCAN at most) that hold it, within the filters."""
        found: List[FlowInfo] = []
        exact = self.handle.flow_summary(text)
        if exact is not None:
            info = _flow_info(exact)
            return SearchResult([info] if _matches(info, status, entrypoint) else [], 1, False)
        scanned = 0
        before: Optional[Cursor] = None
        while len(found) < limit and scanned < SEARCH_SCAN:
            rows = self.handle.list_flows(_listed(status), entrypoint or None, SEARCH_PAGE,
                                          before)
            scanned += len(rows)
            found += [_flow_info(row) for row in rows if text in row["flow_id"]]
            if len(rows) < SEARCH_PAGE:
                return SearchResult(found[:limit], scanned, False)
            before = (rows[-1]["created_at"], rows[-1]["flow_id"])
        return SearchResult(found[:limit], scanned, True)

    def flow(self, flow_id: str) -> Optional[FlowInfo]:
        row = self.handle.flow_summary(flow_id)
        return None if row is None else _flow_info(row)

    def steps(self, flow_id: str, after: int = 0, limit: int = STEPS_PAGE_SIZE) -> StepsPage:
        """A page of the flow's steps after seq `after` (by default all but the entry
        marker at seq 0, whose record the flow itself shows)."""
        rows = self.handle.flow_steps(flow_id, after, limit + 1)
        steps = [_step_view(row) for row in rows[:limit]]
        more = len(rows) > limit
        return StepsPage(steps, steps[-1].seq if more and steps else None)

    def revive(self, flow_id: str) -> None:
        """Turns the dead flow back into a failed one, for its next call to resume it."""
        if self.handle.revive_flow(flow_id):
            return
        info = self.flow(flow_id)
        if info is None:
            raise ActionRefused(f"the journal has no flow {flow_id}")
        raise ActionRefused(f"flow {flow_id} is {info.status}, not dead: only a dead flow is "
                            "revived")

    def cancel(self, flow_id: str) -> None:
        """Ends the flow as cancelled (a process running it stops at its next step)."""
        found = self.handle.cancel_flow(flow_id)
        if found == "missing":
            raise ActionRefused(f"the journal has no flow {flow_id}")
        if found == "completed":
            raise ActionRefused(f"flow {flow_id} is completed: a completed flow cannot be "
                                "cancelled")


def _listed(status: Optional[str]) -> Optional[ListedStatus]:
    if status in STATUSES:
        return status  # type: ignore[return-value]
    return None


def _matches(info: FlowInfo, status: Optional[str], entrypoint: Optional[str]) -> bool:
    return (not status or info.status == status) and (not entrypoint or
                                                      info.entrypoint == entrypoint)
