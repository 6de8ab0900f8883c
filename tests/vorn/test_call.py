"""@vorn.call and @vorn.step outside durable functions: the policy applies, exceptions map
to attempt results, failures raise CallError, and the decorated function stays itself."""

import asyncio
import inspect
import logging

import pytest

import vorn
from vorn import CallError

RETRY = {"retry": {"attempts": 3, "schedule": "fixed(100ms)", "on": ["conn", "timeout"]}}


@pytest.fixture
def core():
    return vorn.configure({"target": {"py:test_call.tracked": RETRY, "py:orders": RETRY}},
                          journal=None, paused=True)


class Flaky:
    """Raises the given exceptions in turn, then returns `value`."""

    def __init__(self, *errors, value="done"):
        self.errors = list(errors)
        self.calls = 0
        self.value = value

    def __call__(self):
        self.calls += 1
        if self.errors:
            raise self.errors.pop(0)
        return self.value


class TRACKED:
    behaviour = None


@vorn.call
def tracked():
    return TRACKED.behaviour()


def test_retries_by_the_policy_and_returns_the_functions_own_object(core):
    marker = object()  # not JSON: outside a flow and a cache the object itself comes back
    TRACKED.behaviour = Flaky(ConnectionResetError("reset"), TimeoutError("slow"), value=marker)

    assert tracked() is marker  # the default target: "py:{module}.{qualname}"
    assert TRACKED.behaviour.calls == 3
    target = core.report()["targets"]["py:test_call.tracked"]
    assert (target["calls"], target["attempts"], target["retries"]) == (1, 3, 2)
    assert core.report()["clock_ms"] >= 200  # two waits of the schedule, on the virtual clock


def test_a_failed_call_raises_call_error_from_the_last_exception(core):
    behaviour = Flaky(*(ConnectionRefusedError(f"refused {i}") for i in range(3)))

    @vorn.call("py:orders")
    def flaky():
        return behaviour()

    with pytest.raises(CallError) as caught:
        flaky()
    error = caught.value
    assert (error.code, error.error_class, error.http_status, error.attempts) == (
        "VORN-E010", "conn", None, 3)
    assert isinstance(error.__cause__, ConnectionRefusedError) and "refused 2" in str(error.__cause__)
    assert "ConnectionRefusedError: refused 2" in error.message
    assert error.outcome["result"] == "error" and error.trace is None  # no event feed here
    assert isinstance(error, Exception)


def test_errors_the_policy_does_not_retry_fail_at_once(core):
    behaviour = Flaky(ValueError("bad input"), value="never")

    @vorn.call("py:orders")
    def flaky():
        return behaviour()

    with pytest.raises(CallError) as caught:
        flaky()
    assert (caught.value.code, caught.value.error_class, behaviour.calls) == ("VORN-E015", "other", 1)
    assert isinstance(caught.value.__cause__, ValueError)


def test_not_idempotent_calls_are_observed_not_retried(core):
    behaviour = Flaky(ConnectionResetError("reset"))

    @vorn.call("py:orders", idempotent=False)
    def flaky():
        return behaviour()

    with pytest.raises(CallError) as caught:
        flaky()
    assert (caught.value.code, behaviour.calls) == ("VORN-E014", 1)


def test_an_open_breaker_fails_fast_without_a_cause(core):
    core.configure({"target": {"py:orders": {"breaker": {"failures": 1, "cooldown": "60s"}}}})

    @vorn.call("py:orders")
    def down():
        raise ConnectionRefusedError("down")

    with pytest.raises(CallError):
        down()
    with pytest.raises(CallError) as caught:
        down()
    assert (caught.value.code, caught.value.attempts) == ("VORN-E012", 0)
    assert caught.value.__cause__ is None


def test_keyboard_interrupt_stops_the_call_and_is_raised_again(core):
    behaviour = Flaky(KeyboardInterrupt(), value="never")

    @vorn.call
    def flaky():
        return behaviour()

    with pytest.raises(KeyboardInterrupt):
        flaky()
    assert behaviour.calls == 1


def test_the_function_keeps_its_name_docstring_signature_and_kind():
    def plain(a: int, b: str = "x") -> str:
        """Plain."""
        return b * a

    async def coro(a: int) -> int:
        """Coro."""
        return a

    for fn in (plain, coro):
        for wrapped in (vorn.call(fn), vorn.call()(fn), vorn.step(fn), vorn.call("t", op="X")(fn)):
            assert wrapped.__name__ == fn.__name__ and wrapped.__doc__ == fn.__doc__
            assert inspect.signature(wrapped) == inspect.signature(fn)
            assert inspect.iscoroutinefunction(wrapped) == inspect.iscoroutinefunction(fn)


