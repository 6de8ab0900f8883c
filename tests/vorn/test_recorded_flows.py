"""What a durable function records in its flow: the JSON form of its arguments, then its
return value or the error it failed with; a completed one returns the recorded value
without running again, whatever its code has become since. The attempt cap, which spares
a flow whose process died outside its steps, and `vorn.revive` for a dead one."""

import dataclasses
import datetime
import decimal
import enum
import json
import os
import subprocess
import sys
import time
import uuid

import pytest

import vorn
from support import HERE, child_env, needs_open_flow

pytestmark = needs_open_flow


class Declined(Exception):
    pass


class Tier(enum.Enum):
    GOLD = "gold"


@dataclasses.dataclass
class Line:
    sku: str
    qty: int


def record_of(core, entrypoint):
    """The record (seq 0's payload) of the one flow of `entrypoint`."""
    [flow] = core.flows_by_entrypoint(entrypoint)
    marker = core.steps_for_flow(flow["flow_id"])[0]
    assert marker["step_key"] == "flow:attempt"
    return marker["payload"]


def test_a_flow_records_its_arguments_and_its_result_or_its_error(journal):
    core = vorn.configure(journal=journal)

    @vorn.durable("py:tests.order")
    def order(lines, tier, when, note=None):
        return {"total": sum(line.qty for line in lines)}

    @vorn.durable("py:tests.charge")
    def charge(amount):
        raise Declined(f"card declined for {amount}")

    at = datetime.datetime(2026, 12, 13, 9, 30)
    assert order([Line("a", 2)], Tier.GOLD, at) == {"total": 2}
    assert record_of(core, "py:tests.order") == {
        "input": {  # the hashed form: arguments left at their defaults are not part of it
            "lines": [{"$dataclass": [f"{__name__}.Line", {"qty": 2, "sku": "a"}]}],
            "tier": {"$enum": [f"{__name__}.Tier", "gold"]},
            "when": {"$datetime": "2026-12-13T09:30:00"}},
        "result": {"total": 2}}

    with pytest.raises(Declined):
        charge(decimal.Decimal("12.50"))
    assert record_of(core, "py:tests.charge") == {
        "input": {"amount": {"$decimal": "12.50"}},
        "error": {"type": f"{__name__}.Declined", "message": "card declined for 12.50"}}


async def test_an_async_flow_records_its_outcome_too(journal):
    core = vorn.configure(journal=journal)

    @vorn.durable("py:tests.quote")
    async def quote(sku):
        if sku == "bad":
            raise KeyError(sku)
        return [sku, 3]

    assert await quote("a") == ["a", 3]
    with pytest.raises(KeyError):
        await quote("bad")
    flows = {f["args_hash"]: f["flow_id"] for f in core.flows_by_entrypoint("py:tests.quote")}
    records = [core.steps_for_flow(flow_id)[0]["payload"] for flow_id in flows.values()]
    assert sorted(records, key=lambda r: r["input"]["sku"]) == [
        {"input": {"sku": "a"}, "result": ["a", 3]},
        {"input": {"sku": "bad"}, "error": {"type": "KeyError", "message": "'bad'"}}]


@pytest.mark.parametrize("value, returned", [
    ((1, "two"), [1, "two"]),  # a tuple comes back as a list
    (None, None),
    (float("nan"), "nan"),
    (b"\x00\xff", b"\x00\xff"),
    ({"at": datetime.date(2026, 1, 2), "id": uuid.UUID(int=7)},
     {"at": datetime.date(2026, 1, 2), "id": uuid.UUID(int=7)}),
    ({"$ref": 1, "tags": {"a", "b"}}, {"$ref": 1, "tags": {"a", "b"}}),
    ([Line("x", 1), Tier.GOLD, decimal.Decimal("1.10")], [Line("x", 1), Tier.GOLD,
                                                          decimal.Decimal("1.10")]),
])
def test_a_completed_flow_returns_its_recorded_result_after_its_code_changed(
        tmp_path, value, returned):
    vorn.configure(journal=str(tmp_path / "journal.db"))

    @vorn.step("py:tests.price")
    def price():
        return 5

    @vorn.durable("py:tests.job")
    def job():
        price()
        return value

    job()

    @vorn.durable("py:tests.job")
    def job():  # noqa: F811  the next deploy: another step first, which replay would refuse
        vorn.time()
        raise AssertionError("a completed flow does not run again")

    got = job()
    assert got == returned or (returned == "nan" and got != got)


def test_a_result_without_a_json_form_is_not_recorded_and_the_flow_replays(journal):
    core = vorn.configure(journal=journal)
    runs = []

    class Opaque:
        pass

    @vorn.durable("py:tests.job")
    def job():
        runs.append(1)
        return Opaque()

    assert isinstance(job(), Opaque) and isinstance(job(), Opaque)
    assert runs == [1, 1]  # replayed: the body ran again on the recorded steps
    assert record_of(core, "py:tests.job") == {"input": {}}


def test_arguments_without_a_json_form_are_not_recorded(journal):
    core = vorn.configure(journal=journal)

    @vorn.durable("py:tests.job", key="k")
    def job(conn, n):
        return n

    assert job(object(), 2**70) == 2**70  # an object, and an int beyond 64 bits
    assert record_of(core, "py:tests.job") is None  # nothing recorded: no payload


