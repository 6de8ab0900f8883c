"""The in-tree build backend's wheel writing, on a staged install made by hand: what goes
where, the scripts' modes, and a RECORD that matches the files (the CMake build itself is
exercised by scripts/test-pythons)."""

import base64
import csv
import hashlib
import io
import os
import stat
import sys
import zipfile

import pytest

from conftest import SOURCE_DIR

sys.path.insert(0, os.path.join(SOURCE_DIR, "backend"))
import vorn_build  # noqa: E402


def stage(root, files):
    for rel, (data, mode) in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)


MODULE = "site-packages/vorn_core.cpython-311-x86_64-linux-gnu.so"


def build(tmp_path, files):
    staging = tmp_path / "staging"
    stage(str(staging), files)
    project = vorn_build._project()
    name = vorn_build._write_wheel(
        str(tmp_path), project, vorn_build._wheel_files(str(staging), project)
    )
    return project, zipfile.ZipFile(tmp_path / name)


def test_wheel_holds_module_stub_stub_package_and_scripts(tmp_path):
    project, wheel = build(tmp_path, {
        MODULE: (b"\x7fELF module", 0o755),
        "site-packages/vorn_core.pyi": (b"class VornCore: ...\n", 0o644),
        "bin/vorn": (b"\x7fELF tool", 0o755),
    })
    data = f"vorn_core-{project['version']}.data"
    dist_info = f"vorn_core-{project['version']}.dist-info"
    names = set(wheel.namelist())
    assert names == {
        "vorn_core.cpython-311-x86_64-linux-gnu.so",
        "vorn_core.pyi",
        "vorn_core-stubs/__init__.pyi",
        f"{data}/scripts/vorn",
        f"{dist_info}/METADATA",
        f"{dist_info}/WHEEL",
        f"{dist_info}/RECORD",
    }
    modes = {i.filename: (i.external_attr >> 16) & 0o777 for i in wheel.infolist()}
    assert modes[f"{data}/scripts/vorn"] == 0o755
    assert modes["vorn_core.pyi"] == 0o644
    assert stat.S_ISREG(wheel.getinfo("vorn_core.pyi").external_attr >> 16)
    assert wheel.read("vorn_core-stubs/__init__.pyi") == wheel.read("vorn_core.pyi")

    wheel_text = wheel.read(f"{dist_info}/WHEEL").decode()
    assert "Root-Is-Purelib: false" in wheel_text
    assert f"Tag: {vorn_build._tag()}" in wheel_text
    metadata = wheel.read(f"{dist_info}/METADATA").decode()
    assert "Name: vorn_core\n" in metadata and "Requires-Python: >=3.9\n" in metadata

    rows = list(csv.reader(io.StringIO(wheel.read(f"{dist_info}/RECORD").decode())))
    recorded = {row[0]: row[1:] for row in rows}
    assert set(recorded) == names
    assert recorded[f"{dist_info}/RECORD"] == ["", ""]
    for name in names - {f"{dist_info}/RECORD"}:
        content = wheel.read(name)
        digest = base64.urlsafe_b64encode(hashlib.sha256(content).digest()).rstrip(b"=")
        assert recorded[name] == ["sha256=" + digest.decode(), str(len(content))], name


def test_staged_install_without_the_module_or_with_a_stray_directory_is_refused(tmp_path):
    with pytest.raises(RuntimeError, match="installed no vorn_core module"):
        build(tmp_path / "a", {"site-packages/vorn_core.pyi": (b"", 0o644)})
    with pytest.raises(RuntimeError, match="unexpected install directory 'lib'"):
        build(tmp_path / "b", {MODULE: (b"", 0o755), "lib/libx.a": (b"", 0o644)})


def test_project_table_reads_the_same_without_tomllib(monkeypatch):
    # Interpreters before 3.11 have no tomllib: the small reader must agree with it.
    full = vorn_build._project()
    monkeypatch.setitem(sys.modules, "tomllib", None)
    small = vorn_build._project()
    assert {k: v for k, v in full.items() if isinstance(v, str)} == small
