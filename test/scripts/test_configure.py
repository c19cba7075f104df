"""scripts/configure: its usage, its refusal to turn a cross directory
into a native one, and which options given for a configured directory it
applies (scripts/changed-options, read against this build's options)."""

import importlib.util
import json
import os
import subprocess
from importlib.machinery import SourceFileLoader
from pathlib import Path

import pytest

ROOT = Path(__file__).parents[2]
CONFIGURE = ROOT / "scripts" / "configure"
_loader = SourceFileLoader("changed_options", str(ROOT / "scripts" / "changed-options"))
changed_options = importlib.util.module_from_spec(
    importlib.util.spec_from_loader(_loader.name, _loader))
_loader.exec_module(changed_options)

# Introspection entries as meson gives them.
CURRENT = {
    "buildtype": {"type": "combo", "value": "debug"},
    "b_lto": {"type": "boolean", "value": False},
    "cpp_args": {"type": "array", "value": ["-DA", "-DB"]},
    "pkg_config_path": {"type": "array", "value": []},
    "oem-iana": {"type": "string", "value": "0x7FFF01"},
    "warning_level": {"type": "combo", "value": "1"},
    "backend_max_links": {"type": "integer", "value": 0},
}


@pytest.mark.parametrize("args, changed", [
    ([], []),
    (["-Db_lto=false", "--buildtype=debug"], []),
    (["-Db_lto=true"], ["-Db_lto=true"]),
    (["-D", "b_lto=true"], ["-D", "b_lto=true"]),
    (["--buildtype", "minsize"], ["--buildtype", "minsize"]),
    (["--buildtype", "debug", "-Db_lto=yes"], ["-Db_lto=yes"]),
    (["-Dcpp_args=-DA,-DB"], []),
    (["-Dcpp_args=-DA"], ["-Dcpp_args=-DA"]),
    (["-Dpkg_config_path="], []),
    (["-Doem-iana=0x7FFF01", "-Doem-iana=0x00AABB"], ["-Doem-iana=0x00AABB"]),
    (["-Dbackend_max_links=0x0"], []),
    (["-Dbackend_max_links=2"], ["-Dbackend_max_links=2"]),
    # Not an option of the directory, or not an option: meson says why.
    (["-Dnosuch=1"], ["-Dnosuch=1"]),
    (["--wipe"], ["--wipe"]),
])
def test_changed_options(args, changed):
    assert changed_options.changed(CURRENT, args) == changed


def build_options():
    out = subprocess.run(["meson", "introspect", "--buildoptions",
                          os.environ["TARVEX_BUILD_ROOT"]],
                         capture_output=True, text=True, check=True).stdout
    return {e["name"]: e for e in json.loads(out) if e.get("machine") != "build"}


def test_changed_options_reads_the_build_directory():
    """The script against this build's own directory: its current values
    are no change, another value is."""
    options = build_options()
    tests = options["tests"]["value"]
    other = "disabled" if tests != "disabled" else "enabled"
    lto = "true" if options["b_lto"]["value"] else "false"
    run = [str(ROOT / "scripts" / "changed-options"), os.environ["TARVEX_BUILD_ROOT"]]
    same = subprocess.run(run + [f"-Dtests={tests}", f"-Db_lto={lto}"], capture_output=True,
                          text=True, check=True).stdout
    assert same == ""
    differ = subprocess.run(run + [f"-Dtests={tests}", f"-Dtests={other}"], capture_output=True,
                            text=True, check=True).stdout
    assert differ.split() == [f"-Dtests={other}"]


@pytest.mark.parametrize("args, status, stream", [
    (["--help"], 0, "stdout"),
    (["-h"], 0, "stdout"),
    ([], 2, "stderr"),
    (["-Dtests=disabled"], 2, "stderr"),
])
def test_usage(args, status, stream):
    run = subprocess.run([str(CONFIGURE), *args], capture_output=True, text=True)
    assert run.returncode == status
    text = getattr(run, stream)
    assert "scripts/configure [--cross CROSS_FILE | --current] BUILD_DIR [MESON_OPTION]..." in text
    assert "set -eu" not in text


def test_a_cross_directory_is_not_made_native(tmp_path):
    """Without --cross, a directory configured with a cross file is
    refused, and left as it was."""
    build = tmp_path / "build"
    (build / "meson-private").mkdir(parents=True)
    (build / "meson-info").mkdir()
    cross = ROOT / "stack" / "cross" / "armhf.ini"
    # As meson writes it for a cross build.
    (build / "meson-private" / "cmd_line.txt").write_text(
        "[options]\nbench = disabled\n\n[properties]\n"
        f"cross_file = ['{cross}', '/sysroot/machine.ini']\n\n")
    (build / "build.ninja").write_text("# configured\n")
    before = sorted((p.relative_to(build), p.read_bytes()) for p in build.rglob("*")
                    if p.is_file())
    run = subprocess.run([str(CONFIGURE), str(build)], capture_output=True, text=True)
    assert run.returncode == 2
    assert f"is a cross build ({cross})" in run.stderr
    assert f"--cross {cross}" in run.stderr
    after = sorted((p.relative_to(build), p.read_bytes()) for p in build.rglob("*")
                   if p.is_file())
    assert after == before