async def test_async_functions_retry_on_the_event_loop():
    vorn.configure({"target": {"py:orders": {
        "retry": {"attempts": 3, "schedule": "fixed(1ms)", "on": ["timeout"]}}}}, journal=None)
    behaviour = Flaky(asyncio.TimeoutError(), value={"id": 7})

    @vorn.call("py:orders")
    async def fetch(order_id):
        await asyncio.sleep(0)
        return behaviour()

    results = await asyncio.gather(*(fetch(i) for i in range(5)))
    assert results == [{"id": 7}] * 5 and behaviour.calls == 6

    @vorn.call("py:orders")
    async def broken():
        raise OSError("disk")

    with pytest.raises(CallError) as caught:
        await broken()
    assert caught.value.error_class == "other" and isinstance(caught.value.__cause__, OSError)


def test_a_call_inside_a_call_runs_as_a_plain_call(core):
    inner_calls = []

    @vorn.call("py:inner")
    def inner():
        inner_calls.append(1)
        raise ConnectionResetError("inner")

    @vorn.call("py:orders")
    def outer():
        inner()  # the exception reaches the outer function as it was raised

    with pytest.raises(CallError) as caught:
        outer()
    assert caught.value.error_class == "conn" and len(inner_calls) == 3  # outer's retries
    assert "py:inner" not in core.report()["targets"]


def test_a_cached_target_needs_json_results(core):
    core.configure({"target": {"py:prices": {"cache": {"ttl": "60s"}}}})
    calls = []

    @vorn.call("py:prices")
    def price(sku):
        calls.append(sku)
        return {"sku": sku, "price": (9, 90)}

    assert price("a") == {"sku": "a", "price": (9, 90)}  # the function's own object
    assert price("a") == {"sku": "a", "price": [9, 90]}  # from the cache, as JSON
    assert price("b")["sku"] == "b" and calls == ["a", "b"]

    @vorn.call("py:prices")
    def opaque():
        return object()

    with pytest.raises(TypeError, match="the result of .*opaque is not JSON-serialisable"):
        opaque()
    with pytest.raises(TypeError, match="opaque is not JSON-serialisable"):
        opaque()  # the cached stand-in raises again


def _nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


@pytest.mark.parametrize("result, problem", [
    ({"name": "caf\udce9"}, "result['name'] holds a lone surrogate ('\\udce9' at index 3)"),
    ({"\ud800": 1}, "the key result['\\ud800'] holds a lone surrogate"),
    (_nested(300), "is nested more than 256 levels deep"),
], ids=["lone surrogate", "lone surrogate in a key", "too deep"])
def test_results_the_journal_cannot_hold_are_type_errors_not_failures(core, result, problem):
    core.configure({"target": {"py:prices": {"cache": {"ttl": "60s"},
                                             "breaker": {"failures": 1, "cooldown": "60s"}}}})
    runs = []

    @vorn.call("py:prices")
    def quote():
        runs.append(1)
        return result

    for _ in range(2):  # the second from the cache's stand-in
        with pytest.raises(TypeError, match="quote is not JSON-serialisable") as caught:
            quote()
        assert problem in str(caught.value)
    target = core.report()["targets"]["py:prices"]
    assert (runs, target["failures"], target["breaker_state"]) == ([1], 0, "closed")


def test_a_retry_after_longer_than_allowed_ends_the_call_at_once(core):
    import httpx

    def refused(retry_after):
        request = httpx.Request("GET", "https://api.test/orders")
        response = httpx.Response(429, headers={"Retry-After": retry_after}, request=request)
        return httpx.HTTPStatusError("429", request=request, response=response)

    core.configure({"target": {"py:orders": {"retry": {"attempts": 3, "on": ["429"],
                                                       "schedule": "fixed(1ms)"}}}})
    behaviour = Flaky(refused("86400"), refused("86400"), value="never")

    @vorn.call("py:orders")
    def orders():
        return behaviour()

    before = core.report()["clock_ms"]
    with pytest.raises(CallError) as caught:
        orders()
    error = caught.value
    assert (error.code, error.error_class, error.http_status, error.attempts) == (
        "VORN-E015", "other", 429, 1)
    assert error.message.endswith("the server asks to wait 86400 s, more than max_retry_after "
                                  "allows (120 s): not retried")
    assert core.report()["clock_ms"] - before < 1000
    # A wait within the cap is honoured, on the handle's virtual clock.
    vorn.configure(max_retry_after=90000, journal=None, paused=True)
    behaviour.errors = [refused("86400")]
    behaviour.value = "done"
    assert orders() == "done"
    assert core.report()["clock_ms"] - before >= 86_400_000


