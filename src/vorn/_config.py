"""The process's default core handle, the telemetry `vorn` reports through, and the warning
for targets no policy names."""

from __future__ import annotations

import logging
import math
import os
import re
import sys
import threading
import time
import urllib.parse
from typing import TYPE_CHECKING, Any, Mapping, Optional, Tuple, TypedDict

import vorn_core

if TYPE_CHECKING:
    from opentelemetry.metrics import MeterProvider
    from opentelemetry.trace import TracerProvider

    from ._otel import Telemetry
    from ._policy import Policy

logger = logging.getLogger("vorn")

DEFAULT_JOURNAL = os.path.join(".vorn", "journal.db")
# The longest wait a server's Retry-After may impose on a call, in seconds.
DEFAULT_MAX_RETRY_AFTER = 120.0

# ("sqlite", absolute path), ("postgres", location) or None (in memory).
Location = Optional[Tuple[str, str]]


# Both spellings libpq reads; the core's policy grammar accepts both too.
POSTGRES_SCHEMES = ("postgres://", "postgresql://")
_URI_SCHEME = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://")


def parse_location(journal: Optional[str]) -> Location:
    """A journal argument as a location: a path or "file:PATH" (SQLite, made absolute
    against the working directory now), a "postgres://" or "postgresql://" location, or
    None. Any other "scheme://" text raises ValueError (naming the scheme only, since the
    rest may hold a password), rather than becoming a file named after it."""
    if journal is None or journal == "":
        return None
    if journal.startswith(POSTGRES_SCHEMES):
        return ("postgres", journal)
    if journal.startswith("file:"):
        return ("sqlite", os.path.abspath(journal[len("file:"):]))
    scheme = _URI_SCHEME.match(journal)
    if scheme is not None:
        raise ValueError(
            f"journal location with the scheme {scheme.group(0)!r} is not supported: pass a "
            "path, file:PATH, or a postgres:// (or postgresql://) connection URI")
    return ("sqlite", os.path.abspath(journal))


class _Default:
    def __init__(
        self, core: vorn_core.VornCore, location: Location, paused: bool, policy: Any
    ) -> None:
        self.core = core
        self.location = location
        self.paused = paused
        self.policy: Optional[Mapping[str, Any]] = policy


_lock = threading.Lock()
_default: Optional[_Default] = None
_checked: set[tuple[int, str]] = set()
# Counts the changes `configure` makes to the default handle (or its policy), with which the
# targets checked so far are forgotten: what a decorated function worked out for one count is
# worked out again for the next.
epoch = 0
# The targets already warned about as matching no key: once per process and target, not
# again after a new policy or on another handle.
_unmatched_warned: set[str] = set()
# The shadowed keys already warned about, once per process and key.
_shadow_warned: set[str] = set()
# The policy keys vorn does not act on already warned about, once per process and key.
_unused_warned: set[str] = set()
# Target keys that name no network host: a fallback host list means nothing there.
_NOT_HOSTS = ("py:", "ts:", "rs:", "tool:", "mcp:")
# The cap of `max_retry_after` in milliseconds; None when lifted.
_max_retry_after_ms: Optional[int] = round(DEFAULT_MAX_RETRY_AFTER * 1000)


def _retry_after_cap_ms(seconds: float) -> Optional[int]:
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) or math.isnan(seconds) \
            or seconds < 0:
        raise ValueError(f"max_retry_after must be a number of seconds, 0 or more (math.inf "
                         f"for no cap), got {seconds!r}")
    return None if math.isinf(seconds) else round(seconds * 1000)


def retry_after_limit_ms(deadline: Optional[float] = None) -> Tuple[Optional[int], str]:
    """The longest wait a server's Retry-After may ask of a call, in ms (None: no limit),
    and what sets it: `max_retry_after`, or the call's `deadline` (a `time.monotonic()`
    instant) when that leaves less."""
    cap = _max_retry_after_ms
    if deadline is not None:
        left = max(0, int((deadline - time.monotonic()) * 1000))
        if cap is None or left < cap:
            return left, "the call's remaining deadline"
    return cap, "max_retry_after"


