"""Checks a wheel of vorn_core as scripts/test-pythons builds it, before or after
`auditwheel repair`: its name and tag, that it holds exactly the module, the stub beside it
and as the stub package vorn_core-stubs, the `vorn` tool as a script, the pure-Python
package `vorn` (when the source tree has src/vorn), the license and the metadata, that
RECORD matches the files, and how the module and the tool load libpq and SQLite: from the
system before the repair, from the wheel's own vorn_core.libs/ after it.

    python tests/install/check_wheel.py [--repaired] WHEEL

Runs on the project's environment (.venv: pyelftools comes with auditwheel). Prints one
line about the wheel, or what is wrong and exits 1.
"""

import argparse
import base64
import csv
import email.parser
import hashlib
import io
import json
import os
import re
import stat
import sys
import zipfile

from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SYSTEM_LIBRARIES = ("libpq.so.5", "libsqlite3.so.0")


def read(*parts, mode="r"):
    with open(os.path.join(ROOT, *parts), mode) as f:
        return f.read()


def cmake_version():
    return re.search(r"project\(vorn_core\s+VERSION\s+([0-9.]+)", read("CMakeLists.txt")).group(1)


def needed(data):
    """The DT_NEEDED entries of an ELF file's bytes."""
    elf = ELFFile(io.BytesIO(data))
    return [
        tag.needed
        for section in elf.iter_sections()
        if isinstance(section, DynamicSection)
        for tag in section.iter_tags()
        if tag.entry.d_tag == "DT_NEEDED"
    ]


def package_files(name):
    """The files of a source package directory, as paths in the wheel."""
    base = os.path.join(ROOT, "src", name)
    files = {}
    for dirpath, dirnames, filenames in os.walk(base):
        dirnames[:] = [d for d in dirnames if d != "__pycache__"]
        for f in filenames:
            if f.endswith((".pyc", ".pyo")):
                continue
            path = os.path.join(dirpath, f)
            files[name + "/" + os.path.relpath(path, base).replace(os.sep, "/")] = path
    return files


