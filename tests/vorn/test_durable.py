"""Durable functions on a journal (SQLite and PostgreSQL): completed flows replay without
running a step, journaled reads replay their values, reordered calls are nondeterminism,
a checkout killed with SIGKILL resumes with the same idempotency key, and hundreds of
durable functions run at once on one handle."""

import asyncio
import hashlib
import json
import os
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import aiohttp
import httpx
import pytest

import vorn
import vorn_core
from clients import CLIENTS
from support import HERE, child_env, needs_open_flow
from vorn import CallError, _durable

pytestmark = needs_open_flow

POLICY = {"target": {"127.0.0.1": {"retry": {"attempts": 3, "schedule": "fixed(10ms)"}}}}


def entrypoint(fn):
    return f"py:{fn.__module__}.{fn.__qualname__}"


def served(shop, path):
    return sum(1 for r in shop.state.requests if r["path"].startswith(path))


def test_a_completed_durable_function_replays_without_running_a_step(journal, shop):
    core = vorn.configure(POLICY, journal=journal)
    body_runs = []

    @vorn.step
    def reserve(order_id):
        body_runs.append(order_id)
        return {"reserved": order_id, "at": vorn.time()}  # live inside a step

    @vorn.durable("py:tests.checkout")
    def checkout(order_id, note=None):
        started = vorn.time()
        token = vorn.random_bytes(8).hex()
        reservation = reserve(order_id)
        with httpx.Client(transport=vorn.httpx.Transport()) as client:
            paid = client.post(f"{shop.url}/charge", json={"order": order_id}).json()
            status = client.get(f"{shop.url}/status/404").status_code
        return {"started": started, "token": token, "reservation": reservation,
                "paid": paid, "status": status}

    first = checkout(7)
    again = checkout(order_id=7, note=None)  # the same flow: replayed
    assert again == first and body_runs == [7]
    assert served(shop, "/charge") == 1 and served(shop, "/status/404") == 1
    assert isinstance(first["started"], float) and len(first["token"]) == 16
    other = checkout(8)
    assert other["token"] != first["token"] and body_runs == [7, 8]

    flows = core.flows_by_entrypoint("py:tests.checkout")
    assert [f["status"] for f in flows] == ["completed", "completed"]
    steps = core.steps_for_flow(flows[0]["flow_id"])
    keys = [s["step_key"] for s in steps if s["kind"] != "marker"]
    assert keys[:2] == ["py:vorn.time#-", "py:vorn.random_bytes#8"]
    assert keys[2].startswith(entrypoint(reserve) + "#") and not keys[2].endswith("#-")
    assert keys[3].startswith("127.0.0.1#") and keys[4].startswith("127.0.0.1#")
    assert len({keys[3], keys[4]}) == 2  # derived from method, URL and body


@pytest.mark.parametrize("client", [c for c in CLIENTS if not c.is_async], ids=lambda c: c.name)
def test_an_http_step_records_the_request_beside_its_response(client, tmp_path, shop):
    core = vorn.configure(POLICY, journal=str(tmp_path / "journal.db"))

    @vorn.durable("py:tests.request_line", key=lambda name: name)
    def order(name):
        client.send("POST", f"{shop.url}/orders/7/pay?token=s3cret&x=1")
        client.send("GET", f"{shop.url}/items/3?expand=1")  # a 503 first, then a 200

    order(client.name)
    (flow,) = core.flows_by_entrypoint("py:tests.request_line")
    paid, item = [s["payload"] for s in core.steps_for_flow(flow["flow_id"])
                  if s["kind"] == "effect"]
    sent = {r["path"]: r["headers"].get("Idempotency-Key") for r in shop.state.requests}
    # The path as the call's op names it: never the query string, which may hold secrets.
    assert (paid["method"], paid["path"], paid["status"]) == ("POST", "/orders/7/pay", 200)
    assert paid["idempotency_key"] == sent["/orders/7/pay?token=s3cret&x=1"] is not None
    assert (item["method"], item["path"], item["status"]) == ("GET", "/items/3", 200)
    assert "idempotency_key" not in item  # a GET carries none
    assert "s3cret" not in json.dumps([paid, item])


