"""`@vorn.call` and `@vorn.step`: a function whose every call runs through the core.

Step keys. Inside a durable function every call is a step of its flow, keyed
"{target}#{args_hash}": the call site's target and the hash of the call's own arguments
(`vorn._hashing`), so a resumed run that makes its calls in another order, or with other
arguments, meets a recorded step under another key and is stopped as nondeterminism
("VORN-E031"), instead of being handed another call's recorded result.
"""

from __future__ import annotations

import asyncio
import functools
import inspect
import math
import sys
from typing import (TYPE_CHECKING, Any, Awaitable, Callable, Optional, Protocol, TypeVar, Union,
                    overload)

import vorn_core

from . import _config
from ._context import FlowScope, current_flow, in_effect
from ._errors import (CallError, attempt_error, give_up_on_long_wait, raise_if_cancelled,
                      unreadable_step)
from ._hashing import ArgsHasher
from ._names import module_name

if TYPE_CHECKING:
    from typing_extensions import ParamSpec

    from vorn_core import AttemptResult, Outcome, Request, VornCore

    from ._http import HttpCall

    P = ParamSpec("P")

R = TypeVar("R")

FRONT_END_PREFIXES = ("py:", "ts:", "rs:", "llm:", "tool:", "mcp:")
# The payload that stands in the journal (or the cache) for a result that could not be
# stored as JSON; replaying it raises the TypeError again.
UNSERIALISABLE = "vorn.unserialisable"


# The result of a successful attempt whose value nothing records (no flow, no cache): the
# value stays with the call. The core only reads it.
_OK_UNRECORDED: AttemptResult = {"status": "ok", "payload": None}

# The deepest nesting the core converts (a list or dict inside 256 others).
MAX_NESTING = 256


def _text_problem(text: str, what: str) -> Optional[str]:
    """Why `text` cannot be stored (it is not valid UTF-8: a lone surrogate), or None."""
    if text.isascii():
        return None
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as exc:
        return (f"{what} holds a lone surrogate ({text[exc.start]!r} at index {exc.start}), "
                "which is not valid UTF-8")
    return None


def json_problem(value: object, path: str = "result", depth: int = 0) -> Optional[str]:
    """Where `value` stops being JSON the journal can hold and give back unchanged, or
    None. Tuples are accepted and come back as lists; strings (keys included) must be
    valid UTF-8, and nesting at most 256 levels deep."""
    if value is None or isinstance(value, bool):
        return None
    if isinstance(value, str):
        return _text_problem(value, path)
    if isinstance(value, int):
        return None if -(2**63) <= value < 2**64 else f"{path} is an integer out of range"
    if isinstance(value, float):
        return None if math.isfinite(value) else f"{path} is {value!r}"
    if depth > MAX_NESTING and isinstance(value, (list, tuple, dict)):
        root = path.split("[", 1)[0]
        return f"{root} is nested more than {MAX_NESTING} levels deep"
    if isinstance(value, (list, tuple)):
        for index, item in enumerate(value):
            problem = json_problem(item, f"{path}[{index}]", depth + 1)
            if problem:
                return problem
        return None
    if isinstance(value, dict):
        for key, item in value.items():
            if not isinstance(key, str):
                return f"{path} has a key of type {type(key).__name__}"
            problem = _text_problem(key, f"the key {path}[{key!r}]") or json_problem(
                item, f"{path}[{key!r}]", depth + 1)
            if problem:
                return problem
        return None
    return f"{path} is of type {type(value).__module__}.{type(value).__qualname__}"


def cache_applies(core: VornCore, target: str) -> bool:
    block = core.resolved(target).get("cache")
    return isinstance(block, dict) and block.get("mode") != "off"


def resolve_call_target(core: VornCore, target: str) -> str:
    """A front-end key ("py:...", "llm:...", ...) is the policy key itself; a host goes
    through the core's target resolution like an HTTP request's."""
    if target.startswith(FRONT_END_PREFIXES):
        return target
    return core.resolve_target("CALL", target)


