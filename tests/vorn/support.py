"""Helpers the `vorn` package tests share (conftest.py holds the fixtures)."""

from __future__ import annotations

import importlib.util
import os
import sys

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