async def test_async_durable_functions_replay_too(journal, shop):
    vorn.configure(POLICY, journal=journal)

    @vorn.step
    async def double(x):
        return x * 2

    @vorn.durable("py:tests.checkout", key=lambda order_id: f"order-{order_id}")
    async def checkout(order_id):
        async with aiohttp.ClientSession(middlewares=[vorn.aiohttp.middleware()]) as s:
            async with s.post(f"{shop.url}/charge", json={"order": order_id}) as r:
                paid = await r.json()
        async with httpx.AsyncClient(transport=vorn.httpx.AsyncTransport()) as client:
            gathered = await asyncio.gather(*(client.get(f"{shop.url}/step/s{i}?order={order_id}")
                                              for i in range(3)))
        return {"paid": paid, "double": await double(order_id), "at": await vorn.time_async(),
                "steps": [g.json() for g in gathered]}

    first = await checkout(3)
    assert await checkout(3) == first
    assert served(shop, "/charge") == 1 and served(shop, "/step/") == 3
    assert first["paid"]["key"].startswith("vorn-")  # a key derived inside the flow


class Crash(BaseException):
    """Stands for the process dying: leaves the flow running."""


def test_reordered_calls_on_resume_are_nondeterminism(journal):
    vorn.configure(journal=journal)
    order = ["a", "b"]
    ran = []

    @vorn.step
    def work(name):
        ran.append(name)
        return name

    @vorn.durable("py:tests.job")
    def job():
        for name in order:
            work(name)
        raise Crash()

    with pytest.raises(Crash):
        job()
    order.reverse()  # the resumed run calls them the other way round
    with pytest.raises(CallError) as caught:
        job()
    assert caught.value.code == "VORN-E031" and "diverged at step 1" in caught.value.message
    assert ran == ["a", "b"]


def test_a_resumed_run_replays_done_steps_and_runs_the_rest(journal):
    core = vorn.configure(journal=journal)
    ran = []
    crash_after = [2]

    @vorn.step
    def work(name):
        ran.append(name)
        if len(ran) == crash_after[0]:
            raise Crash()  # dies inside the step: it stays running in the journal
        return name.upper()

    @vorn.durable("py:tests.job")
    def job(x):
        return [work(n) for n in ("a", "b", "c")] + [vorn.time() > 0]

    with pytest.raises(Crash):
        job(1)
    crash_after[0] = 0
    assert job(1) == ["A", "B", "C", True]
    assert ran == ["a", "b", "b", "c"]  # "a" replayed, the crashed "b" ran again
    flows = core.flows_by_entrypoint("py:tests.job")
    assert [f["status"] for f in flows] == ["completed"]


def test_a_step_result_that_is_not_json_raises_type_error_on_run_and_replay(journal):
    vorn.configure(journal=journal)

    @vorn.step
    def make():
        return {"when": object()}

    @vorn.durable("py:tests.job")
    def job():
        try:
            make()
        except TypeError as exc:
            return str(exc)
        return "no error"

    message = job()
    assert "the result of test_a_step_result_that_is_not_json_raises_type_error_on_run_and_" \
           "replay.<locals>.make is not JSON-serialisable (result['when'] is of type " \
           "builtins.object)" in message
    assert job() == message  # the replayed step raises the same


def test_a_failing_durable_function_fails_its_flow(journal):
    core = vorn.configure(journal=journal)

    @vorn.durable("py:tests.job")
    def job(n):
        raise ValueError(f"bad {n}")

    with pytest.raises(ValueError, match="bad 1"):
        job(1)
    assert [f["status"] for f in core.flows_by_entrypoint("py:tests.job")] == ["failed"]


def test_arguments_without_canonical_form_need_a_key(journal):
    vorn.configure(journal=journal)

    class Order:
        def __init__(self, id):
            self.id = id

    @vorn.durable("py:tests.plain")
    def plain(order):
        return order.id

    @vorn.durable("py:tests.keyed", key=lambda order: str(order.id))
    def keyed(order):
        return order.id

    with pytest.raises(TypeError, match=r"plain: argument order \(.*Order\) has no canonical"):
        plain(Order(1))
    assert keyed(Order(1)) == 1 and keyed(Order(2)) == 2


