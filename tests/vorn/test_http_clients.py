"""Each HTTP client integration against the local shop server: retryable statuses are
retried by the policy, other statuses are responses, a status the policy gives up on comes
back as that response, connection failures and open breakers raise CallError, and cached
responses are rebuilt as the client's own response objects."""

import asyncio
import datetime
import email.utils
import json
import math
import socket
import urllib.parse

import pytest

import vorn
from clients import CLIENTS
from vorn import CallError

RETRY = {"attempts": 3, "schedule": "fixed(10ms)", "on": ["conn", "timeout", "408", "429", "5xx"]}


@pytest.fixture(params=CLIENTS, ids=lambda c: c.name)
def client(request):
    return request.param


@pytest.fixture
def core(client):
    # Synchronous calls wait on the handle's virtual clock; asynchronous ones on real time.
    return vorn.configure({"target": {"127.0.0.1": {"retry": RETRY}}}, journal=None,
                          paused=not client.is_async)


def hits(shop, path_prefix):
    return sum(1 for r in shop.state.requests if r["path"].startswith(path_prefix))


@pytest.mark.parametrize("status", [503, 429, 408])
def test_retryable_statuses_are_retried(client, core, shop, status):
    reply = client.send("GET", f"{shop.url}/flaky?key=k&fail=2&status={status}")
    assert reply.status == 200 and json.loads(reply.body)["n"] == 3
    assert core.report()["targets"]["127.0.0.1"]["retries"] == 2


def test_a_status_the_policy_gives_up_on_is_returned(client, core, shop):
    reply = client.send("GET", f"{shop.url}/status/503")
    assert reply.status == 503 and json.loads(reply.body) == {"status": 503}
    assert hits(shop, "/status/503") == 3
    with pytest.raises(client.status_error):
        client.raise_for_status(reply.response)


def test_other_statuses_are_responses_at_once(client, core, shop):
    reply = client.send("GET", f"{shop.url}/status/404")
    assert reply.status == 404 and json.loads(reply.body) == {"status": 404}
    assert hits(shop, "/status/404") == 1
    target = core.report()["targets"]["127.0.0.1"]
    assert (target["successes"], target["failures"]) == (1, 0)


def test_posts_are_not_retried_unless_declared_idempotent(client, core, shop):
    reply = client.send("POST", f"{shop.url}/flaky?key=p&fail=1", body=b"x")
    assert reply.status == 503 and hits(shop, "/flaky?key=p") == 1
    reply = client.send("POST", f"{shop.url}/flaky?key=q&fail=1", body=b"y", idempotent=True)
    assert reply.status == 200 and json.loads(reply.body) == {"n": 2, "method": "POST", "body": "y"}
    reply = client.send("DELETE", f"{shop.url}/flaky?key=r&fail=1", idempotent=False)
    assert reply.status == 503 and hits(shop, "/flaky?key=r") == 1
    assert all("Vorn-Idempotent" not in r["headers"] for r in shop.state.requests)


def test_connection_failures_raise_call_error(client, core):
    with socket.socket() as sock:  # a port nobody listens on
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    with pytest.raises(CallError) as caught:
        client.send("GET", f"http://127.0.0.1:{port}/orders")
    error = caught.value
    assert (error.code, error.error_class, error.attempts) == ("VORN-E010", "conn", 3)
    assert error.message.startswith("GET /orders failed 3/3 attempts (last: conn)")
    assert isinstance(error.__cause__, client.transport_errors)


def test_client_timeouts_are_timeouts(client, core, shop):
    with pytest.raises(CallError) as caught:
        client.send("GET", f"{shop.url}/slow?ms=2000", timeout=0.2)
    assert (caught.value.error_class, caught.value.attempts) == ("timeout", 3)


def test_an_open_breaker_raises_call_error(client, core, shop):
    core.configure({"target": {"127.0.0.1": {"breaker": {"failures": 1, "cooldown": "60s"}}}})
    assert client.send("GET", f"{shop.url}/status/500").status == 500
    with pytest.raises(CallError) as caught:
        client.send("GET", f"{shop.url}/status/500")
    assert (caught.value.code, caught.value.attempts) == ("VORN-E012", 0)
    assert hits(shop, "/status/500") == 1