class CallState:
    """What the attempts of one call leave behind for its result. A call's state is an
    instance of the class `for_calls` makes for its function: what the calls share is
    that class's, so that making one costs no more than an empty object."""

    # The function's name, whether its results are journaled or cached (as JSON), and
    # whether its calls are retried.
    name: str
    json_needed: bool
    idempotent: bool
    # Until an attempt sets them (most calls set one or two: a class default costs a call
    # nothing to make).
    value: Any = None
    has_value = False
    problem: Optional[str] = None
    last_exc: Optional[BaseException] = None
    stop: Optional[BaseException] = None
    # The attempt that gave the call up over a Retry-After too long to wait for.
    given_up: Optional[AttemptResult] = None

    @classmethod
    def for_calls(cls, name: str, json_needed: bool, idempotent: bool) -> type[CallState]:
        """The class of the states of one function's calls."""
        return type(cls.__name__, (cls,), {"name": name, "json_needed": json_needed,
                                           "idempotent": idempotent})

    def ok(self, value: object) -> AttemptResult:
        self.value = value
        self.has_value = True
        if not self.json_needed:
            return _OK_UNRECORDED
        problem = self.problem = None if value is None else json_problem(value)
        return {"status": "ok", "payload": {UNSERIALISABLE: problem} if problem else value}

    def failed(self, exc: Exception) -> AttemptResult:
        self.last_exc = exc
        result = attempt_error(exc)
        if self.idempotent:  # the core waits only before retrying an idempotent call
            limit_ms, limit = _config.retry_after_limit_ms()
            if give_up_on_long_wait(result, limit_ms, limit):
                self.given_up = result
        return result

    def interrupted(self, exc: BaseException) -> None:
        """An attempt stopped by a BaseException (Ctrl-C, SystemExit): it goes on through
        the core, which leaves a flow's step running for recovery, and the call raises it
        again rather than making another attempt. Task cancellation is the core's."""
        if not isinstance(exc, asyncio.CancelledError):
            self.stop = exc

    def not_serialisable(self, problem: object) -> TypeError:
        return TypeError(
            f"the result of {self.name} is not JSON-serialisable ({problem}); a step's "
            "result is journaled (or cached) as JSON: return dicts, lists, strings, "
            "numbers, booleans or None")

    def result(self, outcome: Outcome) -> Any:
        if self.stop is not None:
            raise self.stop
        if outcome["result"] == "ok":
            if self.has_value and not outcome["from_cache"] and not outcome.get("replayed"):
                if self.problem:
                    raise self.not_serialisable(self.problem)
                return self.value
            if "payload" not in outcome:  # recorded, but it does not decode
                raise unreadable_step(outcome, self.name)
            payload = outcome["payload"]
            if isinstance(payload, dict) and len(payload) == 1 and UNSERIALISABLE in payload:
                raise self.not_serialisable(payload[UNSERIALISABLE])
            return payload
        raise_if_cancelled(outcome)
        raise CallError(outcome) from self.last_exc


class Guarded(Protocol):
    """What the attempts of one call share (`CallState`, `vorn._http.HttpCall`): the
    BaseException that stopped an attempt, the attempt that gave the call up, and how an
    exception or an interruption becomes the attempt's result."""

    stop: Optional[BaseException]
    given_up: Optional[AttemptResult]

    def failed(self, exc: Exception) -> AttemptResult: ...
    def interrupted(self, exc: BaseException) -> None: ...


def effect_of(guard: Guarded, body: Callable[[], AttemptResult]) -> Callable[[int], AttemptResult]:
    """The effect the core runs for each attempt of a call: `body` inside the call (the
    calls it makes are plain calls), with an exception made the attempt's result. An
    attempt after one stopped by a BaseException raises it again; one after the call was
    given up over a long Retry-After gives that result again without running `body`."""

    def effect(attempt: int) -> AttemptResult:
        if guard.stop is not None:
            raise guard.stop
        if guard.given_up is not None:
            return guard.given_up
        token = in_effect.set(True)
        try:
            return body()
        except Exception as exc:
            return guard.failed(exc)
        except BaseException as exc:
            guard.interrupted(exc)
            raise
        finally:
            in_effect.reset(token)

    return effect


