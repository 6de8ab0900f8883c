"""The viewer's web application (aiohttp, pages from Jinja2 templates).

    GET  /                    the flows, newest first: ?status= ?entrypoint= ?q= (a flow id,
                              or part of one) and ?before_ms=&before_id= (the next page)
    GET  /flow?id=FLOW_ID     one flow: its record, steps (?after=SEQ pages them) and
                              timeline
    POST /actions/{name}      an action on a flow (form: flow_id, token); only with
                              actions allowed, otherwise 403

Every page is read-only unless the server was started with actions allowed. An action's
form carries a token that only this server's pages hold, and a request whose Host or
Origin is not the server's own is refused, so that another web page open in the same
browser cannot post one. Journal reads block; they run on the loop's executor.
"""

from __future__ import annotations

import asyncio
import dataclasses
import hmac
import os
import secrets
import time
import urllib.parse
from typing import Any, Awaitable, Callable, Dict, List, Optional, TypeVar

import jinja2
from aiohttp import web

from .. import _durable
from . import feed, timeline
from .journal import (STATUSES, ActionRefused, Cursor, JournalView, StepsPage, error_text,
                      json_text)

R = TypeVar("R")
HERE = os.path.dirname(os.path.abspath(__file__))


@dataclasses.dataclass(frozen=True)
class Action:
    """An action the flow page offers as a button on flows of the given statuses, when
    actions are allowed. `run` takes the journal view and the flow id, and raises
    ActionRefused when the flow is not one it applies to."""

    label: str
    statuses: frozenset[str]
    confirm: str  # the question asked before it runs; "{flow_id}" is filled in
    done: str  # what the page says after it ran
    run: Callable[[JournalView, str], None]


# Actions by name, as POST /actions/{name} runs them.
ACTIONS: Dict[str, Action] = {
    "revive": Action(
        label="Revive",
        statuses=frozenset(["dead", "cancelled"]),
        confirm="Revive flow {flow_id}? It becomes failed, its entries count from zero, and "
                "its next call resumes it.",
        done="Revived: the flow is failed now; its next call resumes it.",
        run=JournalView.revive,
    ),
    "cancel": Action(
        label="Cancel",
        statuses=frozenset(["running", "pending", "failed"]),
        confirm="Cancel flow {flow_id}? A process running it finishes the step it is in and "
                "runs no other; the flow is not resumed again unless it is revived.",
        done="Cancelled: a process running the flow stops at its next step.",
        run=JournalView.cancel,
    ),
}


@dataclasses.dataclass(frozen=True)
class Settings:
    view: JournalView
    events_dir: Optional[str] = None
    allow_actions: bool = False
    # Seconds between the page's refreshes; 0 turns them off.
    refresh_s: float = 2.0
    # The Host headers the server answers (its own address); empty: any.
    hosts: frozenset[str] = frozenset()


def iso_time(ms: Optional[int]) -> str:
    if ms is None:
        return "-"
    seconds, millis = divmod(ms, 1000)
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(seconds)) + f".{millis:03d}Z"


def _environment() -> jinja2.Environment:
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(os.path.join(HERE, "templates")),
                             autoescape=True, undefined=jinja2.StrictUndefined,
                             trim_blocks=True, lstrip_blocks=True)
    env.filters["time"] = iso_time
    env.filters["clock"] = lambda ms: "-" if ms is None else iso_time(ms)[11:]
    env.filters["duration"] = lambda ms: "-" if ms is None else timeline.duration_text(ms)
    env.filters["json"] = json_text
    env.filters["error"] = error_text
    env.filters["q"] = lambda value: urllib.parse.quote(str(value), safe="")
    return env


SETTINGS = web.AppKey("settings", Settings)
TOKEN = web.AppKey("token", str)
TEMPLATES = web.AppKey("templates", jinja2.Environment)


async def _off_loop(fn: Callable[..., R], *args: Any) -> R:
    return await asyncio.get_running_loop().run_in_executor(None, fn, *args)


def _render(request: web.Request, name: str, http_status: int = 200,
            **context: Any) -> web.Response:
    settings = request.app[SETTINGS]
    page = request.app[TEMPLATES].get_template(name).render(
        journal=settings.view.shown, refresh_s=settings.refresh_s,
        allow_actions=settings.allow_actions, statuses=STATUSES, **context)
    return web.Response(text=page, status=http_status, content_type="text/html")


def _param(request: web.Request, name: str) -> Optional[str]:
    value = request.query.get(name, "").strip()
    return value or None


async def flows_page(request: web.Request) -> web.Response:
    view = request.app[SETTINGS].view
    status = _param(request, "status")
    if status is not None and status not in STATUSES:
        status = None
    entrypoint = _param(request, "entrypoint")
    text = _param(request, "q")
    before: Optional[Cursor] = None
    before_ms, before_id = _param(request, "before_ms"), request.query.get("before_id")
    if before_ms is not None and before_ms.lstrip("-").isdigit() and before_id is not None:
        before = (int(before_ms), before_id)
    search = None
    if text is not None:
        search = await _off_loop(view.search, text, status, entrypoint)
        flows, next_cursor = search.flows, None
    else:
        page = await _off_loop(view.page, status, entrypoint, before)
        flows, next_cursor = page.flows, page.next_cursor
    filters = {k: v for k, v in (("status", status), ("entrypoint", entrypoint)) if v}
    next_url = None
    if next_cursor is not None:
        next_url = "/?" + urllib.parse.urlencode(
            {**filters, "before_ms": next_cursor[0], "before_id": next_cursor[1]})
    return _render(request, "flows.html", flows=flows, status=status, entrypoint=entrypoint,
                   q=text, search=search, next_url=next_url, paged=before is not None,
                   first_url="/?" + urllib.parse.urlencode(filters),
                   entrypoints=sorted({f.entrypoint for f in flows}))