def test_cached_responses_are_rebuilt_with_every_header_value(client, core, shop):
    core.configure({"target": {"127.0.0.1": {"cache": {"ttl": "60s"}}}})
    first = client.send("GET", f"{shop.url}/multi")
    second = client.send("GET", f"{shop.url}/multi")
    assert hits(shop, "/multi") == 1
    for reply in (first, second):
        assert reply.status == 200 and json.loads(reply.body) == {"multi": True}
        values = [v for k, v in reply.headers if k.lower() == "x-multi"]
        assert values in (["one", "two"], ["one, two"])  # requests joins repeated headers
    assert type(second.response) is type(first.response)

    client.send("GET", f"{shop.url}/gzip")
    cached = client.send("GET", f"{shop.url}/gzip")
    assert hits(shop, "/gzip") == 1
    assert json.loads(cached.body) == {"compressed": True}
    names = {k.lower(): v for k, v in cached.headers}
    assert "content-encoding" not in names and names["content-length"] == str(len(cached.body))

    client.send("GET", f"{shop.url}/status/404")
    missing = client.send("GET", f"{shop.url}/status/404")  # a 404 is a response: cached too
    assert hits(shop, "/status/404") == 1 and missing.status == 404
    with pytest.raises(client.status_error):
        client.raise_for_status(missing.response)


def test_a_live_response_comes_decoded_with_its_own_headers(client, core, shop):
    # Nothing records these (no cache, no flow): each answer is the live response.
    multi = client.send("GET", f"{shop.url}/multi")
    values = [v for k, v in multi.headers if k.lower() == "x-multi"]
    assert multi.status == 200 and values in (["one", "two"], ["one, two"])
    packed = client.send("GET", f"{shop.url}/gzip")
    assert json.loads(packed.body) == {"compressed": True}
    names = {k.lower(): v for k, v in packed.headers}
    if client.name.startswith("httpx"):  # rebuilt: the body as decoded, its length given
        assert "content-encoding" not in names
        assert names["content-length"] == str(len(packed.body))
    else:  # the client's own response, which decodes as it reads
        assert names["content-encoding"] == "gzip"
    assert hits(shop, "/multi") == hits(shop, "/gzip") == 1


def test_the_poll_layer_judges_the_response_envelope(client, core, shop):
    core.configure({"target": {"127.0.0.1": {"poll": {
        "interval": "10ms", "deadline": "10s", "until": {"field": "state", "terminal": ["done"]}}}}})
    reply = client.send("GET", f"{shop.url}/poll?key={client.name}&done_after=3")
    assert json.loads(reply.body) == {"state": "done", "n": 3}


def test_a_policy_pattern_key_names_the_target(client, shop):
    port = shop.url.rsplit(":", 1)[1]
    core = vorn.configure({"target": {f"POST 127.0.0.1:{port}/charge": {"retry": RETRY}}},
                          journal=None, paused=not client.is_async)
    client.send("POST", f"{shop.url}/charge", body=b"{}")
    client.send("GET", f"{shop.url}/ok")
    assert set(core.report()["targets"]) == {f"POST 127.0.0.1:{port}/charge", "127.0.0.1"}


def test_retry_after_is_honoured(shop):
    # On the handle's virtual clock: the 2 s the server asks for pass without waiting.
    from clients import HttpxSync, Requests

    for client in (HttpxSync(), Requests()):
        core = vorn.configure({"target": {"127.0.0.1": {"retry": RETRY}}}, journal=None,
                              paused=True)
        before = core.report()["clock_ms"]
        reply = client.send("GET", f"{shop.url}/flaky?key={client.name}&fail=1&status=429"
                                   "&retry_after=2")
        assert reply.status == 200
        assert core.report()["clock_ms"] - before >= 2000
        vorn.configure(journal=None, paused=False)  # a new handle for the next client


def _send_within(client, *args, seconds=30, **kwargs):
    """One request, given up after `seconds` of real time (an asynchronous client waits on
    real time: a wait of a day would otherwise hang the suite)."""
    if not client.is_async:
        return client.send(*args, **kwargs)
    return asyncio.run(asyncio.wait_for(client.asend(*args, **kwargs), seconds))


