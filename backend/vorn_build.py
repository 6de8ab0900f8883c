"""The build backend of vorn_core (PEP 517): the CMake build, packed into a wheel.

It needs nothing but the standard library, CMake and a C++ compiler, so `pip install .`
and `pip wheel .` work without a package index, with or without build isolation, on every
interpreter the module supports (3.9 and later).

A wheel build:
  1. configures the project for the interpreter running the build (Release, without the
     tests: -DVORN_TESTS=OFF), in build-pip/{interpreter}/ under the source tree, which a
     later build for the same interpreter reuses;
  2. builds it and installs its "python" component into a staging directory: the module
     and its type stub under site-packages/, executables under bin/;
  3. writes the wheel: site-packages/ at its root, bin/ as its scripts, the stub once more
     as the stub-only package vorn_core-stubs (where mypy looks for a single module's
     stub), and the metadata from pyproject.toml.

Settings, as pip's --config-settings KEY=VALUE or as environment variables:
  build-dir   VORN_BUILD_DIR    the CMake build directory
  build-type  VORN_BUILD_TYPE   the CMake build type (default Release)
  cmake-args  VORN_CMAKE_ARGS   further CMake arguments, split like a shell line
                                (CI: -DCMAKE_COMPILE_WARNING_AS_ERROR=ON and ccache)
"""

import base64
import csv
import hashlib
import io
import os
import re
import shlex
import shutil
import stat
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULE = "vorn_core"


# -- pyproject.toml -------------------------------------------------------------------------


def _project():
    """The [project] table. tomllib where the interpreter has it (3.11+); before that, a
    reader for the only form the table uses here: `key = "string"` lines."""
    path = os.path.join(ROOT, "pyproject.toml")
    try:
        import tomllib
    except ImportError:
        tomllib = None
    if tomllib is not None:
        with open(path, "rb") as f:
            return tomllib.load(f)["project"]
    project = {}
    section = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                section = line
            elif section == "[project]":
                m = re.fullmatch(r'([A-Za-z0-9_-]+)\s*=\s*"((?:[^"\\]|\\.)*)"', line)
                if m:
                    project[m.group(1)] = re.sub(r"\\(.)", r"\1", m.group(2))
    return project


def _dist_name(project):
    return re.sub(r"[-_.]+", "_", project["name"])


def _dist_info(project):
    return f"{_dist_name(project)}-{project['version']}.dist-info"


def _metadata(project):
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
    ]
    if "description" in project:
        lines.append(f"Summary: {project['description']}")
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    text = "\n".join(lines) + "\n"
    readme = project.get("readme")
    if isinstance(readme, str):
        with open(os.path.join(ROOT, readme), encoding="utf-8") as f:
            text += "Description-Content-Type: text/markdown\n\n" + f.read()
    return text


# -- the interpreter ------------------------------------------------------------------------


def _tag():
    """The wheel tag of the running interpreter, e.g. cp311-cp311-linux_x86_64."""
    impl = {"cpython": "cp"}.get(sys.implementation.name, sys.implementation.name)
    version = f"{sys.version_info[0]}{sys.version_info[1]}"
    abi = f"{impl}{version}{getattr(sys, 'abiflags', '')}"
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return f"{impl}{version}-{abi}-{platform}"


def _interpreter_key():
    """Names the interpreter installation (not the virtual environment): builds for two
    environments made from one interpreter share a build directory."""
    base = os.path.realpath(sys.base_prefix)
    digest = hashlib.sha256(f"{base}\0{sys.version}".encode()).hexdigest()[:10]
    return f"{sys.implementation.cache_tag}-{digest}"


# -- the CMake build ------------------------------------------------------------------------


def _setting(config_settings, key, env):
    value = (config_settings or {}).get(key)
    if value is None:
        value = os.environ.get(env)
    return value or None


def _run(cmd):
    print("+ " + " ".join(shlex.quote(c) for c in cmd), flush=True)
    subprocess.run(cmd, check=True)


def _cmake_build(config_settings, staging):
    cmake = shutil.which("cmake")
    if cmake is None:
        raise RuntimeError("vorn_core needs CMake (3.25 or later) to build: cmake not found")
    build_dir = _setting(config_settings, "build-dir", "VORN_BUILD_DIR") or os.path.join(
        ROOT, "build-pip", _interpreter_key()
    )
    build_type = _setting(config_settings, "build-type", "VORN_BUILD_TYPE") or "Release"
    extra = shlex.split(_setting(config_settings, "cmake-args", "VORN_CMAKE_ARGS") or "")
    configure = [
        cmake, "-S", ROOT, "-B", build_dir,
        f"-DCMAKE_BUILD_TYPE={build_type}",
        "-DVORN_TESTS=OFF",
        f"-DPython3_EXECUTABLE={sys.executable}",
        # Only this interpreter: not another one that CMake would prefer.
        "-DPython3_FIND_STRATEGY=LOCATION",
        "-DVORN_PYTHON_DIR:STRING=site-packages",
    ]
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")) and shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    _run(configure + extra)
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
    _run([cmake, "--build", build_dir, "--parallel", jobs])
    _run([cmake, "--install", build_dir, "--component", "python", "--prefix", staging])