def test_a_second_call_with_the_same_arguments_waits_for_the_first(journal):
    vorn.configure(journal=journal)
    entered, release = threading.Event(), threading.Event()
    runs = []

    @vorn.step
    def slow(x):
        runs.append(x)
        entered.set()
        release.wait(10)
        return x + 1

    @vorn.durable("py:tests.job")
    def job(x):
        return slow(x)

    results = []
    threads = [threading.Thread(target=lambda: results.append(job(5))) for _ in range(2)]
    threads[0].start()
    assert entered.wait(10)
    threads[1].start()
    time.sleep(0.1)  # the second call is now queued behind the first
    release.set()
    for t in threads:
        t.join(10)
    assert results == [6, 6] and runs == [5]


async def test_the_same_arguments_on_one_event_loop_wait_too(journal):
    vorn.configure(journal=journal)
    runs = []

    @vorn.step
    async def slow(x):
        runs.append(x)
        await asyncio.sleep(0.05)
        return x

    @vorn.durable("py:tests.job")
    async def job(x):
        return await slow(x)

    assert await asyncio.gather(job(1), job(1), job(2)) == [1, 1, 2]
    assert sorted(runs) == [1, 2]


async def test_two_hundred_durable_functions_at_once_on_one_handle(journal, shop):
    core = vorn.configure(POLICY, journal=journal)

    @vorn.step
    async def price(order):
        await asyncio.sleep(0)
        return {"order": order, "price": order * 10}

    @vorn.durable("py:tests.checkout")
    async def checkout(order):
        async with httpx.AsyncClient(transport=vorn.httpx.AsyncTransport()) as client:
            quote = (await client.get(f"{shop.url}/step/quote?order={order}")).json()
            cost = await price(order)
            paid = (await client.post(f"{shop.url}/charge", json={"order": order})).json()
        return {"quote": quote["n"], "price": cost["price"], "charge": paid["charge"]}

    results = await asyncio.gather(*(checkout(i) for i in range(200)))
    assert [r["price"] for r in results] == [i * 10 for i in range(200)]
    assert len({r["charge"] for r in results}) == 200
    assert len(set(shop.state.charge_requests)) == 200  # one derived key per flow
    flows = core.flows_by_entrypoint("py:tests.checkout")
    assert len(flows) == 200 and {f["status"] for f in flows} == {"completed"}
    for flow in flows[:20]:
        keys = [s["step_key"].split("#")[0] for s in core.steps_for_flow(flow["flow_id"])
                if s["kind"] == "effect"]
        assert keys == ["127.0.0.1", entrypoint(price), "127.0.0.1"]
    assert await checkout(0) == results[0]  # replayed
    assert served(shop, "/charge") == 200


def test_the_idempotency_header_comes_from_the_policy(journal, shop):
    policy = {"target": {"127.0.0.1": {"idempotency": {"header": "X-Request-Key"}}}}
    vorn.configure(policy, journal=journal)
    shop.state.key_header = "X-Request-Key"

    @vorn.durable("py:tests.job")
    def job():
        with httpx.Client(transport=vorn.httpx.Transport()) as client:
            client.post(f"{shop.url}/echo", content=b"a")
            client.post(f"{shop.url}/echo", content=b"a")  # the same request again
            client.put(f"{shop.url}/echo", content=b"a")
            client.post(f"{shop.url}/echo", content=b"b", headers={"X-Request-Key": "mine"})

    job()
    sent = [r["headers"].get("X-Request-Key") for r in shop.state.requests]
    assert sent[0] != sent[1] and all(k.startswith("vorn-") for k in sent[:2])
    assert sent[2] is None and sent[3] == "mine"
    assert all("Idempotency-Key" not in r["headers"] for r in shop.state.requests)