@pytest.mark.parametrize("retry_after", [
    "86400", email.utils.format_datetime(datetime.datetime.now(datetime.timezone.utc)
                                         + datetime.timedelta(days=365), usegmt=True)],
    ids=["a day", "a date a year ahead"])
def test_a_retry_after_beyond_the_cap_gives_the_response_at_once(client, core, shop, retry_after):
    before = core.report()["clock_ms"]
    query = urllib.parse.urlencode({"key": "ra", "fail": 3, "status": 429,
                                    "retry_after": retry_after})
    reply = _send_within(client, "GET", f"{shop.url}/flaky?{query}")
    assert reply.status == 429 and hits(shop, "/flaky?key=ra") == 1
    assert core.report()["clock_ms"] - before < 10_000
    target = core.report()["targets"]["127.0.0.1"]
    assert (target["retries"], target["failures"]) == (0, 1)


def test_max_retry_after_sets_the_cap(shop):
    from clients import HttpxSync

    client = HttpxSync()
    core = vorn.configure({"target": {"127.0.0.1": {"retry": RETRY}}}, journal=None,
                          paused=True, max_retry_after=math.inf)
    before = core.report()["clock_ms"]
    reply = client.send("GET", f"{shop.url}/flaky?key=inf&fail=1&status=429&retry_after=86400")
    assert reply.status == 200 and core.report()["clock_ms"] - before >= 86_400_000
    vorn.configure(max_retry_after=1, journal=None, paused=True)
    reply = client.send("GET", f"{shop.url}/flaky?key=one&fail=1&status=503&retry_after=2")
    assert reply.status == 503 and hits(shop, "/flaky?key=one") == 1
    for bad in (-1, math.nan, "60"):
        with pytest.raises(ValueError, match="max_retry_after must be a number of seconds"):
            vorn.configure(max_retry_after=bad, journal=None, paused=True)


def test_aiohttp_gives_up_when_retry_after_outlasts_the_total_timeout(shop):
    import aiohttp

    core = vorn.configure({"target": {"127.0.0.1": {"retry": RETRY}}}, journal=None)

    async def send():
        async with aiohttp.ClientSession(middlewares=[vorn.aiohttp.middleware()],
                                         timeout=aiohttp.ClientTimeout(total=5)) as session:
            async with session.get(f"{shop.url}/flaky?key=total&fail=1&status=503"
                                   "&retry_after=30") as response:
                return response.status, await response.json()

    status, body = asyncio.run(asyncio.wait_for(send(), 20))
    assert (status, body["error"]) == (503, "busy") and hits(shop, "/flaky?key=total") == 1
    assert core.report()["targets"]["127.0.0.1"]["retries"] == 0


def test_importing_vorn_imports_no_client():
    import subprocess
    import sys

    from support import child_env

    script = ("import sys, vorn; clients = ('httpx', 'requests', 'aiohttp'); "
              "print([c for c in clients if c in sys.modules]); "
              "vorn.requests.Adapter; print('requests' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", script], env=child_env(), capture_output=True,
                         text=True, check=True)
    assert out.stdout.split("\n")[:2] == ["[]", "True"]


@pytest.mark.parametrize("method, cacheable, expected_hits", [
    ("GET", None, 1), ("HEAD", None, 1), ("GET", False, 2),
    ("POST", None, 2), ("PATCH", None, 2), ("DELETE", None, 2), ("POST", True, 1)])
def test_only_safe_or_marked_requests_use_the_cache(client, core, shop, method, cacheable,
                                                    expected_hits):
    # Two identical requests under a cache block, each with its own Idempotency-Key.
    core.configure({"target": {"127.0.0.1": {"cache": {"ttl": "60s"}}}})
    for key in ("k1", "k2"):
        reply = client.send(method, f"{shop.url}/echo", body=None if method == "HEAD" else b"x",
                            headers={"Idempotency-Key": key}, cacheable=cacheable)
        assert reply.status == 200
    assert hits(shop, "/echo") == expected_hits
    assert all("Vorn-Cacheable" not in r["headers"] for r in shop.state.requests)


