"""An SQLite journal file deleted or replaced under an open flow: the journal notices at
its next operation, refuses everything after it with the reason naming the file, and
logs an error once; the next live step does not run, and the flow cannot be completed."""

import logging
import os
import shutil

import pytest

from vorn_core import VornCore, VornCoreError

from conftest import Script, ok, request

EP = "py:ledger.post:main"


def step(name):
    return request(target="ledger", op=f"POST /{name}", args_hash=name)


def delete(path):
    os.remove(path)


def replace(path):
    shutil.copyfile(path, path + ".copy")
    os.replace(path + ".copy", path)


@pytest.mark.parametrize("act", [delete, replace], ids=["deleted", "replaced"])
def test_journal_file_lost_under_an_open_flow_is_refused(tmp_path, caplog, act):
    path = str(tmp_path / "journal.db")
    core = VornCore(paused=True, journal_path=path)
    flow_id = core.enter_flow(EP, "h1")["flow_id"]
    assert core.execute(step("a"), Script(ok(1)))["result"] == "ok"

    with caplog.at_level(logging.ERROR, logger="vornex_core.flow"):
        act(path)
        effect = Script(ok(2))
        outcome = core.execute(step("b"), effect)
        with pytest.raises(VornCoreError) as refused:
            core.exit_flow("completed")
        with pytest.raises(VornCoreError) as read:
            core.steps_for_flow(flow_id)

    reason = (f"journal storage error: the journal file {path} was deleted or replaced while "
              "open; nothing more is written to it")
    assert effect.calls == []
    assert (outcome["result"], outcome["error"]["code"]) == ("error", "VORN-E040")
    assert reason in outcome["error"]["message"]
    assert refused.value.code == "VORN-E040"
    assert f"step 2 (ledger#b) could not be journaled ({reason})" in refused.value.message
    assert (read.value.code, read.value.message) == ("VORN-E040", "steps_for_flow: " + reason)
    lost = [r for r in caplog.records if r.name == "vornex_core.flow" and r.getMessage() ==
            "journal file deleted or replaced while open; no flow step can be recorded in it"]
    assert len(lost) == 1 and lost[0].levelno == logging.ERROR
    assert lost[0].vorn_fields == {"path": path}