def async_effect_of(guard: Guarded, body: Callable[[], Awaitable[AttemptResult]],
                    ) -> Callable[[int], Awaitable[AttemptResult]]:
    """`effect_of` for a body that is awaited."""

    async def effect(attempt: int) -> AttemptResult:
        if guard.stop is not None:
            raise guard.stop
        if guard.given_up is not None:
            return guard.given_up
        token = in_effect.set(True)
        try:
            return await body()
        except Exception as exc:
            return guard.failed(exc)
        except BaseException as exc:
            guard.interrupted(exc)
            raise
        finally:
            in_effect.reset(token)

    return effect


def run_sync(
    scope: Optional[FlowScope],
    core: VornCore,
    request: Request,
    effect: Callable[[int], AttemptResult],
    idempotency_key: Optional[str] = None,
    http: Optional[HttpCall] = None,
) -> Outcome:
    """Runs the call through the core (as a step of the flow in `scope`, when there is
    one), with telemetry when it is on; `http` describes an HTTP request's call."""
    tel = _config.telemetry
    if tel is None and _config.OTEL_TRACE not in sys.modules:  # no telemetry: no more to do
        if scope is not None:
            return scope.execute(request, effect, idempotency_key)
        return core.execute(request, effect, idempotency_key)
    if scope is not None:
        scope.check_blocking(f"the synchronous call {request['op']!r}")
    if tel is None:
        tel = _config.active_telemetry()
    if tel is None:
        if scope is not None:
            scope.next_seq()
            return scope.flow.execute(request, effect, idempotency_key)
        return core.execute(request, effect, idempotency_key)
    traced = tel.call(scope, request, http)
    execute = core.execute if scope is None else scope.flow.execute
    try:
        outcome = execute(request, traced.sync_effect(effect), idempotency_key)
    except BaseException as exc:
        traced.raised(exc)
        raise
    traced.ended(outcome)
    return outcome


async def run_async(
    scope: Optional[FlowScope],
    core: VornCore,
    request: Request,
    effect: Callable[[int], Awaitable[AttemptResult]],
    idempotency_key: Optional[str] = None,
    http: Optional[HttpCall] = None,
) -> Outcome:
    """`run_sync` for asynchronous effects."""
    tel = _config.telemetry
    if tel is None and _config.OTEL_TRACE in sys.modules:
        tel = _config.active_telemetry()
    traced = None if tel is None else tel.call(scope, request, http)
    if traced is not None:
        effect = traced.async_effect(effect)
    elif scope is not None:
        scope.next_seq()
    try:
        if scope is None:
            outcome = await core.execute_async(request, effect, idempotency_key)
        else:
            scope.async_started()
            try:
                outcome = await scope.flow.execute_async(request, effect, idempotency_key)
            finally:
                scope.async_ended()
    except BaseException as exc:
        if traced is not None:
            traced.raised(exc)
        raise
    if traced is not None:
        traced.ended(outcome)
    return outcome