def check(path, repaired):
    problems = []
    version = cmake_version()
    m = re.fullmatch(
        r"vorn_core-(?P<version>[^-]+)-cp(?P<py>3\d+)-cp(?P=py)-(?P<plat>[a-z0-9_.]+)\.whl",
        os.path.basename(path),
    )
    if not m:
        return [f"not a CPython wheel name of vorn_core: {os.path.basename(path)}"], ""
    if m["version"] != version:
        problems.append(f"version {m['version']}, CMakeLists.txt says {version}")
    platforms = m["plat"].split(".")
    if repaired:
        if not all(re.fullmatch(r"(manylinux_2_\d+|manylinux\d+)_x86_64", p) for p in platforms):
            problems.append(f"not a manylinux tag: {m['plat']}")
    elif platforms != ["linux_x86_64"]:
        problems.append(f"a fresh build's tag is linux_x86_64, not {m['plat']}")

    wheel = zipfile.ZipFile(path)
    infos = {i.filename: i for i in wheel.infolist() if not i.is_dir()}
    names = set(infos)
    dist_info = f"vorn_core-{version}.dist-info"
    data = f"vorn_core-{version}.data"
    module = f"vorn_core.cpython-{m['py']}-x86_64-linux-gnu.so"
    stub = read("src", "binding", "vorn_core.pyi", mode="rb")
    expected = {
        module: None,
        "vorn_core.pyi": stub,
        "vorn_core-stubs/__init__.pyi": stub,
        f"{data}/scripts/vorn": None,
        f"{dist_info}/METADATA": None,
        f"{dist_info}/WHEEL": None,
        f"{dist_info}/RECORD": None,
        f"{dist_info}/licenses/LICENSE": read("LICENSE", mode="rb"),
    }
    for name, source in package_files("vorn").items():
        with open(source, "rb") as f:
            expected[name] = f.read()
    # What the repair adds: the vendored libraries, the tool moved beside them (its
    # script becomes a launcher: an installed script has no fixed path to site-packages),
    # a software bill of materials naming the vendored libraries' packages, and
    # (scripts/add-vendored-notices) those packages' copyright and licence notices.
    added = (rf"vorn_core\.(libs|scripts)/[^/]+|{re.escape(dist_info)}/sboms/[^/]+\.json"
             rf"|{re.escape(dist_info)}/licenses/vendored/[^/]+\.copyright")
    extra = {n for n in names - set(expected) if repaired and re.fullmatch(added, n)}
    missing = sorted(set(expected) - names)
    unexpected = sorted(names - set(expected) - extra)
    if missing:
        problems.append(f"missing: {missing}")
    if unexpected:
        problems.append(f"unexpected: {unexpected}")
    for name, content in expected.items():
        if content is not None and name in names and wheel.read(name) != content:
            problems.append(f"{name} differs from the source tree's file")

    def mode(name):
        return (infos[name].external_attr >> 16) & 0o777

    for name in [f"{data}/scripts/vorn"] + sorted(n for n in extra if ".scripts/" in n):
        if name in names and not mode(name) & stat.S_IXUSR:
            problems.append(f"{name} is not executable")

    meta = email.parser.Parser().parsestr(wheel.read(f"{dist_info}/METADATA").decode())
    if (meta["Name"], meta["Version"], meta["License-Expression"]) != (
        "vorn_core",
        version,
        "Apache-2.0",
    ):
        problems.append(f"metadata: {meta['Name']} {meta['Version']} {meta['License-Expression']}")
    wheel_text = wheel.read(f"{dist_info}/WHEEL").decode()
    if "Root-Is-Purelib: false" not in wheel_text:
        problems.append("WHEEL: not Root-Is-Purelib: false")
    tags = set(re.findall(r"^Tag: (.+)$", wheel_text, re.M))
    if tags != {f"cp{m['py']}-cp{m['py']}-{p}" for p in platforms}:
        problems.append(f"WHEEL tags {sorted(tags)} do not match the name")

    record = list(csv.reader(io.StringIO(wheel.read(f"{dist_info}/RECORD").decode())))
    recorded = {row[0]: row[1:] for row in record}
    if set(recorded) != names:
        problems.append(f"RECORD lists {sorted(set(recorded) ^ names)} wrongly")
    for name in names - {f"{dist_info}/RECORD"}:
        content = wheel.read(name)
        digest = base64.urlsafe_b64encode(hashlib.sha256(content).digest()).rstrip(b"=").decode()
        if recorded.get(name) != [f"sha256={digest}", str(len(content))]:
            problems.append(f"RECORD: wrong hash or size for {name}")

    # The binaries that link libpq and SQLite: the module, and the tool (moved by the
    # repair next to the vendored libraries).
    binaries = [module] + [n for n in sorted(extra) if n.startswith("vorn_core.scripts/")]
    if not repaired:
        binaries.append(f"{data}/scripts/vorn")
    vendored = sorted(n.split("/", 1)[1] for n in extra if n.startswith("vorn_core.libs/"))
    for name in binaries:
        if name not in names:
            continue
        content = wheel.read(name)
        if not content.startswith(b"\x7fELF"):
            problems.append(f"{name} is not an ELF file")
            continue
        deps = needed(content)
        for lib in SYSTEM_LIBRARIES:
            stem = lib.split(".so")[0]
            if not repaired and lib not in deps:
                problems.append(f"{name} does not load {lib}")
            if repaired:
                if lib in deps:
                    problems.append(f"{name} still loads the system's {lib}")
                if not any(d.startswith(stem + "-") and d in vendored for d in deps):
                    problems.append(f"{name} loads no vendored {stem} ({deps})")
    if repaired and any(n.startswith("vorn_core.scripts/") for n in extra):
        launcher = wheel.read(f"{data}/scripts/vorn")
        if not launcher.startswith(b"#!python"):
            problems.append("the repaired wheel's vorn script is not a launcher")
    notices = {n.rsplit("/", 1)[1][: -len(".copyright")] for n in extra if "/vendored/" in n}
    for name in sorted(n for n in extra if "/sboms/" in n):
        for component in json.loads(wheel.read(name)).get("components", []):
            if component.get("purl", "").startswith("pkg:deb/") and component["name"] not in notices:
                problems.append(f"no notice of the vendored package {component['name']}")
    if vendored and not notices:
        problems.append("vendored libraries without their notices")
    summary = f"{os.path.basename(path)}: {os.path.getsize(path) // 1024} KiB"
    if vendored:
        summary += f", {len(vendored)} vendored libraries ({', '.join(vendored)})"
    return problems, summary


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repaired", action="store_true", help="the wheel auditwheel repaired")
    parser.add_argument("wheel")
    args = parser.parse_args()
    problems, summary = check(args.wheel, args.repaired)
    if problems:
        print(f"{os.path.basename(args.wheel)}:", *problems, sep="\n  ")
        return 1
    print(summary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
