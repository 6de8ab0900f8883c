"""The package's build settings (pyproject.toml, read by scikit-build-core), checked through
the backend's own hooks without compiling anything: the metadata a wheel gets, CMake
configured with the settings a user passes to pip, and what the source distribution holds.
Wheels themselves (their files, the repair, installs on every interpreter and in a minimal
Debian root, an editable install) are built and checked by scripts/test-pythons."""

import email.parser
import os
import re
import subprocess
import sys
import tarfile

import pytest
from scikit_build_core import build as backend

from conftest import SOURCE_DIR as _SOURCE_DIR

tomllib = pytest.importorskip("tomllib")  # the project's environment is 3.11 or later

SOURCE_DIR = os.path.abspath(_SOURCE_DIR)


def read(name):
    with open(os.path.join(SOURCE_DIR, name), encoding="utf-8") as f:
        return f.read()


def cmake_project_version():
    return re.search(r"project\(vorn_core\s+VERSION\s+([0-9.]+)", read("CMakeLists.txt")).group(1)


@pytest.fixture
def in_source_dir(monkeypatch):
    # A build frontend runs the hooks in the source tree.
    monkeypatch.chdir(SOURCE_DIR)


def test_wheel_metadata_is_complete_and_versioned_by_cmake(tmp_path, in_source_dir):
    name = backend.prepare_metadata_for_build_wheel(str(tmp_path))
    version = cmake_project_version()
    assert name == f"vorn_core-{version}.dist-info"
    dist_info = tmp_path / name
    meta = email.parser.Parser().parsestr((dist_info / "METADATA").read_text(encoding="utf-8"))
    assert (meta["Name"], meta["Version"]) == ("vorn_core", version)
    assert meta["License-Expression"] == "Apache-2.0"
    assert (dist_info / "licenses" / "LICENSE").read_text(encoding="utf-8") == read("LICENSE")
    assert "Apache License" in read("LICENSE") and "Version 2.0" in read("LICENSE")
    # The interpreters the classifiers name are those requires-python admits and the
    # scripts build wheels for.
    assert meta["Requires-Python"] == ">=3.9"
    classifiers = meta.get_all("Classifier")
    minors = {c.rsplit(" :: ", 1)[1] for c in classifiers if re.search(r":: 3\.\d+$", c)}
    assert minors == {"3.9", "3.10", "3.11", "3.12", "3.13"}
    assert {"Typing :: Typed", "Operating System :: POSIX :: Linux"} <= set(classifiers)
    assert not [c for c in classifiers if c.startswith("License ::")]  # the expression says it
    urls = dict(u.split(", ", 1) for u in meta.get_all("Project-URL"))
    assert set(urls) == {"Homepage", "Documentation", "Source", "Issues"}
    assert meta["Description-Content-Type"] == "text/markdown"
    assert meta.get_payload() == read("README.md")
    wheel = (dist_info / "WHEEL").read_text(encoding="utf-8")
    assert "Root-Is-Purelib: false" in wheel


def test_build_backend_is_pinned_to_the_version_the_scripts_build_with():
    with open(os.path.join(SOURCE_DIR, "pyproject.toml"), "rb") as f:
        build_system = tomllib.load(f)["build-system"]
    assert build_system["build-backend"] == "scikit_build_core.build"
    (requirement,) = build_system["requires"]
    name, pinned = requirement.split("==")
    assert name == "scikit-build-core"
    wheel_requirements = [line.split(";")[0].strip() for line in read("requirements-wheel.txt").splitlines()]
    assert requirement in wheel_requirements
    import scikit_build_core

    assert scikit_build_core.__version__ == pinned


@pytest.mark.skipif(
    os.environ.get("VORN_SANITIZED") == "1",
    reason="configures CMake only; run once, in the plain build",
)
def test_config_settings_reach_cmake_and_the_sdist_holds_the_tree(tmp_path, in_source_dir):
    # The sdist hook with sdist.cmake configures the project as a wheel build would (the
    # same settings, the same CMake arguments) and stops before compiling.
    build_dir = tmp_path / "cmake"
    name = backend.build_sdist(
        str(tmp_path),
        {
            "sdist.cmake": "true",
            "build-dir": str(build_dir),
            "cmake.build-type": "Debug",
            "cmake.args": "-DVORN_PROBE_ARGS=from-args;-DCMAKE_COMPILE_WARNING_AS_ERROR=ON",
            "cmake.define.VORN_PROBE_DEFINE": "from-define",
        },
    )
    cache = {}
    for line in (build_dir / "CMakeCache.txt").read_text(encoding="utf-8").splitlines():
        m = re.fullmatch(r"([A-Za-z0-9_]+):[A-Z]+=(.*)", line)
        if m:
            cache[m.group(1)] = m.group(2)
    assert cache["CMAKE_BUILD_TYPE"] == "Debug"
    assert cache["VORN_PROBE_ARGS"] == "from-args"
    assert cache["CMAKE_COMPILE_WARNING_AS_ERROR"] == "ON"
    assert cache["VORN_PROBE_DEFINE"] == "from-define"
    # Set by pyproject.toml: only the module and the tool, for the interpreter running
    # the build.
    assert cache["VORN_TESTS"] == "OFF"
    assert cache["Python3_EXECUTABLE"] == sys.executable
    assert cache["SKBUILD_PROJECT_VERSION"] == cmake_project_version()

    version = cmake_project_version()
    assert name == f"vorn_core-{version}.tar.gz"
    with tarfile.open(tmp_path / name) as sdist:
        names = {n.split("/", 1)[1] for n in sdist.getnames() if "/" in n}
    assert {"PKG-INFO", "pyproject.toml", "CMakeLists.txt", "LICENSE", "README.md"} <= names
    assert not [n for n in names if n.split("/")[0].startswith(("build", ".venv", ".vorn"))]
    # Every tracked file builds the package or tests it: all of them are in the sdist.
    try:
        tracked = subprocess.run(
            ["git", "ls-files", "-z"], cwd=SOURCE_DIR, check=True, capture_output=True
        ).stdout.decode().split("\0")
    except (OSError, subprocess.CalledProcessError):
        pytest.skip("not a git checkout: the tracked files are unknown")
    tracked = {t for t in tracked if t and os.path.isfile(os.path.join(SOURCE_DIR, t))}
    assert tracked - names == set()