# -- the wheel ------------------------------------------------------------------------------


def _wheel_files(staging, project):
    """(path in the wheel, file on disk, executable) for every installed file."""
    scripts = f"{_dist_name(project)}-{project['version']}.data/scripts"
    files = []
    for top in sorted(os.listdir(staging)):
        if top not in ("site-packages", "bin"):
            raise RuntimeError(f"unexpected install directory {top!r} in the python component")
        base = os.path.join(staging, top)
        for dirpath, _, names in os.walk(base):
            for name in sorted(names):
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, base).replace(os.sep, "/")
                executable = bool(os.stat(path).st_mode & stat.S_IXUSR)
                if top == "bin":
                    files.append((f"{scripts}/{rel}", path, True))
                else:
                    files.append((rel, path, executable))
                    if rel == f"{MODULE}.pyi":
                        files.append((f"{MODULE}-stubs/__init__.pyi", path, False))
    names = [f[0] for f in files]
    if not any(re.fullmatch(rf"{MODULE}\..*\.so", n) for n in names):
        raise RuntimeError(f"the build installed no {MODULE} module: {names}")
    return files


def _record_hash(data):
    digest = hashlib.sha256(data).digest()
    return "sha256=" + base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


def _wheel_text(tag):
    return (
        "Wheel-Version: 1.0\n"
        "Generator: vorn_build\n"
        "Root-Is-Purelib: false\n"
        f"Tag: {tag}\n"
    )


def _write_wheel(wheel_directory, project, files):
    tag = _tag()
    name = f"{_dist_name(project)}-{project['version']}-{tag}.whl"
    dist_info = _dist_info(project)
    entries = [(arc, open(path, "rb").read(), exe) for arc, path, exe in files]
    entries.append((f"{dist_info}/METADATA", _metadata(project).encode(), False))
    entries.append((f"{dist_info}/WHEEL", _wheel_text(tag).encode(), False))
    record = io.StringIO()
    writer = csv.writer(record, lineterminator="\n")
    for arc, data, _ in entries:
        writer.writerow([arc, _record_hash(data), len(data)])
    writer.writerow([f"{dist_info}/RECORD", "", ""])
    entries.append((f"{dist_info}/RECORD", record.getvalue().encode(), False))

    path = os.path.join(wheel_directory, name)
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as wheel:
        for arc, data, exe in entries:
            info = zipfile.ZipInfo(arc, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = (stat.S_IFREG | (0o755 if exe else 0o644)) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
    return name


# -- PEP 517 hooks --------------------------------------------------------------------------


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    project = _project()
    dist_info = os.path.join(metadata_directory, _dist_info(project))
    os.makedirs(dist_info, exist_ok=True)
    with open(os.path.join(dist_info, "METADATA"), "w", encoding="utf-8") as f:
        f.write(_metadata(project))
    with open(os.path.join(dist_info, "WHEEL"), "w", encoding="utf-8") as f:
        f.write(_wheel_text(_tag()))
    return _dist_info(project)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = _project()
    with tempfile.TemporaryDirectory(prefix="vorn-wheel-") as staging:
        _cmake_build(config_settings, staging)
        return _write_wheel(wheel_directory, project, _wheel_files(staging, project))


def build_sdist(sdist_directory, config_settings=None):
    """The source tree as git tracks it (or, outside a git checkout, without build and
    cache directories), with the metadata file an sdist carries."""
    project = _project()
    base = f"{_dist_name(project)}-{project['version']}"
    try:
        listed = subprocess.run(
            ["git", "ls-files", "-z"], cwd=ROOT, check=True, capture_output=True
        ).stdout.decode().split("\0")
        paths = [p for p in listed if p and os.path.isfile(os.path.join(ROOT, p))]
    except (OSError, subprocess.CalledProcessError):
        paths = []
        for dirpath, dirnames, names in os.walk(ROOT):
            rel_dir = os.path.relpath(dirpath, ROOT)
            dirnames[:] = [
                d for d in dirnames
                if not (rel_dir == "." and (d.startswith("build") or d.startswith(".")))
                and d != "__pycache__"
            ]
            paths += [os.path.normpath(os.path.join(rel_dir, n)) for n in names]
    name = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for rel in sorted(paths):
            tar.add(os.path.join(ROOT, rel), arcname=f"{base}/{rel}", recursive=False)
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = _metadata(project).encode()
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    return name
