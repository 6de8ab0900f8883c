"""Helpers the `vorn` package tests share (conftest.py holds the fixtures)."""

from __future__ import annotations

import importlib.util
import collections
import os
import sys
import time

import pytest

import vorn_core

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))


def _load_journal_backends():
    # The core's suite keeps the journal stores (an SQLite file, a scratch PostgreSQL
    # database); loaded by path, so its directory (and its conftest) stays off sys.path.
    path = os.path.join(SOURCE_DIR, "tests", "python", "journal_backends.py")
    spec = importlib.util.spec_from_file_location("journal_backends", path)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


journal_backends = _load_journal_backends()

needs_open_flow = pytest.mark.skipif(
    not hasattr(vorn_core.VornCore, "open_flow"),
    reason="this vorn_core has no VornCore.open_flow (many flows open at once on one "
           "handle), which durable functions open their flows through")


def child_env(**extra: str) -> dict:
    """The environment of a child interpreter: the module and the package importable."""
    env = dict(os.environ)
    paths = [p for p in sys.path if p and os.path.isdir(p)]
    env["PYTHONPATH"] = os.pathsep.join([os.path.join(SOURCE_DIR, "src"), HERE, *paths])
    env.update(extra)
    return env


class Ledger:
    """The ledger file the jobs' step bodies append to (VORN_TEST_LEDGER): one line of
    words per run of a step."""

    def __init__(self, path):
        self.path = str(path)

    def lines(self):
        if not os.path.exists(self.path):
            return []
        with open(self.path) as f:
            return [line.split() for line in f.read().splitlines()]

    def counts(self):
        """How often each (order, step) ran, for ledgers of "order step pid" lines."""
        return collections.Counter((order, int(step)) for order, step, _ in self.lines())

    def wait_for(self, condition, what, timeout=60):
        """Waits until `condition(lines)` holds."""
        deadline = time.monotonic() + timeout
        while not condition(self.lines()):
            assert time.monotonic() < deadline, f"never: {what}; ledger {self.lines()}"
            time.sleep(0.01)