def test_a_target_no_policy_names_is_warned_about_once(core, caplog):
    @vorn.call("py:unknown.thing")
    def thing():
        return 1

    @vorn.call("py:orders")
    def known():
        return 2

    with caplog.at_level(logging.WARNING, logger="vorn"):
        thing(), thing(), known()
        # Not again after a new policy, nor on a new handle: once per process.
        vorn.configure({"target": {"py:orders": RETRY}}, journal=None, paused=True)
        thing()
        vorn.configure(journal=None, paused=False)
        thing()
    warnings = [r.getMessage() for r in caplog.records if r.name == "vorn"]
    assert warnings == ["target 'py:unknown.thing' matches no key of the policy's target map; "
                        "its calls run with no policy (one attempt; no timeout, breaker, "
                        "rate limit or cache)"]


def test_a_handle_configured_elsewhere_is_judged_by_its_settings(caplog):
    import vorn_core

    other = vorn_core.VornCore(paused=True)
    other.configure({"defaults": {"outbound": {"timeout": "5s"}}})
    bare = vorn_core.VornCore(paused=True)

    @vorn.call("py:x", core=other)
    def covered():
        return 1

    @vorn.call("py:x", core=bare)
    def uncovered():
        return 1

    with caplog.at_level(logging.WARNING, logger="vorn"):
        covered(), uncovered()
    assert [r.getMessage() for r in caplog.records] == [
        "target 'py:x' matches no key of the policy; its calls run with no policy "
        "(one attempt; no timeout, breaker, rate limit or cache)"]
    assert "py:x" in bare.report()["targets"] and "py:x" in other.report()["targets"]


def test_configure_reuses_the_handle_unless_journal_or_clock_change(tmp_path):
    first = vorn.configure({"target": {"py:a": RETRY}}, journal=None, paused=True)
    assert vorn.core() is first
    assert vorn.configure({"target": {"py:b": RETRY}}, journal=None, paused=True) is first
    assert first.layer("py:b", "retry") is not None and first.layer("py:a", "retry") is None
    second = vorn.configure(journal=str(tmp_path / "j.db"), paused=True)
    assert second is not first and second.persistent
    assert second.layer("py:b", "retry") is not None  # the policy in force carries over
    with pytest.raises(Exception, match="VORN-E001"):
        vorn.configure({"target": {"py:c": {"retry": {"attempts": 0}}}}, journal=None)
    assert vorn.core() is second  # a failed configure changes nothing


def test_journaled_reads_need_a_durable_function():
    with pytest.raises(RuntimeError, match=r"vorn.time\(\) is only available inside a durable"):
        vorn.time()
    with pytest.raises(RuntimeError, match="random_bytes"):
        vorn.random_bytes(4)
    with pytest.raises(RuntimeError, match=r"vorn.time_async\(\) is only available inside"):
        asyncio.run(vorn.time_async())
    with pytest.raises(RuntimeError, match="random_bytes_async"):
        asyncio.run(vorn.random_bytes_async(4))


def test_call_error_cites_the_trace_of_the_call_when_the_feed_is_on(monkeypatch, tmp_path):
    import os
    import re
    import subprocess

    monkeypatch.setenv("VORN_EVENTS", "1")
    core = vorn.configure({"target": {"py:orders": RETRY}}, journal=None, paused=True)

    @vorn.call("py:orders")
    def down():
        raise ConnectionRefusedError("down")

    with pytest.raises(CallError) as caught:
        down()
    assert re.fullmatch(r"\S+#\d+", caught.value.trace or "")
    tool = os.environ.get("VORN_TOOL")  # set by ctest: the vorn tool built beside the module
    if tool:
        core.flush_events()
        shown = subprocess.run([tool, "trace", caught.value.trace], cwd=tmp_path,
                               capture_output=True, text=True, timeout=60)
        assert shown.returncode == 0 and "VORN-E010" in shown.stdout, shown


@pytest.mark.parametrize("cached", [False, True], ids=["no-cache", "cached"])
def test_a_call_that_does_not_fit_the_signature_raises_typeerror_before_the_core(cached):
    policy = {"cache": {"ttl": "60s"}} if cached else RETRY
    core = vorn.configure({"target": {"py:orders": policy}}, journal=None, paused=True)

    @vorn.call("py:orders")
    def place(order_id, *, qty):
        return order_id

    @vorn.call("py:orders")
    async def place_async(order_id, *, qty):
        return order_id

    for bad in [(), (1, 2), (1,)]:  # missing, extra, keyword-only missing
        with pytest.raises(TypeError):
            place(*bad)
        with pytest.raises(TypeError):
            asyncio.run(place_async(*bad))
    assert "py:orders" not in core.report()["targets"]
    assert place(1, qty=2) == 1