@pytest.mark.parametrize("client", CLIENTS, ids=lambda c: c.name)
def test_derived_idempotency_keys_are_the_ones_earlier_versions_derived(client, tmp_path, shop):
    # A flow left running by an earlier version resumes with the keys that version sent:
    # "vorn-" and 32 hex digits of SHA-256 over "{flow_id}\0{step_key}\0{n}", the n-th
    # request under its step key.
    core = vorn.configure(POLICY, journal=str(tmp_path / "journal.db"))
    sends = [("POST", b"a"), ("POST", b"a"), ("PATCH", b"b"), ("POST", b"a")]

    if client.is_async:
        @vorn.durable("py:tests.derived_keys")
        async def pay():
            for method, body in sends:
                await client.asend(method, f"{shop.url}/echo", body=body)

        asyncio.run(pay())
    else:
        @vorn.durable("py:tests.derived_keys")
        def pay():
            for method, body in sends:
                client.send(method, f"{shop.url}/echo", body=body)

        pay()
    (flow,) = core.flows_by_entrypoint("py:tests.derived_keys")
    steps = [s for s in core.steps_for_flow(flow["flow_id"]) if s["kind"] == "effect"]
    made: dict = {}
    expected = []
    for step in steps:
        n = made[step["step_key"]] = made.get(step["step_key"], -1) + 1
        text = f"{flow['flow_id']}\0{step['step_key']}\0{n}".encode("utf-8", "surrogateescape")
        expected.append("vorn-" + hashlib.sha256(text).hexdigest()[:32])
    assert len(set(expected)) == 4 and made == {steps[0]["step_key"]: 2, steps[2]["step_key"]: 0}
    assert [r["headers"].get("Idempotency-Key") for r in shop.state.requests] == expected
    assert [s["payload"]["idempotency_key"] for s in steps] == expected


@pytest.mark.parametrize("client", ["httpx", "aiohttp"])
def test_a_checkout_killed_in_its_third_step_resumes_in_a_new_process(journal, shop, client):
    order = f"o-{client}"
    worker = [sys.executable, os.path.join(HERE, "checkout_worker.py"), journal, shop.url,
              order, client]
    killed = threading.Event()
    first = subprocess.Popen(worker, env=child_env(), stdout=subprocess.PIPE, text=True)

    def kill_on_first_charge(key):
        if not killed.is_set():
            killed.set()
            first.send_signal(signal.SIGKILL)
            first.wait(10)

    shop.state.on_charge = kill_on_first_charge
    first.communicate(timeout=60)
    assert killed.is_set() and first.returncode == -signal.SIGKILL

    # Once the dead worker's lease has expired, its flow is listed for a supervisor.
    entrypoint = "py:checkout" if client == "httpx" else "py:checkout_async"
    deadline = time.monotonic() + 20
    while True:
        pending = [f for f in vorn.pending_flows(journal=journal) if f["entrypoint"] == entrypoint]
        if pending or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert len(pending) == 1 and pending[0]["status"] == "running"
    assert pending[0]["lease_expires"] <= time.time() * 1000
    assert vorn.pending_flows(older_than=3600, journal=journal) == []

    second = subprocess.run(worker, env=child_env(), capture_output=True, text=True, timeout=60)
    assert second.returncode == 0, second.stderr
    result = json.loads(second.stdout)
    assert [result[name].get("step", "charge") for name in result] == [
        "reserve", "quote", "charge", "ship", "notify"]
    # Every step ran once; the charge was sent twice with one key and charged once.
    assert len(shop.state.charge_requests) == 2
    assert len(set(shop.state.charge_requests)) == 1 and shop.state.charge_requests[0]
    assert len(shop.state.charges) == 1 and result["charge"]["charge"] == "ch_1"
    for name in ("reserve", "quote", "ship", "notify"):
        assert shop.state.hits[f"step:{name}:{order}"] == 1
    assert vorn.pending_flows(journal=journal) == []


def test_a_replayed_status_the_policy_gave_up_on(journal, shop):
    # The journal keeps a failed step's error class, not its status or body: the replay
    # has no response to rebuild unless the core hands the status back.
    vorn.configure({"target": {"127.0.0.1": {"retry": {"attempts": 2, "schedule": "fixed(1ms)"}}}},
                   journal=journal)
    seen, crash = [], [True]

    @vorn.durable("py:tests.job")
    def job():
        with httpx.Client(transport=vorn.httpx.Transport()) as client:
            try:
                response = client.get(f"{shop.url}/status/503")
                seen.append((response.status_code, response.content))
            except CallError as exc:
                seen.append((exc.code, exc.error_class))
        if crash[0]:
            crash[0] = False
            raise Crash()

    with pytest.raises(Crash):
        job()
    job()
    assert seen[0] == (503, b'{"status": 503}')
    assert seen[1] in ((503, b""), ("VORN-E015", "http"))
    assert served(shop, "/status/503") == 2  # both attempts of the first run, none after