def _document(policy: Optional[Mapping[str, Any]], location: Location) -> Optional[dict[str, Any]]:
    """The document to configure: the policy, with a PostgreSQL journal argument as its
    `journal` key unless the policy names a journal itself."""
    if location is not None and location[0] == "postgres":
        document = dict(policy or {})
        document.setdefault("journal", location[1])
        return document
    return None if policy is None else dict(policy)


def configure(
    policy: Optional[Policy] = None,
    *,
    journal: Optional[str] = DEFAULT_JOURNAL,
    paused: bool = False,
    max_retry_after: Optional[float] = None,
    tracer_provider: Optional[TracerProvider] = None,
    meter_provider: Optional[MeterProvider] = None,
) -> vorn_core.VornCore:
    """Creates or reconfigures the process's default core handle and returns it.

    `policy` is applied to the default handle (None keeps the one in force). A new handle
    is made only when `journal` or `paused` differ from the current handle's; it gets the
    given policy, or the one the previous default handle had. `journal` is a path or
    "file:PATH" (an SQLite journal, default ".vorn/journal.db"), a "postgres://" or
    "postgresql://" location, or None for a handle without a journal (no durable
    functions); any other "scheme://" text raises ValueError. `paused=True` runs the
    handle on a virtual clock (tests). A policy or journal that fails raises
    `vorn_core.VornCoreError` and leaves the previous default in place.

    `max_retry_after` (seconds; None keeps the value in force, 120 s at first; `math.inf`
    lifts it) bounds the wait a server's Retry-After may impose on a call through the HTTP
    integrations or `@vorn.call`, in every handle of the process: when a retryable
    response (or status error) asks for longer, or for longer than the call's remaining
    deadline (aiohttp: the session's `ClientTimeout.total`), the call is not retried and
    gives that response (or raises `CallError`) at once.

    Telemetry (OpenTelemetry traces and metrics of flows, steps, calls and attempts; see
    docs/telemetry.md) goes to `tracer_provider` and `meter_provider` when given (for the
    whole process; the meter provider defaults to the global one), else to the OTLP/HTTP
    collector a policy's `telemetry.otlp_endpoint` names (which needs the `otel` extra:
    ImportError otherwise, and nothing changes), else to the application's global tracer
    provider once it has installed one; otherwise there is none and nothing of
    OpenTelemetry is imported."""
    location = parse_location(journal)
    cap = _max_retry_after_ms if max_retry_after is None else _retry_after_cap_ms(max_retry_after)
    endpoint = _otlp_endpoint(policy) if policy is not None else None
    if tracer_provider is not None or meter_provider is not None or endpoint is not None:
        _load_otel()  # before anything changes: the extra may be missing
    with _lock:
        handle = _configure_handle(policy, location, paused, cap)
    if tracer_provider is not None or meter_provider is not None:
        _use_telemetry(tracer_provider, meter_provider, None)
    elif policy is not None and (endpoint is not None or _owned_endpoint() is not None):
        _use_telemetry(None, None, endpoint)
    return handle


def _configure_handle(policy: Optional[Policy], location: Location, paused: bool,
                      cap: Optional[int]) -> vorn_core.VornCore:
    global _default, _max_retry_after_ms, epoch
    current = _default
    if current is not None and current.location == location and current.paused == paused:
        if policy is not None:
            document = _document(policy, location)
            assert document is not None
            current.core.configure(document)
            current.policy = policy
            _checked.clear()
            epoch += 1
            _warn_about(current.core, policy)
        _max_retry_after_ms = cap
        return current.core
    kept = policy if policy is not None else (current.policy if current else None)
    handle = _new_handle(location, paused)
    document = _document(kept, location)
    if document is not None:
        handle.configure(document)
        _warn_about(handle, kept)
    _default = _Default(handle, location, paused, kept)
    _checked.clear()
    epoch += 1
    _max_retry_after_ms = cap
    return handle


def _otlp_endpoint(policy: Mapping[str, Any]) -> Optional[str]:
    block = policy.get("telemetry")
    endpoint = block.get("otlp_endpoint") if isinstance(block, Mapping) else None
    return endpoint if isinstance(endpoint, str) and endpoint else None