def test_a_decorated_method_binds_like_a_function(core):
    import gc
    import weakref

    class Orders:
        @vorn.call("py:orders")
        def fetch(self, order_id):
            return (self, order_id)

        @classmethod
        @vorn.call("py:orders")
        def kind(cls, order_id):
            return (cls, order_id)

        @staticmethod
        @vorn.call("py:orders")
        def plain(order_id):
            return order_id

        @vorn.call("py:orders")
        async def fetch_async(self, order_id):
            return (self, order_id)

    orders = Orders()
    assert orders.fetch(7) == (orders, 7) and Orders.fetch(orders, 8) == (orders, 8)
    assert orders.kind(7) == (Orders, 7) and Orders.plain(7) == 7
    assert asyncio.run(orders.fetch_async(7)) == (orders, 7)
    assert core.report()["targets"]["py:orders"]["calls"] == 5

    def recursive():
        @vorn.call("py:orders")
        def countdown(n):
            return countdown(n - 1) if n else "done"  # itself, as a plain call inside
        return countdown

    countdown = recursive()
    assert countdown(3) == "done"
    # It refers to itself through the function's closure: the collector frees the cycle.
    gone = weakref.ref(countdown)
    del countdown
    gc.collect()
    assert gone() is None


@pytest.mark.parametrize("call", [lambda f: f(1), lambda f: f(n=1), lambda f: f(*[1])],
                         ids=["by position", "by keyword", "unpacked"])
def test_each_call_runs_by_the_policy_and_handle_in_force(core, call, tmp_path):
    attempts = []

    @vorn.call("py:counted")
    def counted(n):
        attempts.append(n)
        if len(attempts) % 2:
            raise ConnectionResetError("every other attempt")
        return n

    def attempts_of_a_call():
        attempts.clear()
        try:
            assert call(counted) == 1
        except CallError:
            pass
        return len(attempts)

    core.configure({"target": {"py:counted": RETRY}})
    assert attempts_of_a_call() == 2
    core.configure({"target": {}})
    assert attempts_of_a_call() == 1
    other = vorn.configure({"target": {"py:counted": RETRY}}, journal=str(tmp_path / "j.db"),
                           paused=True)
    assert other is not core and attempts_of_a_call() == 2
    assert [h.report()["targets"]["py:counted"]["calls"] for h in (core, other)] == [2, 1]


@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "async"])
def test_a_call_given_up_is_not_run_again_by_a_policy_that_retries_it(core, asynchronous):
    import httpx

    request = httpx.Request("GET", "https://api.test/orders")
    refusal = httpx.HTTPStatusError("429", request=request, response=httpx.Response(
        429, headers={"Retry-After": "86400"}, request=request))
    core.configure({"target": {"py:orders": {"retry": {"attempts": 3, "on": ["other", "429"],
                                                       "schedule": "fixed(1ms)"}}}})
    behaviour = Flaky(refusal, refusal, refusal)

    if asynchronous:
        @vorn.call("py:orders")
        async def orders():
            return behaviour()
        run = lambda: asyncio.run(orders())  # noqa: E731
    else:
        @vorn.call("py:orders")
        def orders():
            return behaviour()
        run = orders
    with pytest.raises(CallError) as caught:
        run()
    assert (caught.value.error_class, caught.value.http_status) == ("other", 429)
    assert caught.value.__cause__ is refusal and behaviour.calls == 1


async def test_an_async_call_inside_an_async_call_runs_as_a_plain_call(core):
    inner_calls = []

    @vorn.call("py:inner")
    async def inner():
        inner_calls.append(asyncio.current_task())
        raise ConnectionResetError("inner")

    @vorn.call("py:orders")
    async def outer():
        await inner()

    with pytest.raises(CallError) as caught:
        await outer()
    assert caught.value.error_class == "conn" and len(inner_calls) == 3
    assert "py:inner" not in core.report()["targets"]
    # Each attempt ran as a task of its own; the caller's task is not marked.
    assert asyncio.current_task() not in inner_calls and len(set(inner_calls)) == 3
    with pytest.raises(CallError):
        await inner()
    assert "py:inner" in core.report()["targets"]