def _decorate(
    fn: Callable[..., Any],
    target: Optional[str],
    op: Optional[str],
    idempotent: Optional[bool],
    handle: Optional[VornCore],
    verb: str,
) -> Callable[..., Any]:
    name = fn.__qualname__
    key = target or f"py:{module_name(fn)}.{name}"
    label = op or f"{verb} {name}"
    repeatable = True if idempotent is None else idempotent
    hasher = ArgsHasher(fn, strict=False)
    args_hash = hasher.digest
    # The states of calls whose results are journaled or cached, and of the others.
    recorded_state = CallState.for_calls(name, True, repeatable)
    plain_state = CallState.for_calls(name, False, repeatable)
    # The numbers of positional arguments a call without keyword arguments may pass, at
    # least and at most, when that is all it takes to fit the signature (else none).
    least, most = hasher.positional_fit or (1, 0)
    # What the calls worked out from the policy last: (the policy's generation, the
    # configuration's epoch, the target, whether a cache applies to it). A generation names
    # one policy of one handle, so a call on another handle, or after a new policy, works it
    # out again. One tuple, replaced whole: threads may call at once.
    plan: tuple[int, int, str, bool] = (0, -1, "", False)

    def replan(core: VornCore) -> tuple[int, int, str, bool]:
        """The plan for the policy in force on `core`, kept for the calls after."""
        nonlocal plan
        epoch = _config.epoch
        generation = core.policy_generation
        resolved = resolve_call_target(core, key)
        _config.check_target(core, resolved)
        plan = (generation, epoch, resolved, cache_applies(core, resolved))
        return plan

    def prepare(args: tuple[Any, ...], kwargs: dict[str, Any]) -> tuple[
            Optional[FlowScope], VornCore, Request, CallState]:
        scope = current_flow.get()
        core = scope.core if scope is not None else _config.resolve(handle)
        generation, epoch, resolved, cached = plan
        if generation != core.policy_generation or epoch != _config.epoch:
            generation, epoch, resolved, cached = replan(core)
        # The argument hash keys a step and a cache entry, and nothing else: a call outside
        # a flow to a target without a cache needs none.
        if scope is not None or cached:
            return scope, core, {"v": 1, "target": resolved, "op": label,
                                 "idempotent": repeatable, "args_hash": args_hash(args, kwargs)
                                 }, recorded_state()
        if kwargs or not least <= len(args) <= most:
            hasher.bound(args, kwargs)  # a call that does not fit raises TypeError here
        return scope, core, {"v": 1, "target": resolved, "op": label, "idempotent": repeatable
                             }, plain_state()

    def plan_target(core: VornCore) -> tuple[str, bool]:
        _, _, resolved, cached = replan(core)
        return resolved, cached

    def wrap(fallback: Callable[..., Any], asynchronous: bool) -> Callable[..., Any]:
        """The core's wrapper of `fn`. The calls it takes whole (outside a flow, no
        telemetry, no cache, the arguments fitting by position) run the function as the
        effect and give its value without Python in between; every other call goes to
        `fallback`."""
        return vorn_core.VornCore.call_wrapper(
            fn, fallback, plan_target, plain_state,
            in_effect, current_flow, _config, handle, label, repeatable, least, most,
            asynchronous)

    if inspect.iscoroutinefunction(fn):
        @functools.wraps(fn)
        async def async_wrapper(*args: Any, **kwargs: Any) -> Any:
            if in_effect.get():
                return await fn(*args, **kwargs)
            scope, core, request, state = prepare(args, kwargs)

            async def effect(attempt: int) -> AttemptResult:
                # As `async_effect_of` makes it, with the body inline.
                if attempt > 1:
                    if state.stop is not None:
                        raise state.stop
                    if state.given_up is not None:
                        return state.given_up
                token = in_effect.set(True)
                try:
                    return state.ok(await fn(*args, **kwargs))
                except Exception as exc:
                    return state.failed(exc)
                except BaseException as exc:
                    state.interrupted(exc)
                    raise
                finally:
                    in_effect.reset(token)

            if scope is None and _config.telemetry is None and \
                    _config.OTEL_TRACE not in sys.modules:
                return state.result(await core.execute_async(request, effect))
            return state.result(await run_async(scope, core, request, effect))

        start = wrap(async_wrapper, True)

        @functools.wraps(fn)
        async def awaited(*args: Any, **kwargs: Any) -> Any:
            return await start(*args, **kwargs)

        return awaited

    @functools.wraps(fn)
    def wrapper(*args: Any, **kwargs: Any) -> Any:
        if in_effect.get():
            return fn(*args, **kwargs)
        scope = current_flow.get()
        if scope is None:
            scope, core, request, state = prepare(args, kwargs)
        else:  # a step of the flow, as `prepare` makes it
            core = scope.core
            generation, epoch, resolved, _ = plan
            if generation != core.policy_generation or epoch != _config.epoch:
                resolved = replan(core)[2]
            request = {"v": 1, "target": resolved, "op": label, "idempotent": repeatable,
                       "args_hash": args_hash(args, kwargs)}
            state = recorded_state()

        def effect(attempt: int) -> AttemptResult:
            # As `effect_of` makes it, with the body inline.
            if attempt > 1:
                if state.stop is not None:
                    raise state.stop
                if state.given_up is not None:
                    return state.given_up
            token = in_effect.set(True)
            try:
                return state.ok(fn(*args, **kwargs))
            except Exception as exc:
                return state.failed(exc)
            except BaseException as exc:
                state.interrupted(exc)
                raise
            finally:
                in_effect.reset(token)

        if _config.telemetry is None and _config.OTEL_TRACE not in sys.modules:
            if scope is None:
                return state.result(core.execute(request, effect))
            return state.result(scope.execute(request, effect))
        return state.result(run_sync(scope, core, request, effect))

    return functools.update_wrapper(wrap(wrapper, False), fn)


