"""Canonical argument hashes: the `args_hash` of calls, steps, HTTP requests and flows.

A hash is the first 32 hex digits (128 bits) of the SHA-256 of a canonical text. The text
depends only on the values, never on the process (no `id()`, no `hash()`, no `repr()` of
arbitrary objects) nor on the order in which a dict was filled, so the same call hashes
alike in every process and on every run.

Arguments are first bound to the function's signature, so `f(1, b=2)`, `f(1, 2)` and
`f(a=1, b=2)` hash alike; the bound arguments are a mapping from parameter name to value
(a `*args` parameter holds a tuple, a `**kwargs` one a dict, empty when nothing goes to
them). An argument left at its default is not part of the mapping: a parameter with a
default that the call does not pass, or passes with the default itself or a value whose
canonical text is the default's (`f(1)` and `f(1, b=None)` for `def f(a, b=None)`). So
adding an optional parameter to a function keeps the hashes of its existing calls, and
with them the identities of their flows and steps; two calls whose canonical texts
differ never hash alike. `*args` and `**kwargs` always take part, empty or not.

The canonical text of a value (JSON-like, compact, ASCII):

| value                                   | canonical text                                     |
|-----------------------------------------|----------------------------------------------------|
| None, True, False                       | null, true, false                                  |
| int                                     | its decimal digits                                 |
| float                                   | `repr()` (shortest round trip: 1.0, 0.1, 1e+100);  |
|                                         | NaN and infinities as {"$float":"nan"} and so on   |
| str                                     | JSON string, non-ASCII escaped                     |
| list, tuple                             | JSON array (a tuple and a list hash alike)         |
| dict and other mappings with str keys   | JSON object, keys sorted; a key that starts with   |
|                                         | "$" is written with one more "$" in front          |
| mappings with other keys                | {"$map":[[key,value],...]} sorted by key text      |
| set, frozenset                          | {"$set":[...]} sorted by item text                 |
| bytes, bytearray, memoryview            | {"$bytes":"<base64>"}                              |
| Enum member                             | {"$enum":["<module>.<qualname>",<value>]}          |
| dataclass instance                      | {"$dataclass":["<module>.<qualname>",{fields}]}    |
| object with `model_dump()` (pydantic)   | {"$model":["<module>.<qualname>",<model_dump()>]}  |
| datetime, date, time                    | {"$datetime":"<isoformat>"}, "$date", "$time"      |
| timedelta                               | {"$timedelta":[days,seconds,microseconds]}         |
| Decimal, UUID, pathlib paths            | {"$decimal":"..."}, {"$uuid":"..."}, {"$path":"..."} |
| anything else                           | durable arguments: TypeError; call arguments:      |
|                                         | {"$type":"<module>.<qualname>"} (its type only)    |

The hashed text is "vorn.args/v1" and a newline before the canonical text of the bound
arguments. An HTTP request hashes "vorn.http/v1", the method, the full URL and the body
bytes, separated by newlines.
"""

from __future__ import annotations

import base64
import dataclasses
import datetime
import decimal
import enum
import hashlib
import inspect
import json
import pathlib
import uuid
from collections.abc import Mapping
from typing import Any, Callable

HASH_DIGITS = 32
_MAX_DEPTH = 100


class _NoCanonicalForm(TypeError):
    """A value that the strict form cannot hash; `path` names where it sits."""

    def __init__(self, path: str, value: object) -> None:
        super().__init__(path)
        self.path = path
        self.type_name = _type_name(type(value))


def _type_name(tp: type) -> str:
    return f"{tp.__module__}.{tp.__qualname__}"


def _string(text: str) -> str:
    return json.dumps(text, ensure_ascii=True)


def _tagged(tag: str, body: str) -> str:
    return '{"$' + tag + '":' + body + "}"