def wait_for_expired_lease(journal, entrypoint):
    deadline = time.monotonic() + 20
    while not any(f["entrypoint"] == entrypoint for f in vorn.pending_flows(journal=journal)):
        assert time.monotonic() < deadline, "the dead worker's lease never expired"
        time.sleep(0.05)


def run_worker(journal, ledger, mode="run", max_attempts=3):
    worker = [sys.executable, os.path.join(HERE, "recorded_worker.py"), journal, "o-1",
              str(ledger), mode, str(max_attempts)]
    return subprocess.run(worker, env=child_env(), capture_output=True, text=True, timeout=60)


RESULT = ["o-1", ["o-1-part-0", "o-1-part-1", "o-1-part-2"]]


def test_a_process_killed_after_its_last_step_is_completed_by_the_next_call(journal, tmp_path):
    ledger = tmp_path / "ledger"
    # With a cap of one entry, killed after its last step three times over: never dead.
    for _ in range(3):
        killed = run_worker(journal, ledger, "kill", max_attempts=1)
        assert killed.returncode == -9, killed.stderr
        wait_for_expired_lease(journal, "py:worker.fulfil")

    for _ in range(2):  # completes it, then returns what it recorded
        done = run_worker(journal, ledger, max_attempts=1)
        assert done.returncode == 0, done.stderr
        assert json.loads(done.stdout) == RESULT
    assert ledger.read_text().splitlines() == ["o-1:0", "o-1:1", "o-1:2"]  # each ran once
    core = vorn.configure(journal=journal)
    assert record_of(core, "py:worker.fulfil")["result"] == [
        "o-1", ["o-1-part-0", "o-1-part-1", "o-1-part-2"]]


def test_a_dead_flow_revived_resumes_without_running_its_recorded_steps_again(journal, tmp_path):
    ledger = tmp_path / "ledger"
    killed = run_worker(journal, ledger, "killmid", max_attempts=1)  # dies inside step 1
    assert killed.returncode == -9, killed.stderr
    wait_for_expired_lease(journal, "py:worker.fulfil")
    dead = run_worker(journal, ledger, max_attempts=1)
    assert dead.returncode != 0 and "exceeded its 1 attempt cap; marked dead (VORN-E032)" \
        in dead.stderr

    core = vorn.configure(journal=journal)
    [flow] = core.flows_by_entrypoint("py:worker.fulfil")
    vorn.revive(flow["flow_id"])
    with pytest.raises(ValueError, match=r"is failed, not dead"):
        vorn.revive(flow["flow_id"])
    with pytest.raises(LookupError, match="the journal has no flow py:worker.nothing#"):
        vorn.revive("py:worker.nothing#h#")

    done = run_worker(journal, ledger, max_attempts=1)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == RESULT
    # Step 0 replayed; step 1, in flight when the process died, ran again; step 2 once.
    assert ledger.read_text().splitlines() == ["o-1:0", "o-1:1", "o-1:1", "o-1:2"]


@pytest.mark.parametrize("max_attempts", [0, True, "3", 2**32])
def test_max_attempts_is_an_int_of_at_least_one(max_attempts):
    with pytest.raises(ValueError, match="max_attempts must be an int of at least 1"):
        vorn.durable("py:tests.job", max_attempts=max_attempts)(lambda: None)


def test_flows_lists_newest_first_with_what_each_recorded(journal):
    core = vorn.configure(journal=journal)

    @vorn.durable("py:tests.ship", key=lambda order, conn=None: order)
    def ship(order, conn=None):
        vorn.time()
        if order == "bad":
            raise Declined("no stock")
        return {"shipped": order}

    ship("o1")
    with pytest.raises(Declined):
        ship("bad")
    ship("o2", conn=object())  # an argument without a JSON form
    flow = core.open_flow("py:tests.left", "h", inputs={"n": 1})
    del flow  # left running under a live lease (an expired one lists as "pending")

    listed = vorn.flows()
    assert listed == sorted(listed, key=lambda f: (f.created_at, f.flow_id), reverse=True)
    by_key = {f.flow_id.rsplit("#", 1)[1]: f for f in listed}
    left, o1, bad, o2 = by_key[""], by_key["o1"], by_key["bad"], by_key["o2"]
    assert [left.status, o1.status, bad.status, o2.status] == [
        "running", "completed", "failed", "completed"]
    assert (left.arguments, left.entries, left.note) == ({"n": 1}, 1, None)
    assert (o1.arguments, o1.result, o1.error, o1.steps_done) == (
        {"order": "o1"}, {"shipped": "o1"}, None, 1)
    assert (bad.error, bad.result) == ({"type": f"{__name__}.Declined", "message": "no stock"},
                                       None)
    assert o2.arguments is None and o2.result == {"shipped": "o2"}
    assert [f.flow_id for f in vorn.flows(status="failed")] == [bad.flow_id]
    assert [f.flow_id for f in vorn.flows(status="running")] == [left.flow_id]
    assert vorn.flows(status="pending") == []
    ships = [f.flow_id for f in listed if f.entrypoint == "py:tests.ship"]
    assert [f.flow_id for f in vorn.flows(entrypoint="py:tests.ship", limit=2)] == ships[:2]
    assert core.list_flows(before=(listed[1].created_at, listed[1].flow_id)) == \
        core.list_flows()[2:]
    assert vorn.flow(bad.flow_id) == bad and vorn.flow("py:none#h#") is None
    with pytest.raises(ValueError, match="status must be"):
        vorn.flows(status="stuck")
