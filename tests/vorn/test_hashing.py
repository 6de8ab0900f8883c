"""The canonical argument hash: what must hash alike, what must not, and what fails."""

import dataclasses
import datetime
import decimal
import enum
import hashlib
import inspect
import json
import pathlib
import subprocess
import sys
import uuid

import pytest

import vorn
from support import child_env
from vorn._hashing import ArgsHasher, canonical_text, http_args_hash, json_form


def order(item, qty=1, *extra, note=None, **meta):
    pass


class Colour(enum.Enum):
    RED = "red"


@dataclasses.dataclass
class Item:
    sku: str
    qty: int


class Opaque:
    pass


def test_binding_to_the_signature_makes_call_forms_hash_alike():
    same = [
        vorn.args_hash(order, "a"),
        vorn.args_hash(order, "a", 1),
        vorn.args_hash(order, item="a"),
        vorn.args_hash(order, qty=1, item="a"),
        vorn.args_hash(order, "a", note=None),
    ]
    assert len(set(same)) == 1 and len(same[0]) == 32
    assert vorn.args_hash(order, "a", 2) != same[0]
    assert vorn.args_hash(order, "a", 1, "x") != same[0]  # *extra
    assert vorn.args_hash(order, "a", colour="red") != same[0]  # **meta
    with pytest.raises(TypeError):  # as the call itself would
        vorn.args_hash(order)


def plain(item, qty=1, *, note=None, when):
    pass


# Calls of a signature without *args or **kwargs: (args, kwargs), bound as the call binds.
PLAIN_CALLS = [
    (("a",), {"when": 1}),
    (("a", 2), {"when": 1, "note": "n"}),
    ((), {"item": "a", "when": 1}),
    (("a",), {"qty": 3, "when": 1}),
    # These do not fit: the call itself raises TypeError, and so must the binding.
    (("a", 2, 3), {"when": 1}),
    (("a",), {"item": "b", "when": 1}),
    (("a",), {"when": 1, "colour": "red"}),
    (("a",), {}),
    ((), {"when": 1}),
]


@pytest.mark.parametrize("args, kwargs", PLAIN_CALLS)
def test_a_plain_signature_binds_as_the_call_would(args, kwargs):
    hasher = ArgsHasher(plain, strict=True)
    try:
        plain(*args, **kwargs)
    except TypeError:
        with pytest.raises(TypeError):
            hasher.bound(args, kwargs)
        return
    expected = inspect.signature(plain).bind(*args, **kwargs).arguments
    assert hasher.bound(args, kwargs) == dict(expected)


def test_arguments_left_at_their_defaults_do_not_count():
    def before(item, *extra, **meta):
        pass

    _SENTINEL = object()

    def after(item, qty=1, *extra, note=None, when=_SENTINEL, tags=(), **meta):
        pass

    # A new optional parameter keeps the hash of every call that leaves it alone.
    for args, kwargs in [(("a",), {}), (("a", 1), {}), (("a",), {"note": None, "tags": []}),
                         (("a",), {"when": _SENTINEL})]:
        assert vorn.args_hash(after, *args, **kwargs) == vorn.args_hash(before, "a"), kwargs
    # Calls whose canonical texts differ never hash alike.
    assert len({vorn.args_hash(after, "a"), vorn.args_hash(after, "a", 1.0),
                vorn.args_hash(after, "a", True), vorn.args_hash(after, "a", note="x"),
                vorn.args_hash(after, "a", tags=[1]), vorn.args_hash(before, "a", "b"),
                vorn.args_hash(before, "a", note=None)}) == 7
    with pytest.raises(TypeError, match=r"argument when \(builtins.object\) has no canonical"):
        vorn.args_hash(after, "a", when=object())


def test_a_call_without_defaults_hashes_as_it_always_did():
    # The text hashed for a function without defaults is the canonical text of all its
    # arguments by name, as before arguments at their defaults were left out.
    text = 'vorn.args/v1\n{"extra":[2],"item":"a","meta":{"k":{"$set":[1]}}}'
    expected = hashlib.sha256(text.encode("ascii")).hexdigest()[:32]

    def plain(item, *extra, **meta):
        pass

    assert vorn.args_hash(plain, "a", 2, k={1}) == expected


@pytest.mark.parametrize("left, right", [
    ({"a": 1, "b": 2}, {"b": 2, "a": 1}),
    ({1, 2, 3}, {3, 1, 2}),
    ((1, 2), [1, 2]),
    ({"$bytes": "aGk="}, {"$bytes": "aGk="}),
])
def test_equal_values_hash_alike(left, right):
    assert canonical_text(left) == canonical_text(right)


