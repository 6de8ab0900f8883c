"""Keys of the policy that can never match are warned about at configure, and
`vorn.explain` names the key a request or call runs under with its effective policy."""

import logging

import pytest
import vorn_core

import vorn

SHADOWING = {"target": {
    "api.shop.test": {"retry": {"attempts": 2}},
    "api.shop.test/orders/*": {"timeout": "1s"},
    "pay.shop.test:8443": {"timeout": "2s"},
    "pay.shop.test:8443/charges/*": {"timeout": "3s"},
    "POST pay.shop.test/charges/*": {"timeout": "4s"},
}}


def warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "vorn"]


def test_shadowed_keys_are_warned_about_once_per_key_naming_both(caplog):
    with caplog.at_level(logging.WARNING, logger="vorn"):
        vorn.configure(SHADOWING, journal=None)
        vorn.configure(SHADOWING, journal=None)  # the same keys again: no more warnings
        vorn.configure(SHADOWING, journal=None, paused=True)  # nor on a new handle
    assert warnings(caplog) == [
        "policy key 'api.shop.test/orders/*' never matches: every request it names resolves "
        "to 'api.shop.test', which comes first (see vorn.explain)",
        "policy key 'pay.shop.test:8443/charges/*' never matches: every request it names "
        "resolves to 'pay.shop.test:8443', which comes first (see vorn.explain)"]


@pytest.mark.parametrize("url_or_target, method, target, key, timeout", [
    ("https://api.shop.test/orders/1", "GET", "api.shop.test", "api.shop.test", "30s"),
    ("https://pay.shop.test:8443/charges/1", "GET", "pay.shop.test:8443",
     "pay.shop.test:8443", "2s"),
    ("https://pay.shop.test/charges/1", "post", "POST pay.shop.test/charges/*",
     "POST pay.shop.test/charges/*", "4s"),
    ("https://pay.shop.test/charges/1", "GET", "pay.shop.test", None, "30s"),
    ("https://api.openai.com/v1/chat/completions", "POST", "llm:openai", None, "30s"),
    ("api.shop.test", "GET", "api.shop.test", "api.shop.test", "30s"),
    ("py:app.billing.charge", "GET", "py:app.billing.charge", None, "30s"),
])
def test_explain_names_the_key_and_the_effective_policy(url_or_target, method, target, key,
                                                         timeout):
    policy = dict(SHADOWING, defaults={"outbound": {"timeout": "30s"}})
    vorn.configure(policy, journal=None)
    explained = vorn.explain(url_or_target, method=method)
    assert (explained["target"], explained["key"]) == (target, key)
    assert explained["policy"] == vorn.core().resolved(target)
    assert explained["policy"].get("timeout") == timeout


def test_explain_on_a_handle_configured_elsewhere():
    core = vorn_core.VornCore(paused=True)
    core.configure({"target": {"*.shop.test": {"timeout": "1s"}}})
    assert vorn.explain("http://api.shop.test/x", core=core) == {
        "target": "*.shop.test", "key": "*.shop.test", "policy": {"timeout": "1s"}}
    assert vorn.explain("http://elsewhere.test/", core=core) == {
        "target": "elsewhere.test", "key": None, "policy": {}}


def test_keys_vorn_does_not_act_on_are_named_in_one_warning(caplog):
    policy = {"defaults": {"outbound": {"budget": "1/s"}},
              "target": {"py:app.charge": {"fallback": ["backup.test"], "budget": "2/s"},
                         "api.shop.test": {"fallback": ["backup.shop.test"]}},
              "flows": {"entrypoints": ["py:app.main"], "on_nondeterminism": "warn"},
              "telemetry": {"console": False}}
    with caplog.at_level(logging.WARNING, logger="vorn"):
        vorn.configure(policy, journal=None)
        vorn.configure(policy, journal=None)  # named once per process
        vorn.configure({"target": {"api.shop.test": {"fallback": ["b.test"]}}}, journal=None)
    assert warnings(caplog) == [
        "policy keys vorn validates but does not act on (kept for other front ends): "
        "defaults.outbound.budget, target.'py:app.charge'.budget, "
        "target.'py:app.charge'.fallback, flows.entrypoints, telemetry.console"]
