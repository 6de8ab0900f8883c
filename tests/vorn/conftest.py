"""Fixtures of the `vorn` package tests: a local shop server, isolated working directories,
a fresh default handle per test, and the two journal backends."""

from __future__ import annotations

import pytest

from shop_server import ShopServer
from support import journal_backends
from vorn import _config, _durable


@pytest.fixture(scope="session")
def shop_server():
    server = ShopServer()
    yield server
    server.close()


@pytest.fixture
def shop(shop_server):
    """The shop server, its state reset for this test."""
    shop_server.state.reset()
    return shop_server


@pytest.fixture(autouse=True)
def _isolated(tmp_path, monkeypatch):
    # Each test runs in its own directory without the live feed, and starts without a
    # default handle or durable functions; warnings are logged once per handle and target,
    # so that is reset too.
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("VORN_EVENTS", "0")
    yield
    _config._default = None
    _config._checked.clear()
    _config._shadow_warned.clear()
    _config._unmatched_warned.clear()
    _config._unused_warned.clear()
    _config._max_retry_after_ms = round(_config.DEFAULT_MAX_RETRY_AFTER * 1000)
    # Each test's functions are its own, whatever entry points earlier tests gave theirs.
    _durable.registry._functions.clear()


@pytest.fixture(params=["sqlite", "postgres"])
def journal(request, tmp_path):
    """A journal location, once an SQLite file and once a scratch PostgreSQL database
    (skipped without the test server)."""
    if request.param == "sqlite":
        yield str(tmp_path / "state" / "journal.db")
        return
    if journal_backends.ADMIN is None:
        pytest.skip(journal_backends.NO_POSTGRES)
    db = journal_backends.ScratchDatabase()
    try:
        yield db.store.location
    finally:
        db.drop()