def test_the_next_request_to_a_url_follows_a_new_policy(client, core, shop):
    # What a method and URL work out from the policy is kept between requests: each new
    # policy on the handle must be seen by the very next request to the same URL.
    url = f"{shop.url}/ok?page=1"
    core.configure({"target": {"127.0.0.1": {"cache": {"ttl": "60s"}}}})
    client.send("GET", url)
    client.send("GET", url)
    assert hits(shop, "/ok") == 1
    core.configure({"target": {"127.0.0.1": {"retry": RETRY}}})
    assert json.loads(client.send("GET", url).body)["n"] == 2
    port = shop.url.rsplit(":", 1)[1]
    core.configure({"target": {f"GET 127.0.0.1:{port}/ok": {"cache": {"ttl": "60s"}}}})
    client.send("GET", url)
    client.send("GET", url)
    assert hits(shop, "/ok") == 3
    assert f"GET 127.0.0.1:{port}/ok" in core.report()["targets"]


def test_urls_differing_only_in_their_query_are_cached_apart(client, core, shop):
    core.configure({"target": {"127.0.0.1": {"cache": {"ttl": "60s"}}}})
    replies = [client.send("GET", f"{shop.url}/ok?page={page}") for page in (1, 2, 1, 2)]
    assert [json.loads(r.body) for r in replies] == [{"ok": True, "n": 1}] * 4
    assert [r["path"] for r in shop.state.requests] == ["/ok?page=1", "/ok?page=2"]


def test_identical_gets_at_once_reach_the_server_once(client, core, shop):
    core.configure({"target": {"127.0.0.1": {"cache": {"ttl": "60s"}}}})
    replies = client.send_many(10, "GET", f"{shop.url}/slow?ms=200")
    assert [r.status for r in replies] == [200] * 10
    assert hits(shop, "/slow") == 1
    assert core.report()["targets"]["127.0.0.1"]["cache_hits"] == 9


def test_requests_waiting_on_a_failed_one_go_on_themselves(client, core):
    core.configure({"target": {"127.0.0.1": {"cache": {"ttl": "60s"}, "retry": RETRY}}})
    with socket.socket() as sock:  # a port nobody listens on
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    errors = client.send_many(4, "GET", f"http://127.0.0.1:{port}/orders")
    assert all(isinstance(e, CallError) and e.attempts == 3 for e in errors)


@pytest.mark.parametrize("policy_timeout, client_timeout", [("200ms", None), ("10s", 0.2)],
                         ids=["the policy's", "the client's own, shorter"])
def test_each_attempt_gets_the_shorter_timeout(client, shop, policy_timeout, client_timeout):
    # A synchronous attempt cannot be abandoned by the core: the client's timeout ends it.
    core = vorn.configure({"target": {"127.0.0.1": {"timeout": policy_timeout, "retry": RETRY}}},
                          journal=None, paused=not client.is_async)
    with pytest.raises(CallError) as caught:
        client.send("GET", f"{shop.url}/slow?ms=3000", timeout=client_timeout)
    assert (caught.value.error_class, caught.value.attempts) == ("timeout", 3)
    assert hits(shop, "/slow") == 3


def test_failures_are_the_clients_own_errors_too(client, core, shop):
    with socket.socket() as sock:  # a port nobody listens on
        sock.bind(("127.0.0.1", 0))
        closed = f"http://127.0.0.1:{sock.getsockname()[1]}/orders"
    core.configure({"target": {"127.0.0.1": {"retry": RETRY, "timeout": "200ms",
                                             "breaker": {"failures": 2, "cooldown": "60s"}}}})
    failures = [(lambda: client.send("GET", closed), client.connect_error, "conn"),
                (lambda: client.send("GET", f"{shop.url}/slow?ms=3000"), client.timeout_error,
                 "timeout"),
                (lambda: client.send("GET", f"{shop.url}/ok"), client.base_error, "other")]
    for send, kind, error_class in failures:
        with pytest.raises(kind) as caught:
            send()
        error = caught.value
        assert isinstance(error, CallError) and isinstance(error, client.base_error)
        assert error.error_class == error_class
        assert str(error).startswith(error.code + ": ") and repr(error)
        if client.name != "aiohttp":  # httpx and requests errors name their request
            assert str(error.request.url).startswith("http://127.0.0.1:")
    assert error.code == "VORN-E012"  # the breaker opened after two failed calls