@pytest.mark.parametrize("left, right", [
    (1, 1.0),
    (1, True),
    ("1", 1),
    (b"hi", {"$bytes": "aGk="}),  # a user dict cannot pose as a tagged value
    ({"a": [1, 2]}, {"a": [2, 1]}),
    (None, "null"),
    (Colour.RED, "red"),
    ({1: "x"}, {"1": "x"}),
])
def test_different_values_hash_differently(left, right):
    assert canonical_text(left) != canonical_text(right)


def test_rich_values_have_canonical_forms():
    value = {
        "when": datetime.datetime(2024, 5, 1, 12, 0, tzinfo=datetime.timezone.utc),
        "day": datetime.date(2024, 5, 1), "span": datetime.timedelta(days=1, seconds=2),
        "price": decimal.Decimal("9.90"), "id": uuid.UUID(int=7), "file": pathlib.Path("a/b"),
        "item": Item("x", 2), "colour": Colour.RED, "blob": bytearray(b"\x00\xff"),
        "nan": float("nan"), "inf": float("-inf"), "keys": {(1, 2): "tuple key"},
    }
    text = canonical_text(value)
    assert text == canonical_text(dict(reversed(list(value.items()))))
    assert '"$dataclass":["test_hashing.Item",{"qty":2,"sku":"x"}]' in text
    assert '"$decimal":"9.90"' in text and '"-inf"' in text


def test_strict_form_names_the_argument_without_one():
    hasher = ArgsHasher(order, strict=True)
    with pytest.raises(TypeError, match=r"order: argument item\[0\]\['x'\] "
                                        r"\(test_hashing.Opaque\) has no canonical form"):
        hasher(([{"x": Opaque()}],), {})
    # The lenient form (call arguments, a method's self) hashes such a value by its type.
    lenient = ArgsHasher(order, strict=False)
    assert lenient((Opaque(),), {}) == lenient((Opaque(),), {})
    assert lenient((Opaque(),), {}) != lenient((Item("x", 1),), {})


def pair(a, b):
    pass


def accented(é, z):
    pass


def with_default(a, b=2):
    pass


# Positional calls, which are hashed from a plan made once per signature and number of
# arguments: (function, arguments, the arguments that count by name).
PLANNED_CALLS = [
    (pair, ("x", 7), {"a": "x", "b": 7}),
    (pair, (7, "x"), {"a": 7, "b": "x"}),
    (pair, (2**64, -2**63 - 1), {"a": 2**64, "b": -2**63 - 1}),  # no JSON form past 64 bits
    (pair, (True, 1.0), {"a": True, "b": 1.0}),
    (pair, (None, [1, {"k": "é"}]), {"a": None, "b": [1, {"k": "é"}]}),
    (pair, (Opaque(), 1), {"a": Opaque(), "b": 1}),  # its type only, and no JSON form
    (accented, (1, 2), {"é": 1, "z": 2}),
    (with_default, ("x", 2), {"a": "x"}),  # the default, passed: left out
    (with_default, ("x", 3), {"a": "x", "b": 3}),
]


@pytest.mark.parametrize("fn, args, counted", PLANNED_CALLS)
def test_positional_calls_hash_as_the_canonical_text_of_their_arguments(fn, args, counted):
    hasher = ArgsHasher(fn, strict=False)
    text = canonical_text(counted, strict=False)
    recordable, form = json_form(counted)
    digest = hashlib.sha256(f"vorn.args/v1\n{text}".encode("ascii")).hexdigest()[:32]
    by_keyword = dict(zip(inspect.signature(fn).parameters, args))
    for call in [(args, {}), ((), by_keyword)]:
        got_digest, got_form = hasher.hash_and_json(*call)
        assert got_digest == hasher(*call) == digest
        # The JSON form a flow records: the same values, in the same order.
        assert json.dumps(got_form) == json.dumps(form if recordable else None)
    if fn is accented:  # by name, not by the key's escaped text
        assert text == '{"z":2,"\\u00e9":1}'


def test_the_hash_is_the_same_in_another_process():
    here = vorn.args_hash(order, {"b": [1, 2.5, None], "a": {"z", "y"}}, note=b"\x01")
    script = ("import vorn, test_hashing as t; "
              "print(vorn.args_hash(t.order, {'a': {'y', 'z'}, 'b': [1, 2.5, None]}, "
              "note=b'\\x01'))")
    out = subprocess.run([sys.executable, "-c", script], env=child_env(PYTHONHASHSEED="123"),
                         capture_output=True, text=True, check=True)
    assert out.stdout.strip() == here


def test_http_hash_covers_method_url_and_body():
    base = http_args_hash("POST", "http://h/charge", b"{}")
    assert base == http_args_hash("post", "http://h/charge", b"{}")
    assert len({base, http_args_hash("PUT", "http://h/charge", b"{}"),
                http_args_hash("POST", "http://h/charge?x=1", b"{}"),
                http_args_hash("POST", "http://h/charge", b"{ }")}) == 4