async def test_a_blocking_read_beside_an_async_call_of_the_flow_is_refused(journal):
    vorn.configure(journal=journal)

    @vorn.step
    async def wait_for(event):
        await event.wait()
        return 1

    @vorn.durable("py:tests.job")
    async def job():
        event = asyncio.Event()
        task = asyncio.create_task(wait_for(event))
        await asyncio.sleep(0)  # the task's step is now in flight
        with pytest.raises(RuntimeError, match="would block the event loop"):
            vorn.time()
        event.set()
        assert await task == 1
        return await vorn.time_async()

    assert isinstance(await job(), float)


async def test_a_cancelled_durable_function_keeps_the_steps_that_finished(journal):
    vorn.configure(journal=journal)
    runs = []

    @vorn.step
    async def charge(order_id):
        runs.append(order_id)
        cancelled.cancel()  # the durable function is cancelled as the step returns
        return f"ch_{len(runs)}"

    @vorn.durable("py:tests.checkout")
    async def checkout(order_id):
        return await charge(order_id)

    cancelled = asyncio.ensure_future(checkout(1))
    with pytest.raises(asyncio.CancelledError):
        await cancelled
    # Resumed, the charge that finished replays instead of running again.
    assert await checkout(1) == "ch_1" and runs == [1]


async def test_the_package_and_the_core_read_one_in_effect_mark(journal):
    core = vorn.configure(journal=journal)
    guard = sys.modules["_vorn_async_guard"]  # there since vorn_core was imported
    seen = {}

    async def raw(attempt):
        return {"status": "ok", "payload": attempt}

    @vorn.step("py:tests.inner")
    async def inner():
        seen["step"] = guard._vorn_in_effect()
        # The core passes a call made inside the package's effect straight through.
        nested = await core.execute_async({"v": 1, "target": "py:tests.raw", "op": "RAW"}, raw)
        return nested["trace_id"]

    @vorn.durable("py:tests.nested_flow")
    async def nested_flow():
        seen["body"] = guard._vorn_in_effect()  # a durable function's own code: not an effect
        return await inner()

    @vorn.call("py:tests.outer")
    async def outer():
        seen["call"] = guard._vorn_in_effect()
        return await nested_flow()

    @vorn.call("py:tests.plain")
    def plain():
        return guard._vorn_in_effect()

    assert await outer() == "t-nested" and plain() is True
    assert seen == {"call": True, "body": False, "step": True}
    assert guard._vorn_in_effect() is False
    # The durable function's call inside the effect is a journaled step of its own flow.
    (flow,) = core.flows_by_entrypoint("py:tests.nested_flow")
    keys = [s["step_key"] for s in core.steps_for_flow(flow["flow_id"]) if s["kind"] == "effect"]
    assert len(keys) == 1 and keys[0].startswith("py:tests.inner#")


async def test_async_durable_functions_await_their_journaled_reads(journal):
    core = vorn.configure(journal=journal)
    refusals = []

    @vorn.step
    async def stamp():
        # Inside a step's own function the reads are live and not journaled.
        return [vorn.time() > 0, await vorn.time_async() > 0, len(vorn.random_bytes(2))]

    @vorn.durable("py:tests.ticket")
    async def ticket(customer):
        issued = await vorn.time_async()
        token = (await vorn.random_bytes_async(4)).hex()
        for read in (vorn.time, lambda: vorn.random_bytes(4)):
            with pytest.raises(RuntimeError) as info:
                read()
            refusals.append(str(info.value))
        # On a thread of its own the blocking form may wait for the journal.
        later = await asyncio.to_thread(vorn.time)
        return [issued, token, later, await stamp()]

    first = await ticket("c-1")
    assert await ticket("c-1") == first  # completed: every read replayed
    assert first[3] == [True, True, 2]
    flow_id = core.flows_by_entrypoint("py:tests.ticket")[0]["flow_id"]
    keys = [s["step_key"] for s in core.steps_for_flow(flow_id)]
    assert keys[1:4] == ["py:vorn.time#-", "py:vorn.random_bytes#4", "py:vorn.time#-"]
    assert refusals[:2] == [
        f"vorn.time() would block the event loop while it writes the journal of async "
        f"durable flow {flow_id}: use the asynchronous form, await vorn.time_async()",
        f"vorn.random_bytes() would block the event loop while it writes the journal of "
        f"async durable flow {flow_id}: use the asynchronous form, await "
        f"vorn.random_bytes_async(n)"]


