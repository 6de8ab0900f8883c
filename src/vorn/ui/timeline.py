"""A flow's timeline as inline SVG, drawn on the server: a row per step on one time axis,
the step's span from the journal and, when the event feed has its call, a mark per
attempt (coloured by its outcome) and the waits between them (backoff, rate limit).

Every element a reader may look for has a class: `step-row` (with `data-seq`) around a
row, `span` for the step's span, `attempt` (and `attempt-ok`, `attempt-error` or
`attempt-unknown`) for each attempt, `wait` for each wait, `value` for a clock read,
random draw or marker; each carries a <title> that says what it is.
"""

from __future__ import annotations

from typing import Dict, List, Optional, Sequence

from markupsafe import Markup, escape

from .feed import CallTrace
from .journal import StepView

WIDTH = 960
LABEL_WIDTH = 260
ROW_HEIGHT = 24
AXIS_HEIGHT = 28
PLOT_LEFT = LABEL_WIDTH + 10
PLOT_WIDTH = WIDTH - PLOT_LEFT - 20
MIN_MARK = 3.0
# At most this many steps are drawn; the table lists them all.
MAX_ROWS = 200


def duration_text(ms: float) -> str:
    if ms < 1000:
        return f"{ms:.0f} ms"
    if ms < 60_000:
        return f"{ms / 1000:.2f} s"
    return f"{ms / 60_000:.1f} min"


def _nice_step(span: float) -> float:
    """A tick interval of 1, 2 or 5 times a power of ten giving 4 to 10 ticks."""
    raw = span / 6 if span > 0 else 1
    power = 1.0
    while power * 10 <= raw:
        power *= 10
    while power > raw:
        power /= 10
    for factor in (1, 2, 5, 10):
        if power * factor >= raw:
            return power * factor
    return power * 10


class _Scale:
    def __init__(self, t0: int, t1: int) -> None:
        self.t0 = t0
        self.span = max(t1 - t0, 1)

    def x(self, t: float) -> float:
        return PLOT_LEFT + (t - self.t0) / self.span * PLOT_WIDTH

    def width(self, start: float, end: float) -> float:
        return max(self.x(end) - self.x(start), MIN_MARK)


def _attempt_title(trace: CallTrace, index: int) -> str:
    attempt = trace.attempts[index]
    end = attempt.end if attempt.end is not None else attempt.start
    if attempt.outcome == "ok":
        outcome = "ok"
    elif attempt.outcome is None:
        outcome = "outcome not in the feed"
    elif attempt.http_status is not None:
        outcome = f"failed: {attempt.outcome}, HTTP {attempt.http_status}"
    else:
        outcome = f"failed: {attempt.outcome}"
    return f"attempt {attempt.number}: {outcome}, {duration_text(end - attempt.start)}"


def _attempt_class(outcome: Optional[str]) -> str:
    if outcome == "ok":
        return "attempt attempt-ok"
    return "attempt attempt-unknown" if outcome is None else "attempt attempt-error"


def draw(steps: Sequence[StepView], traces: Dict[int, CallTrace], now_ms: int) -> Markup:
    """The SVG of `steps` (the first MAX_ROWS), with the attempts of the calls in
    `traces` (by seq)."""
    rows = list(steps[:MAX_ROWS])
    if not rows:
        return Markup("")
    times: List[int] = []
    for step in rows:
        times += [step.started_at, step.ended_at if step.ended_at is not None else now_ms]
        trace = traces.get(step.seq)
        if trace is not None:
            times += [trace.start, trace.end if trace.end is not None else trace.start]
            times += [w.start + w.ms for w in trace.waits]
    scale = _Scale(min(times), max(times))
    height = AXIS_HEIGHT + ROW_HEIGHT * len(rows) + 8
    out: List[str] = [
        f'<svg class="timeline" xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" '
        f'height="{height}" viewBox="0 0 {WIDTH} {height}" role="img" '
        f'aria-label="timeline of {len(rows)} steps">']
    out += _axis(scale, height)
    for row, step in enumerate(rows):
        out += _row(step, traces.get(step.seq), scale, AXIS_HEIGHT + row * ROW_HEIGHT, now_ms)
    out.append("</svg>")
    return Markup("".join(out))


def _axis(scale: _Scale, height: int) -> List[str]:
    tick = _nice_step(scale.span)
    out = ['<g class="axis">']
    t = 0.0
    while t <= scale.span + 1e-9:
        x = scale.x(scale.t0 + t)
        out.append(f'<line x1="{x:.1f}" y1="{AXIS_HEIGHT - 6}" x2="{x:.1f}" y2="{height}"/>')
        out.append(f'<text x="{x:.1f}" y="{AXIS_HEIGHT - 10}" text-anchor="middle">'
                   f'+{escape(duration_text(t))}</text>')
        t += tick
    out.append("</g>")
    return out


def _row(step: StepView, trace: Optional[CallTrace], scale: _Scale, y: int,
         now_ms: int) -> List[str]:
    mid = y + ROW_HEIGHT / 2
    label = f"{step.seq}  {step.method} {step.path}" if step.method else \
        f"{step.seq}  {step.step_key}"
    shown = label if len(label) <= 38 else label[:37] + "\u2026"
    out = [f'<g class="step-row status-{escape(step.status)}" data-seq="{step.seq}">',
           f'<text class="label" x="4" y="{mid + 4:.1f}">{escape(shown)}'
           f'<title>{escape(step.step_key)}</title></text>']
    end = step.ended_at if step.ended_at is not None else now_ms
    if step.kind != "effect":
        x = scale.x(step.started_at)
        out.append(f'<path class="value" d="M{x:.1f} {mid - 5:.1f} l5 5 l-5 5 l-5 -5 z">'
                   f'<title>{escape(step.kind)} {escape(step.step_key)}</title></path>')
        out.append("</g>")
        return out
    state = "running" if step.ended_at is None else step.status
    out.append(
        f'<rect class="span span-{escape(state)}" x="{scale.x(step.started_at):.1f}" '
        f'y="{y + 5}" width="{scale.width(step.started_at, end):.1f}" '
        f'height="{ROW_HEIGHT - 10}" rx="2"><title>step {step.seq}: {escape(state)}, '
        f'{step.attempts} attempt{"s" if step.attempts != 1 else ""}, '
        f'{escape(duration_text(end - step.started_at))}</title></rect>')
    if trace is None:
        out.append("</g>")
        return out
    for wait in trace.waits:
        out.append(
            f'<rect class="wait wait-{escape(wait.kind)}" x="{scale.x(wait.start):.1f}" '
            f'y="{mid - 2:.1f}" width="{scale.width(wait.start, wait.start + wait.ms):.1f}" '
            f'height="4"><title>{escape(wait.kind)} {escape(duration_text(wait.ms))}'
            f'</title></rect>')
    for index, attempt in enumerate(trace.attempts):
        a_end = attempt.end if attempt.end is not None else attempt.start
        out.append(
            f'<rect class="{_attempt_class(attempt.outcome)}" data-attempt="{attempt.number}" '
            f'x="{scale.x(attempt.start):.1f}" y="{y + 2}" '
            f'width="{scale.width(attempt.start, a_end):.1f}" height="{ROW_HEIGHT - 4}" rx="1">'
            f'<title>{escape(_attempt_title(trace, index))}</title></rect>')
    out.append("</g>")
    return out
