"""The examples of README.md, docs/*.md and src/vorn/README.md run as a reader would run
them.

A fenced block right after the line `<!-- run -->` is run; the runnable blocks of one page
run top to bottom, each in its own process, in one fresh working directory (so a later
block sees the journal and feed files an earlier one left), with the `vorn` tool on PATH.
`<!-- run: postgres -->` also sets DATABASE_URL to a scratch PostgreSQL database (the
page is skipped without the test server). Python blocks run with the interpreter of the
tests, `sh` blocks with bash; each must exit with status 0, and its own asserts check
what the text says. Every other Python block must at least compile.
"""

from __future__ import annotations

import glob
import os
import re
import subprocess
import sys
from dataclasses import dataclass
from typing import Optional

import pytest

from support import SOURCE_DIR, child_env, journal_backends

FENCE = re.compile(r"^```(\w*)\s*$")
MARK = re.compile(r"^<!-- run(?::\s*(\w+))? -->\s*$")
PAGES = sorted([os.path.join(SOURCE_DIR, "README.md"),
                os.path.join(SOURCE_DIR, "src", "vorn", "README.md"),
                *glob.glob(os.path.join(SOURCE_DIR, "docs", "*.md"))])


@dataclass
class Block:
    path: str
    line: int  # of the opening fence, 1-based
    language: str
    code: str
    run: bool
    needs: Optional[str]

    def __str__(self) -> str:
        return f"{os.path.relpath(self.path, SOURCE_DIR)}:{self.line}"


def blocks(path: str) -> list[Block]:
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    found: list[Block] = []
    mark: Optional[re.Match[str]] = None
    i = 0
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if not opening:
            mark = MARK.match(lines[i]) or (mark if not lines[i].strip() else None)
            i += 1
            continue
        end = i + 1
        while end < len(lines) and lines[end].rstrip() != "```":
            end += 1
        assert end < len(lines), f"{path}:{i + 1}: a code block is never closed"
        found.append(Block(path, i + 1, opening.group(1), "\n".join(lines[i + 1:end]) + "\n",
                           mark is not None, mark.group(1) if mark else None))
        mark = None
        i = end + 1
    return found


def page_id(path: str) -> str:
    return os.path.relpath(path, SOURCE_DIR)


def test_docs_exist_and_mark_examples():
    assert os.path.isdir(os.path.join(SOURCE_DIR, "docs"))
    runnable = [b for p in PAGES for b in blocks(p) if b.run]
    assert runnable, "no runnable examples found"
    for b in runnable:
        assert b.language in ("python", "sh"), f"{b}: cannot run a {b.language!r} block"
        assert b.needs in (None, "postgres"), f"{b}: unknown requirement {b.needs!r}"


@pytest.mark.parametrize("path", PAGES, ids=page_id)
def test_python_blocks_compile(path):
    for b in blocks(path):
        if b.language == "python":
            compile(b.code, str(b), "exec")


@pytest.mark.parametrize("path", PAGES, ids=page_id)
def test_examples_run(path, tmp_path):
    runnable = [b for b in blocks(path) if b.run]
    if not runnable:
        pytest.skip("no runnable examples on this page")
    env = child_env()
    env.pop("VORN_EVENTS", None)  # the feed decides as on a reader's machine
    tool = os.environ.get("VORN_TOOL")
    if tool:
        env["PATH"] = os.path.dirname(tool) + os.pathsep + env.get("PATH", "")
    db = None
    if any(b.needs == "postgres" for b in runnable):
        if journal_backends.ADMIN is None:
            pytest.skip(journal_backends.NO_POSTGRES)
        db = journal_backends.ScratchDatabase()
        env["DATABASE_URL"] = db.store.location
    try:
        for n, b in enumerate(runnable):
            script = tmp_path / f".block{n}.{'py' if b.language == 'python' else 'sh'}"
            script.write_text(b.code, encoding="utf-8")
            if b.language == "python":
                command, block_env = [sys.executable, str(script)], env
            else:
                # The shell runs only the vorn tool, which carries any sanitizer runtime it
                # was built with; bash itself does not survive ThreadSanitizer's preloaded.
                command = ["bash", "-euo", "pipefail", str(script)]
                block_env = {k: v for k, v in env.items() if k != "LD_PRELOAD"}
            done = subprocess.run(command, cwd=tmp_path, env=block_env, capture_output=True,
                                  text=True, timeout=120)
            assert done.returncode == 0, (
                f"{b} exited with {done.returncode}\n--- stdout\n{done.stdout}"
                f"--- stderr\n{done.stderr}")
    finally:
        if db is not None:
            db.drop()


def test_performance_page_shows_the_last_peer_run():
    with open(os.path.join(SOURCE_DIR, "bench", "peers", "results.md"), encoding="utf-8") as f:
        results = f.read()
    with open(os.path.join(SOURCE_DIR, "docs", "performance.md"), encoding="utf-8") as f:
        page = f.read()
    assert results.strip() in page, "docs/performance.md does not hold bench/peers/results.md"


LINK = re.compile(r"\]\(([^)\s]+)\)")


def anchor(heading: str) -> str:
    """The anchor a Markdown renderer (GitHub's) gives a heading."""
    text = heading.strip().lower().replace("`", "")
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


@pytest.mark.parametrize("path", PAGES, ids=page_id)
def test_links_reach_files_and_headings(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for target in LINK.findall(text):
        if "://" in target:
            continue
        file, _, fragment = target.partition("#")
        linked = os.path.normpath(os.path.join(os.path.dirname(path), file)) if file else path
        assert os.path.exists(linked), f"{page_id(path)}: broken link {target}"
        if fragment:
            with open(linked, encoding="utf-8") as f:
                headings = [anchor(line.lstrip("#")) for line in f if line.startswith("#")]
            assert fragment in headings, f"{page_id(path)}: no heading for {target}"