def run_child(code, *args):
    """Runs `code` in a child interpreter (where a hang must not take the suite with it)
    and returns what it printed."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args],
                          env=child_env(), capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_durable_functions_a_factory_makes_need_an_entry_point_of_their_own(journal):
    vorn.configure(journal=journal)

    def make(tenant, explicit):
        def job(order):
            return f"{tenant}:{order}"
        return vorn.durable(f"py:tests.{tenant}.job")(job) if explicit else vorn.durable(job)

    with pytest.raises(TypeError, match=r"make.<locals>.job is defined inside a function or is "
                                        r"a lambda: .* would share .* @vorn.durable\("):
        make("a", explicit=False)
    with pytest.raises(TypeError, match="<lambda>"):
        vorn.durable(lambda order: order)
    # Named apart, each tenant's calls are flows of their own.
    assert make("a", True)("o1") == "a:o1" and make("b", True)("o1") == "b:o1"


def test_generator_functions_cannot_be_durable():
    def numbers():
        yield 1

    async def stream():
        yield 1

    with pytest.raises(TypeError, match="numbers is a generator function"):
        vorn.durable("py:tests.numbers")(numbers)
    with pytest.raises(TypeError, match="stream is an async generator function"):
        vorn.durable("py:tests.stream")(stream)


SHOP = """
import vorn

@vorn.call
def charge(order):
    with open("charges.txt", "a") as f:
        f.write(order + "\\n")
    return "ch_" + order

@vorn.durable
def place_order(order):
    return charge(order)

if __name__ == "__main__":
    import sys
    vorn.configure(journal=sys.argv[1])
    print(place_order("A-1"))
"""


def test_a_scripts_flows_are_named_as_its_module_is_when_imported(journal, tmp_path):
    (tmp_path / "pkg").mkdir()
    (tmp_path / "pkg" / "__init__.py").write_text("")
    for where in (tmp_path / "shop.py", tmp_path / "pkg" / "shop.py"):
        where.write_text(SHOP)
    imported = ("import sys, vorn; vorn.configure(journal=sys.argv[1]); "
                "from {0} import place_order; print(place_order('A-1'))")
    # However the module is started, its function's flow is the same one: run once,
    # replayed by every later start.
    for module, commands in [
        ("shop", [["shop.py"], ["-m", "shop"], ["-c", imported.format("shop")]]),
        ("pkg.shop", [["-m", "pkg.shop"], ["-c", imported.format("pkg.shop")]]),
    ]:
        for command in commands:
            done = subprocess.run([sys.executable, *command, journal], cwd=tmp_path,
                                  env=child_env(), capture_output=True, text=True, timeout=60)
            assert done.stdout == "ch_A-1\n", (command, done.stderr)
        [flow] = vorn.configure(journal=journal).flows_by_entrypoint(f"py:{module}.place_order")
        assert flow["status"] == "completed"
    assert (tmp_path / "charges.txt").read_text() == "A-1\nA-1\n"  # one per module


def test_two_functions_under_one_entry_point_are_refused():
    def first(order):
        return order

    def second(order):
        return order

    vorn.durable("py:shop.place_order")(first)
    with pytest.raises(ValueError, match=r"entry point py:shop.place_order is already the "
                                         r"durable function .*first; .*second would share"):
        vorn.durable("py:shop.place_order")(second)
    # The same definition again (a reload, a factory's next function) takes its place.
    vorn.durable("py:shop.place_order")(first)
    assert _durable.registry.get("py:shop.place_order") is first


RECURSION = """
    import asyncio, sys, vorn
    vorn.configure(journal=sys.argv[1])

    @vorn.durable("py:a")
    def a(n):
        return b(n)

    @vorn.durable("py:b")
    def b(n):
        return a(n)

    @vorn.durable("py:a_async")
    async def a_async(n):
        return await b_async(n)

    @vorn.durable("py:b_async")
    async def b_async(n):
        return await a_async(n)

    for call in (lambda: a(1), lambda: asyncio.run(a_async(1))):
        try:
            call()
        except RuntimeError as exc:
            print(exc)