async def flow_page(request: web.Request) -> web.Response:
    settings = request.app[SETTINGS]
    view = settings.view
    flow_id = request.query.get("id")
    if not flow_id:
        raise web.HTTPFound("/")
    after_text = request.query.get("after", "0")
    after = int(after_text) if after_text.isdigit() else 0
    info = await _off_loop(view.flow, flow_id)
    if info is None:
        return _render(request, "missing.html", http_status=404, flow_id=flow_id)
    steps: StepsPage = await _off_loop(view.steps, flow_id, after)
    now_ms = int(time.time() * 1000)
    traces: Dict[int, feed.CallTrace] = {}
    if settings.events_dir is not None and steps.steps:
        traces = await _off_loop(_traces, settings.events_dir, steps, now_ms)
    actions = [(name, action) for name, action in ACTIONS.items()
               if settings.allow_actions and info.status in action.statuses]
    notice = request.query.get("done")
    return _render(
        request, "flow.html", flow=info, steps=steps, traces=traces,
        timeline=timeline.draw(steps.steps, traces, now_ms),
        timeline_cut=len(steps.steps) > timeline.MAX_ROWS, after=after,
        events_dir=settings.events_dir, actions=actions, token=request.app[TOKEN],
        notice=ACTIONS[notice].done if notice in ACTIONS else None,
        recoverable_note=_durable.NOT_RECOVERABLE)


def _traces(events_dir: str, steps: StepsPage, now_ms: int) -> Dict[int, feed.CallTrace]:
    effects = [s for s in steps.steps if s.kind == "effect"]
    if not effects:
        return {}
    start = min(s.started_at for s in effects)
    end = max(s.ended_at if s.ended_at is not None else now_ms for s in effects)
    calls = feed.calls_between(events_dir, start, end)
    spans = [feed.StepSpan(s.seq, s.target, s.started_at, s.ended_at, s.attempts)
             for s in effects]
    return feed.match_steps(spans, calls, now_ms)


def _refuse(message: str) -> web.Response:
    return web.Response(text=message + "\n", status=403, content_type="text/plain")


async def run_action(request: web.Request) -> web.Response:
    settings = request.app[SETTINGS]
    if not settings.allow_actions:
        return _refuse("actions are off: start the viewer with --allow-actions to allow them")
    action = ACTIONS.get(request.match_info["name"])
    if action is None:
        raise web.HTTPNotFound(text="no such action\n")
    origin = request.headers.get("Origin")
    if origin is not None and urllib.parse.urlsplit(origin).netloc != request.host:
        return _refuse("refused: the request comes from another site")
    form = await request.post()
    token, flow_id = form.get("token"), form.get("flow_id")
    if not isinstance(token, str) or not hmac.compare_digest(token, request.app[TOKEN]):
        return _refuse("refused: the form is not one of this viewer's pages")
    if not isinstance(flow_id, str) or not flow_id:
        raise web.HTTPBadRequest(text="flow_id missing\n")
    try:
        await _off_loop(action.run, settings.view, flow_id)
    except ActionRefused as refused:
        return web.Response(text=f"{refused}\n", status=409, content_type="text/plain")
    name = request.match_info["name"]
    raise web.HTTPSeeOther("/flow?" + urllib.parse.urlencode({"id": flow_id, "done": name}))


Handler = Callable[[web.Request], Awaitable[web.StreamResponse]]


@web.middleware
async def guard(request: web.Request, handler: Handler) -> web.StreamResponse:
    """Answers only requests addressed to this server (a page of another site that
    resolves its own name to 127.0.0.1 gets nothing), and keeps the pages out of frames
    and from loading anything but their own files."""
    hosts = request.app[SETTINGS].hosts
    if hosts and request.host not in hosts:
        return web.Response(text="unknown host\n", status=421, content_type="text/plain")
    response = await handler(request)
    response.headers["Content-Security-Policy"] = (
        "default-src 'self'; script-src 'self'; style-src 'self'; frame-ancestors 'none'")
    response.headers["X-Frame-Options"] = "DENY"
    # Not "no-referrer": a browser then sends an action's form with "Origin: null".
    response.headers["Referrer-Policy"] = "same-origin"
    response.headers["Cache-Control"] = "no-store"
    return response


def make_app(settings: Settings) -> web.Application:
    app = web.Application(middlewares=[guard])
    app[SETTINGS] = settings
    app[TOKEN] = secrets.token_urlsafe(24)
    app[TEMPLATES] = _environment()
    app.router.add_get("/", flows_page)
    app.router.add_get("/flow", flow_page)
    app.router.add_post("/actions/{name}", run_action)
    app.router.add_static("/static", os.path.join(HERE, "static"))
    return app


def own_hosts(host: str, port: int) -> frozenset[str]:
    """The Host headers a server at host:port answers: its address, and for a loopback
    address the other names of the loopback host; empty (any) for a wildcard address."""
    if host in ("", "0.0.0.0", "::"):
        return frozenset()
    names: List[str] = [host]
    if host in ("127.0.0.1", "localhost", "::1"):
        names += ["127.0.0.1", "localhost", "[::1]"]
    out = set()
    for name in names:
        shown = f"[{name}]" if ":" in name and not name.startswith("[") else name
        out.add(f"{shown}:{port}")
    return frozenset(out)