def test_event_streams_pass_through_as_they_arrive(client, core, shop):
    # The server sends its second event only once the caller has the first: a buffered
    # response would get "late" after 5 s instead. Its first request answers 503: retried
    # before the caller has a response.
    lines = client.stream_events(f"{shop.url}/events?key={client.name}&fail=1",
                                 shop.state.release.set)
    assert lines == ["data: 1", "data: 2"]
    assert hits(shop, "/events") == 2


def test_a_stream_is_read_in_full_when_a_cache_needs_its_body(client, core, shop):
    core.configure({"target": {"127.0.0.1": {"cache": {"ttl": "60s"}}}})
    shop.state.release.set()  # read in full, the stream gets no event before it ends
    for _ in range(2):
        assert client.stream_events(f"{shop.url}/events", lambda: None) == ["data: 1",
                                                                             "data: 2"]
    assert hits(shop, "/events") == 1


def test_a_response_the_policy_gave_up_on_carries_its_trace(client, monkeypatch, shop):
    monkeypatch.setenv("VORN_EVENTS", "1")
    core = vorn.configure({"target": {"127.0.0.1": {"retry": RETRY}}}, journal=None,
                          paused=not client.is_async)
    reply = client.send("GET", f"{shop.url}/status/503")
    trace = dict((k.lower(), v) for k, v in reply.headers)["vorn-trace"]
    core.flush_events()
    run, seq = trace.split("#")
    with open(f".vorn/events/{run}.ndjson") as feed:
        records = [json.loads(line) for line in feed]
    start = next(r for r in records if r.get("seq") == int(seq))
    assert (start["event"], start["op"]) == ("call_start", "GET /status/503")
    assert "vorn-trace" not in {k.lower() for k, _ in client.send("GET", f"{shop.url}/ok").headers}


def test_a_request_that_failed_for_good_goes_to_each_fallback_host_in_turn(client, shop):
    # localhost and 127.0.0.1 are one server under two targets; the first fallback host
    # refuses connections.
    port = shop.url.rsplit(":", 1)[1]
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        closed = sock.getsockname()[1]
    core = vorn.configure({"target": {
        "localhost": {"retry": RETRY, "breaker": {"failures": 2, "cooldown": "60s"},
                      "fallback": [f"127.0.0.1:{closed}", f"127.0.0.1:{port}"]},
        "127.0.0.1": {"retry": {"attempts": 2, "schedule": "fixed(10ms)"}}}},
        journal=None, paused=not client.is_async)

    def answered_by(reply):
        return dict((k.lower(), v) for k, v in reply.headers).get("vorn-fallback")

    # Statuses: the host's retries used up, then each fallback host under its own policy.
    reply = client.send("GET", f"http://localhost:{port}/flaky?key=fb&fail=3", body=None)
    assert (reply.status, json.loads(reply.body)["n"]) == (200, 4)
    assert answered_by(reply) == f"127.0.0.1:{port}"
    assert core.report()["targets"]["127.0.0.1"]["attempts"] == 3  # 2 refused, 1 answered
    # A connection failure; the path and query go along.
    reply = client.send("GET", f"http://localhost:{closed}/ok?x=1")
    assert reply.status == 200 and answered_by(reply) == f"127.0.0.1:{port}"
    assert hits(shop, "/ok?x=1") == 1
    # The breaker is open now: the request goes to the fallback hosts without an attempt.
    reply = client.send("GET", f"http://localhost:{port}/ok?x=2")
    assert answered_by(reply) == f"127.0.0.1:{port}" and hits(shop, "/ok?x=2") == 1
    assert core.report()["targets"]["localhost"]["breaker_state"] == "open"


def test_a_request_falls_back_only_after_a_retryable_failure_of_a_repeatable_request(
        client, shop):
    port = shop.url.rsplit(":", 1)[1]
    vorn.configure({"target": {"localhost": {"retry": RETRY, "fallback": [f"127.0.0.1:{port}"]}}},
                   journal=None, paused=not client.is_async)
    for method, path, status in [("POST", "/flaky?key=post&fail=1", 503),  # not idempotent
                                 ("GET", "/status/404", 404)]:  # an answer, not a failure
        reply = client.send(method, f"http://localhost:{port}{path}", body=b"x")
        assert reply.status == status and hits(shop, path) == 1
        assert "vorn-fallback" not in {k.lower() for k, _ in reply.headers}