"""


def test_indirect_recursion_with_the_same_arguments_is_refused(journal):
    lines = run_child(RECURSION, journal)
    hashed = vorn.args_hash(lambda n: n, 1)
    assert lines == [
        f"durable function a called itself with the same arguments inside its own flow "
        f"py:a#{hashed}# (through py:b#{hashed}#)",
        f"durable function a_async called itself with the same arguments inside its own flow "
        f"py:a_async#{hashed}# (through py:b_async#{hashed}#)",
    ]


CLOSED_LOOP = """
    import asyncio, sys, threading, time, vorn
    vorn.configure(journal=sys.argv[1])
    entered, release = threading.Event(), threading.Event()

    @vorn.step
    def hold():
        entered.set()
        release.wait(30)
        return 1

    @vorn.durable("py:job")
    async def job():
        return hold()

    first = threading.Thread(target=lambda: asyncio.run(job()))
    first.start()
    assert entered.wait(30)
    loop = asyncio.new_event_loop()
    waiting = loop.create_task(job())  # kept, so the collector leaves it alone
    # Its first step asks for the flow, which queues it behind the first call.
    loop.run_until_complete(asyncio.sleep(0))
    loop.close()  # the queued call's loop is gone before the flow reaches it
    release.set()
    first.join(30)
    print(asyncio.run(job()))  # handed on past the closed loop's call