@overload
def call(target: Callable[P, R], /) -> Callable[P, R]: ...
@overload
def call(
    target: Optional[str] = None,
    *,
    op: Optional[str] = None,
    idempotent: Optional[bool] = None,
    core: Optional[VornCore] = None,
) -> Callable[[Callable[P, R]], Callable[P, R]]: ...


def call(
    target: Union[str, Callable[..., Any], None] = None,
    *,
    op: Optional[str] = None,
    idempotent: Optional[bool] = None,
    core: Optional[VornCore] = None,
) -> Any:
    """Runs every call of the decorated function (sync or `async def`) through the core:
    the target's retries, timeout, breaker, rate limit and cache apply, and inside a
    durable function each call is a journaled step.

    `target` is the policy key (default "py:{module}.{qualname}"); a front-end key such as
    "py:..." or "llm:..." is used as it is, a host name goes through the core's target
    resolution. `op` labels the call in messages and events (default "CALL {qualname}").
    `idempotent` (default True: decorating a function asks for its retries) False makes
    the core observe a failure without retrying it. `core` chooses the handle outside
    durable functions (default `vorn.core()`); inside one, calls run on the flow's handle.

    The function keeps its name, docstring, signature and coroutine-ness, and a call
    returns the function's own return value. Exceptions become attempt results (table in
    `vorn._errors`); a failed call raises `vorn.CallError` from the last exception. Inside
    a durable function (or when the target is cached) the result must be JSON-serialisable:
    otherwise the call raises TypeError naming the function, and so does its replay.
    A call made inside another call's function runs as a plain call of the function."""
    if callable(target):
        return _decorate(target, None, op, idempotent, core, "CALL")

    def decorate(fn: Callable[..., Any]) -> Callable[..., Any]:
        return _decorate(fn, target, op, idempotent, core, "CALL")

    return decorate


@overload
def step(target: Callable[P, R], /) -> Callable[P, R]: ...
@overload
def step(
    target: Optional[str] = None,
    *,
    op: Optional[str] = None,
    idempotent: Optional[bool] = None,
    core: Optional[VornCore] = None,
) -> Callable[[Callable[P, R]], Callable[P, R]]: ...


def step(
    target: Union[str, Callable[..., Any], None] = None,
    *,
    op: Optional[str] = None,
    idempotent: Optional[bool] = None,
    core: Optional[VornCore] = None,
) -> Any:
    """Makes the decorated function (sync or `async def`) a journaled step of the durable
    function that calls it: on a resumed run its recorded return value is given back and
    the function does not run again. The return value must be JSON-serialisable (dicts
    with string keys, lists, tuples (given back as lists), strings, numbers, booleans,
    None): otherwise the call raises TypeError naming the function; the step is then
    journaled as done without a value, and its replay raises the same TypeError. Outside a
    durable function the step runs as a plain `vorn.call`. Arguments as `vorn.call`; `op`
    defaults to "STEP {qualname}"."""
    if callable(target):
        return _decorate(target, None, op, idempotent, core, "STEP")

    def decorate(fn: Callable[..., Any]) -> Callable[..., Any]:
        return _decorate(fn, target, op, idempotent, core, "STEP")

    return decorate
