"""The module surface: the handle class, the error type and their introspection."""

import importlib.util
import inspect
import weakref

import pytest

import vorn_core
from vorn_core import VornCore, VornCoreError

# Method name -> its parameters as seen on an instance (the text signature adds $self).
METHOD_SIGNATURES = {
    "configure": "(policy)",
    "execute": "(request, effect, idempotency_key=None)",
    "report": "()",
    "flush_events": "()",
    "advance_clock": "(ms)",
    "enter_flow": "(entrypoint, args_hash, code_hash=None, explicit_key=None, lease_ms=None, "
                  "inputs=None, max_attempts=None)",
    "revive_flow": "(flow_id)",
    "list_flows": "(status=None, entrypoint=None, limit=None, before=None)",
    "flow_summary": "(flow_id)",
    "exit_flow": "(status)",
    "recorded_idempotency_key": "(step_key)",
    "flows_by_entrypoint": "(entrypoint)",
    "steps_for_flow": "(flow_id)",
    "flow_steps": "(flow_id, after=0, limit=None)",
    "incomplete_flows": "(expired=True)",
    "resolve_target": "(method, host, scheme=None, port=None, path=None)",
    "layer": "(target, key)",
    "flows_setting": "(key)",
    "known_llm_hosts": "()",
    "journal_time": "(key, now_ms)",
    "journal_random": "(key, data)",
}


def test_module_exposes_exactly_the_class_and_the_error():
    public = sorted(name for name in vars(vorn_core) if not name.startswith("__"))
    assert public == ["VornCore", "VornCoreError"]
    assert vorn_core.__doc__ == "The `vorn_core` extension module."
    assert (VornCore.__module__, VornCore.__qualname__) == ("vorn_core", "VornCore")


def test_handle_class_is_final():
    with pytest.raises(TypeError):

        class Sub(VornCore):  # noqa: F841 - defining it is the test
            pass


def test_handle_has_no_instance_dict_and_no_weakrefs(core):
    assert not hasattr(core, "__dict__")
    with pytest.raises(AttributeError):
        core.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(core)


def test_class_attributes_cannot_be_replaced():
    with pytest.raises(TypeError):
        VornCore.execute = None
    with pytest.raises(TypeError):
        VornCore.extra = 1


def test_a_second_module_object_has_its_own_class_and_error_type():
    # Executing the file again makes an independent module object (its class, its error
    # type); handles of both work side by side.
    spec = importlib.util.find_spec("vorn_core")
    other = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(other)
    assert other.VornCore is not VornCore and other.VornCoreError is not VornCoreError
    assert other.VornCore.__qualname__ == "VornCore" and other.__doc__ == vorn_core.__doc__
    with pytest.raises(other.VornCoreError) as info:
        other.VornCore().execute([], lambda attempt: None)
    assert info.value.code == "VORN-E003" and not isinstance(info.value, VornCoreError)
    effect = lambda attempt: {"status": "ok", "payload": attempt}  # noqa: E731
    for cls in (VornCore, other.VornCore):
        assert cls(paused=True).execute({"v": 1, "target": "t", "op": "x"}, effect)["payload"] == 1


def test_class_signature_is_introspectable():
    assert VornCore.__text_signature__ == "(paused=False, journal_path=None)"
    sig = inspect.signature(VornCore)
    assert [(p.name, p.default) for p in sig.parameters.values()] == [
        ("paused", False),
        ("journal_path", None),
    ]
    # The signature line is split off, the contract prose stays.
    assert VornCore.__doc__ and not VornCore.__doc__.startswith("VornCore(")


@pytest.mark.parametrize("name, bound_signature", sorted(METHOD_SIGNATURES.items()))
def test_method_signatures_are_introspectable(core, name, bound_signature):
    method = getattr(VornCore, name)
    params = bound_signature[1:-1]
    if name == "known_llm_hosts":
        assert method.__text_signature__ == "()"
    else:
        assert method.__text_signature__ == "($self" + (", " + params if params else "") + ")"
    assert str(inspect.signature(getattr(core, name))) == bound_signature
    # The signature line is split off; the contract prose stays.
    assert method.__doc__.strip() and not method.__doc__.startswith(name + "(")


def test_known_llm_hosts_is_static():
    assert VornCore.known_llm_hosts() == VornCore(paused=True).known_llm_hosts()