"""


def test_a_flow_handed_to_a_closed_loop_goes_on_to_the_next_call(journal):
    assert run_child(CLOSED_LOOP, journal)[-1:] == ["1"]


async def test_cancelling_a_call_while_its_flow_opens_or_closes_refuses_no_later_call(journal):
    vorn.configure(journal=journal)

    @vorn.durable("py:tests.job")
    async def job(x):
        return x

    for i in range(200):
        task = asyncio.create_task(job(i))
        for _ in range(i % 10):  # the flow is opening, open, or closing on a worker thread
            await asyncio.sleep(0)
        task.cancel()
        assert await asyncio.wait_for(job(i), 30) == i


def test_a_new_optional_parameter_keeps_the_flows_in_flight(journal):
    core = vorn.configure(journal=journal)
    charged = []

    @vorn.step("py:tests.charge")
    def charge(order):
        charged.append(order)
        return {"charge": f"ch_{len(charged)}"}

    @vorn.durable("py:tests.checkout")
    def checkout(order):
        charge(order)
        raise Crash()

    with pytest.raises(Crash):
        checkout("o1")

    # The deploy: both functions gain an optional parameter.
    @vorn.step("py:tests.charge")
    def charge(order, express=False):  # noqa: F811
        charged.append(order)
        return {"charge": f"ch_{len(charged)}"}

    @vorn.durable("py:tests.checkout")
    def checkout(order, note=None):  # noqa: F811
        return charge(order, express=note is not None)

    assert checkout("o1") == {"charge": "ch_1"} and charged == ["o1"]  # resumed, not redone
    assert checkout("o1", note=None) == {"charge": "ch_1"}  # passing the default: the same
    assert [f["status"] for f in core.flows_by_entrypoint("py:tests.checkout")] == ["completed"]
    assert checkout("o1", note="gift") == {"charge": "ch_2"}  # another call, another flow


def test_arguments_that_compare_equal_are_flows_and_steps_of_their_own(journal):
    core = vorn.configure(journal=journal)
    ran = []

    @vorn.step("py:tests.echo")
    def echo(x):
        ran.append(x)
        return [x]

    @vorn.durable("py:tests.echoes")
    def echoes(x):
        return [echo(x), echo(1), echo(True)]

    values = [1, 1.0, True]  # equal, and hashed alike by Python
    for again in (False, True):  # run, then replayed from the journal
        for x in values:
            got = echoes(x)
            assert got == [[x], [1], [True]]
            assert [type(step[0]) for step in got] == [type(x), int, bool]
    assert [repr(x) for x in ran] == ["1", "1", "True", "1.0", "1", "True", "True", "1", "True"]
    recorded = {json.dumps(f.arguments) for f in vorn.flows(entrypoint="py:tests.echoes")}
    assert recorded == {'{"x": 1}', '{"x": 1.0}', '{"x": true}'}
    keys = {s["step_key"] for f in core.flows_by_entrypoint("py:tests.echoes")
            for s in core.steps_for_flow(f["flow_id"]) if s["step_key"].startswith("py:")}
    assert len(keys) == 3


def test_a_policy_change_between_runs_reaches_the_steps_of_the_next(journal, tmp_path):
    retry = {"target": {"py:tests.flaky": {"retry": {"attempts": 3, "schedule": "fixed(10ms)",
                                                     "on": ["conn"]}}}}
    core = vorn.configure(retry, journal=journal, paused=True)
    attempts = []

    @vorn.step("py:tests.flaky")
    def flaky(n):
        attempts.append(n)
        if len(attempts) % 2:
            raise ConnectionResetError("every other attempt")
        return n

    @vorn.durable("py:tests.policy")
    def run(n):
        return flaky(n)

    assert run(1) == 1 and attempts == [1, 1]  # retried
    core.configure({"target": {}})
    attempts.clear()
    with pytest.raises(CallError):
        run(2)
    assert attempts == [2]  # not retried
    # Another handle, whose policy retries again (its own generation of a policy).
    vorn.configure(retry, journal=str(tmp_path / "other.db"), paused=True)
    attempts.clear()
    assert run(3) == 3 and attempts == [3, 3]


def test_a_recorded_result_that_does_not_decode_fails_its_replay(tmp_path):
    path = str(tmp_path / "journal.db")
    vorn.configure(journal=path)

    @vorn.step("py:tests.quote")
    def quote():
        return {"price": 7}

    @vorn.durable("py:tests.job")
    def job():
        return quote()

    assert job() == {"price": 7}
    with sqlite3.connect(path) as db:
        db.execute("UPDATE steps SET payload = ?1 WHERE step_key LIKE 'py:tests.quote#%'",
                   (bytes([0xc1]),))
        # A flow recorded without its result (as before results were recorded): replayed.
        db.execute("UPDATE steps SET payload = NULL WHERE seq = 0")
    with pytest.raises(CallError) as caught:
        job()
    assert (caught.value.code, caught.value.error_class) == ("VORN-E040", "other")
    assert "the recorded result of step flow-py:tests.job#" in caught.value.message
    assert caught.value.message.endswith("does not decode, so the step cannot be replayed")


def test_a_postgresql_location_is_a_postgres_journal(journal, tmp_path):
    if not journal.startswith("postgres://"):
        pytest.skip("a PostgreSQL location")
    location = "postgresql://" + journal[len("postgres://"):]
    core = vorn.configure(journal=location)

    @vorn.durable("py:tests.job")
    def job():
        return vorn.time()

    assert job() == job()
    assert core.flows_by_entrypoint("py:tests.job")[0]["status"] == "completed"
    assert os.listdir(tmp_path) == []  # no file named after the location
    with pytest.raises(ValueError, match=r"scheme 'mysql://' is not supported") as caught:
        vorn.configure(journal="mysql://app:s3cret@db/app")
    assert "s3cret" not in str(caught.value) and os.listdir(tmp_path) == []


async def test_a_step_given_up_keeps_its_flow_from_completing_until_a_resume_redoes_it(journal):
    core = vorn.configure(journal=journal)
    started, hang = asyncio.Event(), asyncio.Event()
    runs = []

    @vorn.step
    async def charge(order_id):
        runs.append(order_id)
        if len(runs) == 1:
            started.set()
            await hang.wait()  # the first run does not answer in time
        return f"ch_{len(runs)}"

    @vorn.durable("py:tests.given_up")
    async def checkout(order_id):
        if runs:
            return await charge(order_id)
        call = asyncio.ensure_future(charge(order_id))
        await started.wait()
        call.cancel()  # as asyncio.wait_for does once its time is up
        with pytest.raises(asyncio.CancelledError):
            await call
        return "gave up on the charge"

    # The run that gave its step up cannot complete the flow: replaying it would reach a
    # step recorded as running and nothing else.
    with pytest.raises(vorn_core.VornCoreError) as refused:
        await checkout("o1")
    hang.set()
    (flow,) = core.flows_by_entrypoint("py:tests.given_up")
    assert refused.value.code == "VORN-E040"
    assert refused.value.message.startswith(f"flow {flow['flow_id']} not completed: step 1 (py:")
    assert "was given up before its result was journaled" in refused.value.message
    assert flow["status"] == "running"

    # A later call resumes it, runs the step again and completes; then it replays.
    assert await checkout("o1") == "ch_2"
    assert await checkout("o1") == "ch_2"
    assert runs == ["o1", "o1"]
    assert [f["status"] for f in core.flows_by_entrypoint("py:tests.given_up")] == ["completed"]