class _Encoder:
    def __init__(self, strict: bool) -> None:
        self.strict = strict
        self.parts: list[str] = []

    def value(self, value: object, path: str, depth: int) -> None:
        if depth > _MAX_DEPTH:
            raise _NoCanonicalForm(path, value)
        out = self.parts.append
        if value is None:
            out("null")
        elif value is True:
            out("true")
        elif value is False:
            out("false")
        elif isinstance(value, enum.Enum):
            out('{"$enum":[' + _string(_type_name(type(value))) + ",")
            self.value(value.value, path, depth + 1)
            out("]}")
        elif isinstance(value, int):
            out(str(int(value)))
        elif isinstance(value, float):
            if value != value:
                out(_tagged("float", '"nan"'))
            elif value in (float("inf"), float("-inf")):
                out(_tagged("float", '"inf"' if value > 0 else '"-inf"'))
            else:
                out(repr(float(value)))
        elif isinstance(value, str):
            out(_string(value))
        elif isinstance(value, (bytes, bytearray, memoryview)):
            out(_tagged("bytes", _string(base64.b64encode(bytes(value)).decode("ascii"))))
        elif isinstance(value, (list, tuple)):
            out("[")
            for index, item in enumerate(value):
                if index:
                    out(",")
                self.value(item, f"{path}[{index}]", depth + 1)
            out("]")
        elif isinstance(value, Mapping):
            self.mapping(value, path, depth)
        elif isinstance(value, (set, frozenset)):
            items = sorted(self.text_of(item, f"{path}{{}}", depth + 1) for item in value)
            out(_tagged("set", "[" + ",".join(items) + "]"))
        elif dataclasses.is_dataclass(value) and not isinstance(value, type):
            out('{"$dataclass":[' + _string(_type_name(type(value))) + ",")
            fields = {f.name: getattr(value, f.name) for f in dataclasses.fields(value)}
            self.mapping(fields, path, depth)
            out("]}")
        elif isinstance(value, datetime.datetime):
            out(_tagged("datetime", _string(value.isoformat())))
        elif isinstance(value, datetime.date):
            out(_tagged("date", _string(value.isoformat())))
        elif isinstance(value, datetime.time):
            out(_tagged("time", _string(value.isoformat())))
        elif isinstance(value, datetime.timedelta):
            out(_tagged("timedelta", f"[{value.days},{value.seconds},{value.microseconds}]"))
        elif isinstance(value, decimal.Decimal):
            out(_tagged("decimal", _string(str(value))))
        elif isinstance(value, uuid.UUID):
            out(_tagged("uuid", _string(str(value))))
        elif isinstance(value, pathlib.PurePath):
            out(_tagged("path", _string(value.as_posix())))
        elif callable(getattr(value, "model_dump", None)) and not isinstance(value, type):
            out('{"$model":[' + _string(_type_name(type(value))) + ",")
            self.value(getattr(value, "model_dump")(), path, depth + 1)
            out("]}")
        elif self.strict:
            raise _NoCanonicalForm(path, value)
        else:
            out(_tagged("type", _string(_type_name(type(value)))))

    def mapping(self, value: Mapping[Any, Any], path: str, depth: int) -> None:
        out = self.parts.append
        if all(isinstance(key, str) for key in value):
            out("{")
            for index, key in enumerate(sorted(value)):
                if index:
                    out(",")
                out(_string("$" + key if key.startswith("$") else key) + ":")
                self.value(value[key], f"{path}[{key!r}]" if path else key, depth + 1)
            out("}")
            return
        pairs = sorted(
            (self.text_of(key, f"{path}{{key}}", depth + 1),
             self.text_of(item, f"{path}[{key!r}]", depth + 1))
            for key, item in value.items()
        )
        out(_tagged("map", "[" + ",".join(f"[{k},{v}]" for k, v in pairs) + "]"))

    def text_of(self, value: object, path: str, depth: int) -> str:
        inner = _Encoder(self.strict)
        inner.value(value, path, depth)
        return "".join(inner.parts)


