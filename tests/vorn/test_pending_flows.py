"""vorn.pending_flows: the flows of any entry point left running whose lease expired, read
from the journal (SQLite and PostgreSQL), here made with the core's own flow operations."""

import time

import pytest

import vorn
import vorn_core

from support import journal_backends


def leave_running(location, entrypoint, args_hash, lease_ms, explicit_key=None):
    """Enters a flow and drops the handle without closing it, as a crashed process does."""
    core = journal_backends.open_core(location)
    info = core.enter_flow(entrypoint, args_hash, explicit_key=explicit_key, lease_ms=lease_ms)
    del core
    return info["flow_id"]


def test_lists_running_flows_whose_lease_expired(journal):
    crashed = leave_running(journal, "py:app.checkout", "h1", lease_ms=1, explicit_key="k")
    other = leave_running(journal, "py:app.report", "h2", lease_ms=1)
    leave_running(journal, "py:app.checkout", "h3", lease_ms=600_000)  # its lease still holds
    done = journal_backends.open_core(journal)
    done.enter_flow("py:app.checkout", "h4")
    done.exit_flow("completed")
    time.sleep(0.01)  # past the 1 ms leases

    pending = vorn.pending_flows(journal=journal)
    assert [f["flow_id"] for f in pending] == [crashed, other]
    first = pending[0]
    assert (first["entrypoint"], first["args_hash"], first["explicit_key"], first["status"]) == (
        "py:app.checkout", "h1", "k", "running")
    assert first["lease_expires"] <= time.time() * 1000 and first["lease_holder"].startswith("pid-")
    assert pending[1]["explicit_key"] is None
    assert vorn.pending_flows(older_than=3600, journal=journal) == []

    # The default handle's journal is the one vorn.configure was given.
    vorn.configure(journal=journal)
    assert [f["flow_id"] for f in vorn.pending_flows()] == [crashed, other]


def test_a_handle_whose_journal_is_unknown_needs_journal(tmp_path):
    core = vorn_core.VornCore(journal_path=str(tmp_path / "j.db"))
    with pytest.raises(ValueError, match="pass journal="):
        vorn.pending_flows(core=core)
    assert vorn.pending_flows(journal=str(tmp_path / "missing.db")) == []
