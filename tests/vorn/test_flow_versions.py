"""@vorn.durable(version=...): the flow's code version, what a resume under another version
does, which flows recovery takes; and the replay of a flow completed by a run that
diverged."""

import time

import pytest

import vorn
from support import needs_open_flow

pytestmark = needs_open_flow


class Crash(BaseException):
    """Stops a durable function as a dying process would: its flow is left running."""


class Parcel:
    """A return value without a JSON form: its flow is not answered from a recorded
    result, it replays."""

    def __init__(self, parts):
        self.parts = parts


def shipping(version, ran, crash, second="py:tests.b"):
    """The durable function "py:tests.ship" at `version`: two steps, the second one's target
    `second`; it crashes after them while `crash` holds True."""

    @vorn.step("py:tests.a")
    def a(n):
        ran.append("a")
        return n

    @vorn.step(second)
    def b(n):
        ran.append(second)
        return n + 1

    @vorn.durable("py:tests.ship", version=version)
    def ship(n):
        parts = [a(n), b(n)]
        if crash[0]:
            raise Crash()
        return Parcel(parts)

    return ship


@pytest.mark.parametrize("resumed_version, outcome", [
    ("v1", "VORN-E031"),  # the same version: a divergence fails, as the policy says
    ("v2", "completed"),  # another version: expected to diverge, replay is abandoned
])
def test_a_resume_under_another_version_may_diverge(tmp_path, resumed_version, outcome):
    vorn.configure(journal=str(tmp_path / "journal.db"))
    ran, crash = [], [True]
    with pytest.raises(Crash):
        shipping("v1", ran, crash)(1)
    crash[0] = False
    ship = shipping(resumed_version, ran, crash, second="py:tests.x")
    ran.clear()
    if outcome == "completed":
        assert ship(1).parts == [1, 2]
        assert ran == ["py:tests.x"]  # the recorded step replayed, the new one ran
    else:
        with pytest.raises(vorn.CallError, match="VORN-E031"):
            ship(1)
        assert ran == []
    [flow] = vorn.flows()
    assert flow.version == "v1"  # the version the flow began with
    assert flow.status == ("completed" if outcome == "completed" else "failed")


def test_recovery_resumes_only_flows_of_its_functions_version(tmp_path):
    vorn.configure(journal=str(tmp_path / "journal.db"))
    ran, crash = [], [False]
    ship = shipping("v2", ran, crash)
    ids = {}
    for n, version in [(1, "v1"), (2, "v2"), (3, None)]:
        args_hash = vorn.args_hash(ship, n)
        flow = vorn.core().open_flow("py:tests.ship", args_hash, version, inputs={"n": n},
                                     lease_ms=1)
        ids[version] = flow.flow_id
        del flow  # left running, as a crashed process leaves it
    deadline = time.monotonic() + 20
    while len(vorn.flows(status="pending")) < 3:  # their 1 ms leases run out
        assert time.monotonic() < deadline
        time.sleep(0.005)
    recovered = {r.flow_id: (r.outcome, r.reason) for r in vorn.recover()}
    assert recovered == {
        ids["v2"]: ("completed", None),
        ids["v1"]: ("skipped", "version 'v1' of the flow is not the function's version 'v2'"),
        ids[None]: ("skipped", "version none of the flow is not the function's version 'v2'"),
    }
    assert ran == ["a", "py:tests.b"]


@pytest.mark.parametrize("mode, resumed_version", [
    ("warn", "v1"), ("branch", "v1"), ("fail", "v2")])
def test_a_flow_completed_by_a_diverging_run_replays_as_that_run_went(tmp_path, mode,
                                                                       resumed_version):
    vorn.configure({"flows": {"on_nondeterminism": mode}}, journal=str(tmp_path / "journal.db"))
    ran, crash = [], [True]
    with pytest.raises(Crash):
        shipping("v1", ran, crash)(1)
    crash[0] = False
    ship = shipping(resumed_version, ran, crash, second="py:tests.x")
    assert ship(1).parts == [1, 2]
    assert [f.status for f in vorn.flows()] == ["completed"]
    ran.clear()
    for _ in range(2):  # the completed flow replays, every time, running nothing
        assert ship(1).parts == [1, 2]
    assert ran == []
