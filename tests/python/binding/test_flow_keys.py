"""The keys the core works out for front ends: a flow's id (VornCore.flow_id) and the
idempotency key of a request a Flow sends as a step (Flow.idempotency_key). Derived keys
must stay the ones earlier versions derived in Python, so that a run one of them began
resumes with the same keys. An SQLite journal each."""

import hashlib
import os

import pytest

from conftest import ok, request
from vorn_core import VornCore, VornCoreError

EP = "py:shop.checkout"


@pytest.fixture
def core():
    return VornCore(paused=True, journal_path=os.path.join("state", "journal.db"))


def earlier_key(flow_id, step_key, n):
    """The key earlier versions derived for the n-th request (from 0) under a step key."""
    text = f"{flow_id}\0{step_key}\0{n}".encode("utf-8", "surrogateescape")
    return "vorn-" + hashlib.sha256(text).hexdigest()[:32]


def charge(args_hash):
    return request(target="api.shop.test", op="POST /charge", idempotent=False,
                   args_hash=args_hash)


class Crash(BaseException):
    """Ends a step's effect as a dying process would: the step stays running."""


@pytest.mark.parametrize("args_hash, key, flow_id", [
    ("h1", None, f"{EP}#h1#"),
    ("h1", "", f"{EP}#h1#"),
    ("h1", "order-7", f"{EP}#h1#order-7"),
    ("h1", "a#b", f"{EP}#h1#a#b"),
    ("h\u00e9", "cl\u00e9", f"{EP}#h\u00e9#cl\u00e9"),
])
def test_flow_id_is_the_id_of_the_flow_open_flow_opens(core, args_hash, key, flow_id):
    assert VornCore.flow_id(EP, args_hash, key) == flow_id
    assert core.flow_id(entrypoint=EP, args_hash=args_hash, explicit_key=key) == flow_id
    with core.open_flow(EP, args_hash, explicit_key=key) as flow:
        assert flow.flow_id == flow_id


@pytest.mark.parametrize("args", [(EP,), (EP, "h", 7), (EP, None), (EP, "h", "k", "extra")])
def test_flow_id_takes_texts(args):
    with pytest.raises(TypeError):
        VornCore.flow_id(*args)


def test_derived_keys_count_each_step_keys_requests_in_one_flow_object(core):
    flow = core.open_flow(EP, "count")
    a, b = charge("a"), charge("b")
    bare = request(target="api.shop.test", op="POST /bare", idempotent=False)
    keys = [flow.idempotency_key(a), flow.idempotency_key(b), flow.idempotency_key(a),
            flow.idempotency_key(a, "mine"),  # the caller's key, counted all the same
            flow.idempotency_key(a, ""),  # an empty key is none
            flow.idempotency_key(bare)]
    fid = flow.flow_id
    assert keys == [earlier_key(fid, "api.shop.test#a", 0), earlier_key(fid, "api.shop.test#b", 0),
                    earlier_key(fid, "api.shop.test#a", 1), "mine",
                    earlier_key(fid, "api.shop.test#a", 3), earlier_key(fid, "api.shop.test#-", 0)]
    with pytest.raises(VornCoreError) as info:
        flow.idempotency_key({"v": 1, "op": "POST /x"})
    assert info.value.code == "VORN-E003"
    del flow  # left running, as a crash leaves it
    again = core.open_flow(EP, "count")  # the next run counts from 0 again
    assert again.idempotency_key(a) == keys[0]
    again.exit("completed")
    assert again.idempotency_key(b) == earlier_key(fid, "api.shop.test#b", 0)  # also closed
    with pytest.raises(VornCoreError) as info:
        again.idempotency_key(b, peek=True)  # the journal is the open flow's
    assert info.value.message == f"flow {fid} is closed"


def test_peek_gives_the_key_the_crashed_run_of_the_next_step_recorded(core):
    flow = core.open_flow(EP, "crash")

    def crash(attempt):
        raise Crash()

    with pytest.raises(Crash):
        flow.execute(charge("a"), crash, idempotency_key="k-first")
    del flow
    flow = core.open_flow(EP, "crash")
    fid = flow.flow_id
    # Another step key is not the crashed step: its own derived key.
    assert flow.idempotency_key(charge("b"), peek=True) == earlier_key(fid, "api.shop.test#b", 0)
    assert flow.idempotency_key(charge("a"), "mine", peek=True) == "k-first"
    assert flow.idempotency_key(charge("a"), "mine") == "mine"  # without peek: not asked
    assert flow.idempotency_key(charge("a")) == earlier_key(fid, "api.shop.test#a", 2)

    def inside(attempt):
        # A call made in an effect is not journaled: no recorded key is due for it.
        return ok(flow.idempotency_key(charge("a"), peek=True))

    assert flow.execute(charge("a"), inside, idempotency_key="k-first")["payload"] == \
        earlier_key(fid, "api.shop.test#a", 3)
    assert flow.idempotency_key(charge("a"), peek=True) == earlier_key(fid, "api.shop.test#a", 4)
    flow.exit("completed")