# The telemetry in force, None when off; see `active_telemetry`.
telemetry: Optional[Telemetry] = None
# Loaded once an application uses OpenTelemetry; until then there is no global provider.
OTEL_TRACE = "opentelemetry.trace"
_telemetry_lock = threading.Lock()


def _load_otel() -> None:
    try:
        from . import _otel  # noqa: F401
    except ImportError as exc:
        raise ImportError(
            "vorn's telemetry needs OpenTelemetry: pip install \"vorn_core[otel]\" "
            f"({exc})") from exc


def _owned_endpoint() -> Optional[str]:
    current = telemetry
    return current.endpoint if current is not None and current.owned else None


def _use_telemetry(tracer_provider: Optional[TracerProvider],
                   meter_provider: Optional[MeterProvider], endpoint: Optional[str]) -> None:
    """Installs the telemetry of `configure`: the given providers, or ones of our own
    exporting to `endpoint` (kept while the endpoint stays), or none."""
    global telemetry
    from . import _otel

    with _telemetry_lock:
        previous = telemetry
        if tracer_provider is None and meter_provider is None and previous is not None \
                and previous.owned and previous.endpoint == endpoint:
            return
        if tracer_provider is not None or meter_provider is not None:
            telemetry = _otel.Telemetry(tracer_provider, meter_provider)
        elif endpoint is not None:
            own_tracer, own_meter = _otel.own_providers(endpoint)
            telemetry = _otel.Telemetry(own_tracer, own_meter, endpoint=endpoint, owned=True)
        else:
            telemetry = None
    if previous is not None:
        previous.shutdown()


def active_telemetry() -> Optional[Telemetry]:
    """The telemetry calls report through, or None. Costs one check while OpenTelemetry
    is not imported; once an application has installed a global tracer provider of its
    own, it is used."""
    current = telemetry
    if current is not None or OTEL_TRACE not in sys.modules:
        return current
    return _adopt_global_provider()


def _adopt_global_provider() -> Optional[Telemetry]:
    global telemetry
    from . import _otel

    if not _otel.global_provider_set():
        return None
    with _telemetry_lock:
        if telemetry is None:
            telemetry = _otel.Telemetry()
        return telemetry


def flush_telemetry(timeout: float = 10.0) -> bool:
    """Exports the spans and metrics recorded so far and waits for that (at most `timeout`
    seconds); False when some could not be exported in time. With no telemetry, True at
    once. The providers flush on their own, and at exit; this is for a program that must
    know (a test, a job about to be frozen)."""
    current = active_telemetry()
    return True if current is None else current.flush(timeout)


def unused_keys(policy: Mapping[str, Any]) -> list[str]:
    """The keys of `policy` that vorn validates but does not act on: `budget`, `fallback`
    of a target that is no network host, `flows.entrypoints`, `flows.match` and
    `telemetry.console`, as paths ("target.'py:app.f'.fallback")."""
    found: list[str] = []
    defaults = policy.get("defaults") or {}
    for layer in ("outbound", "llm"):
        if (defaults.get(layer) or {}).get("budget") is not None:
            found.append(f"defaults.{layer}.budget")
    for key, block in (policy.get("target") or {}).items():
        block = block or {}
        if block.get("budget") is not None:
            found.append(f"target.{key!r}.budget")
        if block.get("fallback") and key.startswith(_NOT_HOSTS):
            found.append(f"target.{key!r}.fallback")
    flows = policy.get("flows") or {}
    found += [f"flows.{name}" for name in ("entrypoints", "match") if flows.get(name)]
    if "console" in (policy.get("telemetry") or {}):
        found.append("telemetry.console")
    return found


def _warn_about(handle: vorn_core.VornCore, policy: Optional[Mapping[str, Any]]) -> None:
    """Warns, once per process and key, about each key of the policy that no request can
    resolve to, naming the key that takes its requests, and, in one warning, about the
    keys of the policy vorn does not act on."""
    unused = [k for k in unused_keys(policy or {}) if k not in _unused_warned]
    if unused:
        _unused_warned.update(unused)
        logger.warning("policy keys vorn validates but does not act on (kept for other front "
                       "ends): %s", ", ".join(unused))
    for key, by in handle.shadowed_keys():
        if key in _shadow_warned:
            continue
        _shadow_warned.add(key)
        logger.warning(
            "policy key %r never matches: every request it names resolves to %r, which comes "
            "first (see vorn.explain)", key, by)