@pytest.mark.parametrize("kwargs", [{}, {"journal_path": None}, {"journal_path": ""}])
def test_handle_without_a_journal_is_in_memory(kwargs):
    handle = VornCore(**kwargs)
    assert handle.persistent is False
    assert handle.flush_events() is None  # the feed is off: nothing to wait for
    with pytest.raises(AttributeError):
        handle.persistent = True


def test_policy_generation_names_one_policy_of_one_handle():
    first, second = VornCore(paused=True), VornCore(paused=True)
    seen = {first.policy_generation, second.policy_generation}
    assert len(seen) == 2  # two handles' empty policies are two policies
    before = first.policy_generation
    assert first.policy_generation == before  # reading it changes nothing
    policy = {"target": {"api": {"retry": {"attempts": 2}}}}
    for handle in (first, second, first):
        handle.configure(policy)  # the same document again is a new policy all the same
        assert handle.policy_generation not in seen
        seen.add(handle.policy_generation)
    kept = first.policy_generation
    with pytest.raises(VornCoreError):  # a policy that fails leaves the one in force
        first.configure({"target": {"api": {"retry": {"attempts": "many"}}}})
    assert first.policy_generation == kept
    with pytest.raises(AttributeError):
        first.policy_generation = 1


def test_error_type_shape():
    assert issubclass(VornCoreError, Exception)
    assert (VornCoreError.__module__, VornCoreError.__name__) == ("vorn_core", "VornCoreError")
    assert VornCoreError.__doc__ == (
        'Vorn core error. Carries the stable `code` ("VORN-E0NN") and `message` as '
        "attributes \u2014 the Python mirror of the core's VornError."
    )


def test_raised_error_carries_code_and_message(core):
    with pytest.raises(VornCoreError) as info:
        core.execute([], lambda attempt: None)
    e = info.value
    assert e.code == "VORN-E003"
    assert e.message == "request envelope invalid: invalid type: sequence, expected struct Request"
    assert str(e) == f"{e.code}: {e.message}"
    assert e.args == (str(e),)
    # Ordinary handlers catch it.
    assert isinstance(e, Exception)


def wrapper_of(core, **changed):
    import contextvars
    import types

    arguments = dict(fn=len, fallback=len, planner=len, new_state=dict,
                     in_effect=contextvars.ContextVar("in_effect", default=False),
                     flow=contextvars.ContextVar("flow", default=None),
                     config=types.ModuleType("config"), handle=core, op="CALL len",
                     idempotent=True, least=1, most=1, asynchronous=False)
    return VornCore.call_wrapper(**{**arguments, **changed})


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.configure(),
        lambda c: c.configure({}, {}),
        lambda c: c.configure(policy={}, extra=1),
        lambda c: c.execute({"v": 1}),
        lambda c: c.layer(1, "timeout"),
        lambda c: c.resolved(None),
        lambda c: c.resolve_target("GET", None),
        lambda c: c.advance_clock("5"),
        lambda c: c.advance_clock(True),
        lambda c: VornCore(paused=1),
        lambda c: VornCore(journal_path=5),
        lambda c: wrapper_of(c, config=object()),
        lambda c: wrapper_of(c, in_effect=False),
        lambda c: wrapper_of(c, handle="core"),
        lambda c: wrapper_of(c, asynchronous=1),
    ],
    ids=[
        "configure-missing",
        "configure-too-many",
        "configure-unknown-keyword",
        "execute-missing-effect",
        "layer-non-str",
        "resolved-none",
        "resolve-host-none",
        "advance-str",
        "advance-bool",
        "paused-int",
        "journal-path-int",
        "call-wrapper-config-not-a-module",
        "call-wrapper-flag-not-a-context-variable",
        "call-wrapper-handle-not-a-handle",
        "call-wrapper-asynchronous-int",
    ],
)
def test_argument_binding_errors_are_type_errors(core, call):
    with pytest.raises(TypeError):
        call(core)


def test_keyword_arguments_bind_by_name(core):
    core.configure(policy={"target": {"api": {"timeout": "1s"}}})
    assert core.layer(key="timeout", target="api") == "1s"
    assert core.resolved(target="api") == {"timeout": "1s"}
    assert core.resolve_target(host="h.test", method="GET", port=None) == "h.test"
    assert wrapper_of(core)("abc") == 3  # every argument bound by name
