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
arguments.

The canonical text is JSON, so the walk that hashes a durable call's arguments also gives
their JSON form, which its flow records (`ArgsHasher.hash_and_json`): the parsed canonical
text. Arguments written as their type only ({"$type": ...}), or holding an integer outside
64 bits, have no JSON form, and nothing is recorded for them. `rebuild` turns a JSON form
back into values: lists stay lists (a tuple comes back as a list), tagged forms become
their values again (a dataclass or an Enum by importing its qualified name), and a form
that cannot be rebuilt ({"$type"}, {"$model"}, an unknown tag) raises `NotRebuildable`. An HTTP request hashes "vorn.http/v1", the method, the full URL and the body
bytes, separated by newlines.
"""

from __future__ import annotations

import base64
import dataclasses
import datetime
import decimal
import enum
import functools
import hashlib
import importlib
import inspect
import json
import pathlib
import uuid
from collections.abc import Mapping
from typing import Any, Callable, Optional, Sequence, cast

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


# json.dumps(text, ensure_ascii=True) for a str, without the encoder's set-up.
_string: Callable[[str], str] = json.encoder.encode_basestring_ascii


def _tagged(tag: str, body: str) -> str:
    return '{"$' + tag + '":' + body + "}"


_INT_MIN = -(2**63)
_INT_END = 2**64


class _Encoder:
    def __init__(self, strict: bool) -> None:
        self.strict = strict
        self.parts: list[str] = []
        # Set once a value was written without a JSON form (its type only, or an integer
        # a JSON journal value cannot hold).
        self.lossy = False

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
            number = int(value)
            if not _INT_MIN <= number < _INT_END:
                self.lossy = True
            out(str(number))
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
            self.lossy = True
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
        self.lossy = self.lossy or inner.lossy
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


@functools.lru_cache(maxsize=1024)
def _key_text(name: str) -> str:
    """A mapping key as `_Encoder.mapping` writes it, with its colon."""
    return _string("$" + name if name.startswith("$") else name) + ":"


def _form_key(name: str) -> str:
    """A mapping key as the JSON form of its canonical text has it."""
    return "$" + name if name.startswith("$") else name


# A parameter as a walk over a call's arguments meets it: its position among the values,
# its name, the key it is written under (with the colon), the key of its JSON form, and its
# default with the default's text, if it has one.
_Slot = tuple[int, str, str, str, Optional[tuple[object, Optional[str]]]]
_INF = float("inf")
# A key of a JSON form that no parameter has: set when the arguments have none.
_LOSSY = "\x00lossy"
# The text an argument hash is the digest of begins so, with the mapping's opening brace.
_ARGS_HEAD = "vorn.args/v1\n{"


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
        # For a signature without *args, **kwargs or positional-only parameters: its
        # parameters in order, those that may be passed by position, and those without a
        # default, so that a call that fits binds without `Signature.bind`.
        self._plain: tuple[tuple[str, ...], int, frozenset[str]] | None = None
        # For such a signature whose required parameters may all be passed by position: how
        # many positional arguments a call without keyword arguments may pass, at least and
        # at most.
        self.positional_fit: tuple[int, int] | None = None
        if self._signature is not None:
            names: list[str] = []
            by_position = 0
            for name, parameter in self._signature.parameters.items():
                if parameter.default is not inspect.Parameter.empty:
                    self._defaults[name] = (parameter.default, _default_text(parameter.default))
                names.append(name)
                if parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD:
                    by_position = len(names)
            kinds = {p.kind for p in self._signature.parameters.values()}
            if kinds <= {inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY}:
                required = frozenset(n for n in names if n not in self._defaults)
                self._plain = (tuple(names), by_position, required)
                if all(names.index(n) < by_position for n in required):
                    least = max((names.index(n) + 1 for n in required), default=0)
                    self.positional_fit = (least, by_position)
        # For each number of positional arguments that fits alone (None for those too few),
        # the parameters they bind, in the order of the canonical text.
        self._positional: list[Optional[tuple[_Slot, ...]]] = []
        if self.positional_fit is not None and self._plain is not None:
            params = self._plain[0]
            least, most = self.positional_fit
            self._positional = [None] * least + [
                tuple(sorted((self._slot(index, name) for index, name in enumerate(params[:count])),
                             key=lambda slot: slot[1]))
                for count in range(least, most + 1)]
        # The same where none of the parameters bound has a default (nothing to leave out):
        # (position, key as written with the separator before it, key of the JSON form).
        self._bare: list[Optional[tuple[tuple[int, str, str], ...]]] = [
            None if plan is None or any(slot[4] is not None for slot in plan) else tuple(
                (index, ("," if n else "") + key, form_key)
                for n, (index, _, key, form_key, _) in enumerate(plan))
            for plan in self._positional]

    def _slot(self, index: int, name: str) -> _Slot:
        return (index, name, _key_text(name), _form_key(name), self._defaults.get(name))

    def check(self, args: tuple[Any, ...], kwargs: dict[str, Any]) -> None:
        """Raises the TypeError the call itself would when the arguments do not fit the
        signature."""
        fit = self.positional_fit
        if fit is not None and not kwargs and fit[0] <= len(args) <= fit[1]:
            return
        self.bound(args, kwargs)

    def bound(self, args: tuple[Any, ...], kwargs: dict[str, Any]) -> dict[str, Any]:
        """The arguments the call passes, by parameter name (`*args` and `**kwargs` always,
        empty when nothing goes to them). A call that does not fit the signature raises
        the TypeError the call itself would."""
        if self._signature is None:
            return {"args": args, "kwargs": kwargs}
        if self._plain is not None:
            names, by_position, required = self._plain
            if len(args) <= by_position:
                passed = dict(zip(names, args))
                for name, value in kwargs.items():
                    if name in passed or name not in names:
                        break  # bound twice, or unknown: Signature.bind says which
                    passed[name] = value
                else:
                    if required.issubset(passed):
                        return passed
        bound = self._signature.bind(*args, **kwargs)
        passed = dict(bound.arguments)
        for name, parameter in self._signature.parameters.items():
            if parameter.kind is inspect.Parameter.VAR_POSITIONAL:
                passed.setdefault(name, ())
            elif parameter.kind is inspect.Parameter.VAR_KEYWORD:
                passed.setdefault(name, {})
        return passed

    def unbind(self, passed: Mapping[str, Any]) -> tuple[tuple[Any, ...], dict[str, Any]]:
        """The positional and keyword arguments of a call that passes `passed` (as `bound`
        gives them; parameters missing from it are left at their defaults). Positional-only
        parameters go by position, with the defaults of missing ones filled in before a
        later one that is passed; so does every positional parameter when `*args` holds
        values. Raises TypeError when `passed` does not fit the signature."""
        if self._signature is None:
            return tuple(passed.get("args", ())), dict(passed.get("kwargs", {}))
        unknown = set(passed) - set(self._signature.parameters)
        if unknown:
            raise TypeError(f"{self._name} has no parameter {sorted(unknown)[0]!r}")
        params = list(self._signature.parameters.values())
        rest = next((passed.get(p.name, ()) for p in params
                     if p.kind is inspect.Parameter.VAR_POSITIONAL), ())
        by_position = [p for p in params if p.kind in (inspect.Parameter.POSITIONAL_ONLY,
                                                       inspect.Parameter.POSITIONAL_OR_KEYWORD)]
        if not rest:
            # Only as far as the last positional-only parameter passed.
            last = max((i for i, p in enumerate(by_position)
                        if p.kind is inspect.Parameter.POSITIONAL_ONLY and p.name in passed),
                       default=-1)
            by_position = by_position[:last + 1]
        args: list[Any] = []
        for p in by_position:
            if p.name in passed:
                args.append(passed[p.name])
            elif p.default is not inspect.Parameter.empty:
                args.append(p.default)
            else:
                raise TypeError(f"{self._name}: missing argument {p.name!r}")
        args.extend(rest)
        placed = {p.name for p in by_position}
        kwargs: dict[str, Any] = {}
        for p in params:
            if p.name in placed or p.name not in passed or \
                    p.kind is inspect.Parameter.VAR_POSITIONAL:
                continue
            if p.kind is inspect.Parameter.VAR_KEYWORD:
                kwargs.update(passed[p.name])
            else:
                kwargs[p.name] = passed[p.name]
        self._signature.bind(*args, **kwargs)  # TypeError when it does not fit after all
        return tuple(args), kwargs

    def hash_and_json(self, args: tuple[Any, ...],
                      kwargs: dict[str, Any]) -> tuple[str, Any]:
        """The argument hash and, from the same walk, the JSON form of the arguments it
        hashed (a dict by parameter name, arguments left at their defaults out), or None
        when they have none (see the module docstring)."""
        form: dict[str, Any] = {}
        digest = self.digest(args, kwargs, form)
        return digest, None if _LOSSY in form else form

    def digest(self, args: tuple[Any, ...], kwargs: dict[str, Any],
               form: Optional[dict[str, Any]] = None) -> str:
        """The argument hash (also the hasher's call). With `form`, fills it with the JSON
        form of the arguments hashed, by parameter name, or marks it `_LOSSY` when they
        have none."""
        bare = self._bare[len(args)] if not kwargs and len(args) < len(self._bare) else None
        if bare is not None:  # strings and integers by position: the text at once
            parts = [_ARGS_HEAD]
            for index, key, _ in bare:
                value = args[index]
                kind = type(value)
                if kind is str:
                    parts.append(key + _string(value))
                elif kind is int:  # in 64 bits or not: the same text
                    parts.append(key + str(value))
                else:
                    break
            else:
                if form is not None:
                    for index, _, form_key in bare:
                        value = form[form_key] = args[index]
                        if type(value) is int and not _INT_MIN <= value < _INT_END:
                            form[_LOSSY] = True  # no JSON form
                parts.append("}")
                return _digest("".join(parts).encode("ascii"))
        return self._walk(args, kwargs, form)

    __call__ = digest

    def _walk(self, args: tuple[Any, ...], kwargs: dict[str, Any],
              form: Optional[dict[str, Any]]) -> str:
        """`digest` for arguments of any kind, bound in any way."""
        plan = self._positional[len(args)] if not kwargs and len(args) < len(
            self._positional) else None
        values: Sequence[Any] = args
        if plan is None:
            passed = sorted(self.bound(args, kwargs).items(), key=lambda item: item[0])
            values = [value for _, value in passed]
            plan = tuple(self._slot(index, name) for index, (name, _) in enumerate(passed))
        parts: list[str] = []
        try:
            for index, name, key, form_key, default in plan:
                value = values[index]
                if default is not None and value is default[0]:
                    continue  # left at its default
                kind = type(value)
                # The common cases, as the encoder writes them; each is its own JSON form.
                if kind is str:
                    text = _string(value)
                elif kind is int and _INT_MIN <= value < _INT_END:
                    text = str(value)
                elif value is None:
                    text = "null"
                elif value is True:
                    text = "true"
                elif value is False:
                    text = "false"
                elif kind is float and -_INF < value < _INF:
                    text = repr(value)
                else:
                    encoder = _Encoder(self._strict)
                    encoder.value(value, name, 1)
                    text = "".join(encoder.parts)
                    if default is not None and text == default[1]:
                        if encoder.lossy and form is not None:
                            form[_LOSSY] = True
                        continue  # passed, with the default's value
                    parts.append(key + text)
                    if form is not None:
                        if encoder.lossy:
                            form[_LOSSY] = True
                        elif _LOSSY not in form:
                            form[form_key] = json.loads(text)
                    continue
                if default is not None and text == default[1]:
                    continue  # passed, with the default's value
                parts.append(key + text)
                if form is not None:
                    form[form_key] = value
        except _NoCanonicalForm as exc:
            first = self._first_without_form(args, kwargs) or exc
            raise TypeError(
                f"{self._name}: argument {first.path} ({first.type_name}) has no canonical "
                "form for the flow's argument hash; pass a JSON-like value, a dataclass, "
                "or give the durable function a key="
            ) from None
        # The mapping's canonical text, as `_Encoder.mapping` writes one with str keys.
        text = _ARGS_HEAD + ",".join(parts) + "}"
        return _digest(text.encode("ascii"))

    def _first_without_form(self, args: tuple[Any, ...],
                            kwargs: dict[str, Any]) -> Optional[_NoCanonicalForm]:
        """The first argument, in the order of the signature, that has no canonical form:
        the one an error names (the walk goes in the order of the canonical text)."""
        for name, value in self.bound(args, kwargs).items():
            default = self._defaults.get(name)
            if default is not None and value is default[0]:
                continue
            try:
                _Encoder(self._strict).value(value, name, 1)
            except _NoCanonicalForm as exc:
                return exc
        return None


def args_hash(func: Callable[..., object], /, *args: Any, **kwargs: Any) -> str:
    """The argument hash `@vorn.durable` gives a call of `func` with these arguments (the
    strict form: an argument without a canonical form raises TypeError; arguments left at
    their defaults do not count, see the module docstring)."""
    return ArgsHasher(func, strict=True)(args, kwargs)


def http_args_hash(method: str, url: str, body: bytes) -> str:
    """The argument hash of an HTTP request: method, full URL and body bytes."""
    head = f"vorn.http/v1\n{method.upper()}\n{url}\n".encode("utf-8", "surrogateescape")
    return _digest(head + body)


def json_form(value: object) -> tuple[bool, Any]:
    """(True, the JSON form of `value`) when it has one that `rebuild` turns back into a
    value, else (False, None)."""
    kind = type(value)  # the common cases, each its own JSON form
    if value is None or kind is bool or kind is str:
        return True, value
    if kind is int:
        if _INT_MIN <= cast(int, value) < _INT_END:
            return True, value
    elif kind is float and -_INF < cast(float, value) < _INF:
        return True, value
    encoder = _Encoder(True)
    try:
        encoder.value(value, "value", 0)
        form = json.loads("".join(encoder.parts))
        if encoder.lossy:
            return False, None
        rebuild(form)
    except (TypeError, ValueError, RecursionError, NotRebuildable):
        return False, None
    return True, form


class NotRebuildable(ValueError):
    """A JSON form that `rebuild` cannot turn back into a value."""


def _import_name(name: str) -> Any:
    module_name, _, qualname = name.rpartition(".")
    # The longest importable module prefix, then attributes (nested classes).
    parts = name.split(".")
    for cut in range(len(parts) - 1, 0, -1):
        try:
            target: Any = importlib.import_module(".".join(parts[:cut]))
        except ImportError:
            continue
        try:
            for attribute in parts[cut:]:
                target = getattr(target, attribute)
        except AttributeError:
            break
        return target
    raise NotRebuildable(f"{name} cannot be imported (module {module_name}, {qualname})")


def _rebuild_tagged(tag: str, body: Any) -> Any:
    if tag == "float":
        return float(body)
    if tag == "bytes":
        return base64.b64decode(body)
    if tag == "datetime":
        return datetime.datetime.fromisoformat(body)
    if tag == "date":
        return datetime.date.fromisoformat(body)
    if tag == "time":
        return datetime.time.fromisoformat(body)
    if tag == "timedelta":
        return datetime.timedelta(days=body[0], seconds=body[1], microseconds=body[2])
    if tag == "decimal":
        return decimal.Decimal(body)
    if tag == "uuid":
        return uuid.UUID(body)
    if tag == "path":
        return pathlib.Path(body)
    if tag == "set":
        return {_frozen(rebuild(item)) for item in body}
    if tag == "map":
        return {_frozen(rebuild(key)): rebuild(item) for key, item in body}
    if tag == "enum":
        return _import_name(body[0])(rebuild(body[1]))
    if tag == "dataclass":
        cls = _import_name(body[0])
        if not (isinstance(cls, type) and dataclasses.is_dataclass(cls)):
            raise NotRebuildable(f"{body[0]} is not a dataclass")
        fields = {name: rebuild(item) for name, item in body[1].items()}
        return cls(**fields)
    raise NotRebuildable(f"${tag} values cannot be rebuilt")


def _frozen(value: Any) -> Any:
    """A hashable stand-in for a rebuilt set item or map key (lists become tuples)."""
    if isinstance(value, list):
        return tuple(_frozen(item) for item in value)
    return value


def rebuild(form: Any) -> Any:
    """The value a JSON form (see `ArgsHasher.hash_and_json`, `json_form`) stands for;
    NotRebuildable when it cannot be rebuilt."""
    if isinstance(form, list):
        return [rebuild(item) for item in form]
    if isinstance(form, dict):
        if len(form) == 1:
            (key, body), = form.items()
            if key.startswith("$") and not key.startswith("$$"):
                try:
                    return _rebuild_tagged(key[1:], body)
                except NotRebuildable:
                    raise
                except (TypeError, ValueError, KeyError, IndexError, AttributeError) as exc:
                    raise NotRebuildable(f"{key} value cannot be rebuilt: {exc}") from None
        return {key[1:] if key.startswith("$") else key: rebuild(item)
                for key, item in form.items()}
    return form