def _new_handle(location: Location, paused: bool) -> vorn_core.VornCore:
    if location is not None and location[0] == "sqlite":
        return vorn_core.VornCore(paused=paused, journal_path=location[1])
    return vorn_core.VornCore(paused=paused)


def core() -> vorn_core.VornCore:
    """The process's default core handle, made on first use as `configure()` makes it (an
    SQLite journal at .vorn/journal.db, real clock, no policy)."""
    current = _default
    if current is not None:
        return current.core
    return configure()


def resolve(handle: Optional[vorn_core.VornCore]) -> vorn_core.VornCore:
    """`handle`, or the default handle when it is None."""
    return core() if handle is None else handle


def journal_location(handle: vorn_core.VornCore) -> Location:
    """Where the default handle's journal is, as far as this package knows."""
    current = _default
    if current is None or current.core is not handle:
        return None
    named = current.policy.get("journal") if current.policy else None
    if isinstance(named, str):
        return parse_location(named)
    return current.location


def check_target(handle: vorn_core.VornCore, target: str) -> None:
    """Logs a warning, once per process and target, when no key of the policy names
    `target`: its calls then run with the defaults alone or with no policy at all (as the
    core resolves the target). Each handle checks a target once per policy."""
    key = (id(handle), target)
    if key in _checked or target in _unmatched_warned:
        return
    _checked.add(key)
    current = _default
    if current is not None and current.core is handle and current.policy is not None:
        if target in (current.policy.get("target") or {}):
            return
        applies = bool(handle.resolved(target))
        _unmatched_warned.add(target)
        logger.warning(
            "target %r matches no key of the policy's target map; its calls run with %s",
            target, "the defaults only" if applies else _NO_POLICY)
        return
    # A handle configured elsewhere: only the policy it resolves is known.
    if handle.resolved(target):
        return
    _unmatched_warned.add(target)
    logger.warning("target %r matches no key of the policy; its calls run with %s",
                   target, _NO_POLICY)


class Explanation(TypedDict):
    """What `explain` finds: `target`, the target a call runs under; `key`, the policy key
    that matched (None when no key of the target map did, so the defaults alone apply);
    `policy`, the call's effective policy as a target block (`VornCore.resolved`)."""

    target: str
    key: Optional[str]
    policy: dict[str, Any]


def explain(url_or_target: str, method: str = "GET", *,
            core: Optional[vorn_core.VornCore] = None) -> Explanation:
    """Which key of the policy a request or call runs under, and with which policy.

    `url_or_target` is a URL ("https://api.shop.test/orders/1"), resolved as the HTTP
    integrations resolve a request with `method`, or a call target as `@vorn.call` takes
    it ("api.shop.test", "py:app.billing.charge", "llm:openai"; `method` is not used).
    `core` chooses the handle (default `vorn.core()`)."""
    from ._calls import resolve_call_target

    handle = resolve(core)
    if "://" in url_or_target:
        parts = urllib.parse.urlsplit(url_or_target)
        named = parts.hostname or ""
        target = handle.resolve_target(method.upper(), named, parts.scheme.lower() or None,
                                       parts.port, parts.path or "/")
    else:
        named = url_or_target
        target = resolve_call_target(handle, url_or_target)
    return {"target": target, "key": _matched_key(handle, target, named),
            "policy": handle.resolved(target)}


def _matched_key(handle: vorn_core.VornCore, target: str, named: str) -> Optional[str]:
    current = _default
    if current is not None and current.core is handle and current.policy is not None:
        return target if target in (current.policy.get("target") or {}) else None
    # A handle configured elsewhere: a target other than the host named came from a key
    # (or the LLM host map); the host itself counts as a key when some policy applies.
    if target != named:
        return target
    return target if handle.resolved(target) else None


_NO_POLICY = "no policy (one attempt; no timeout, breaker, rate limit or cache)"