def canonical_text(value: object, *, strict: bool = True) -> str:
    """The canonical text of `value` (see the module docstring). In strict form a value
    without one raises TypeError; otherwise it is written as its type's name."""
    encoder = _Encoder(strict)
    try:
        encoder.value(value, "value", 0)
    except _NoCanonicalForm as exc:
        raise TypeError(f"{exc.path} ({exc.type_name}) has no canonical form") from None
    return "".join(encoder.parts)


def _digest(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()[:HASH_DIGITS]


def _default_text(default: object) -> str | None:
    """The canonical text of a parameter's default, or None when it has none."""
    try:
        return canonical_text(default)
    except (TypeError, RecursionError):
        return None


class ArgsHasher:
    """Hashes the arguments of calls of one function, bound to its signature."""

    def __init__(self, func: Callable[..., object], *, strict: bool) -> None:
        self._name = getattr(func, "__qualname__", repr(func))
        self._strict = strict
        try:
            self._signature: inspect.Signature | None = inspect.signature(func)
        except (TypeError, ValueError):  # builtins without a signature
            self._signature = None
        # Each parameter's default and its canonical text, by name.
        self._defaults: dict[str, tuple[object, str | None]] = {}
        if self._signature is not None:
            for name, parameter in self._signature.parameters.items():
                if parameter.default is not inspect.Parameter.empty:
                    self._defaults[name] = (parameter.default, _default_text(parameter.default))

    def bound(self, args: tuple[Any, ...], kwargs: dict[str, Any]) -> dict[str, Any]:
        """The arguments the call passes, by parameter name (`*args` and `**kwargs` always,
        empty when nothing goes to them). A call that does not fit the signature raises
        the TypeError the call itself would."""
        if self._signature is None:
            return {"args": args, "kwargs": kwargs}
        bound = self._signature.bind(*args, **kwargs)
        passed = dict(bound.arguments)
        for name, parameter in self._signature.parameters.items():
            if parameter.kind is inspect.Parameter.VAR_POSITIONAL:
                passed.setdefault(name, ())
            elif parameter.kind is inspect.Parameter.VAR_KEYWORD:
                passed.setdefault(name, {})
        return passed

    def __call__(self, args: tuple[Any, ...], kwargs: dict[str, Any]) -> str:
        texts: dict[str, str] = {}
        try:
            for name, value in self.bound(args, kwargs).items():
                default = self._defaults.get(name)
                if default is not None and value is default[0]:
                    continue  # left at its default
                encoder = _Encoder(self._strict)
                encoder.value(value, name, 1)
                text = "".join(encoder.parts)
                if default is not None and text == default[1]:
                    continue  # passed, with the default's value
                texts[name] = text
        except _NoCanonicalForm as exc:
            raise TypeError(
                f"{self._name}: argument {exc.path} ({exc.type_name}) has no canonical "
                "form for the flow's argument hash; pass a JSON-like value, a dataclass, "
                "or give the durable function a key="
            ) from None
        # The mapping's canonical text, as `_Encoder.mapping` writes one with str keys.
        body = ",".join(_string("$" + name if name.startswith("$") else name) + ":" + texts[name]
                        for name in sorted(texts))
        return _digest(("vorn.args/v1\n{" + body + "}").encode("ascii"))


def args_hash(func: Callable[..., object], /, *args: Any, **kwargs: Any) -> str:
    """The argument hash `@vorn.durable` gives a call of `func` with these arguments (the
    strict form: an argument without a canonical form raises TypeError; arguments left at
    their defaults do not count, see the module docstring)."""
    return ArgsHasher(func, strict=True)(args, kwargs)


def http_args_hash(method: str, url: str, body: bytes) -> str:
    """The argument hash of an HTTP request: method, full URL and body bytes."""
    head = f"vorn.http/v1\n{method.upper()}\n{url}\n".encode("utf-8", "surrogateescape")
    return _digest(head + body)
