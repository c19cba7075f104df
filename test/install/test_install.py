"""An image build's configuration, install and oem-iana parsing, each in a
build directory of its own against the build's OpenBMC stack."""

import ast
import configparser
import os
import re
import shutil
import stat
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from sim.build_config import cpp_std, oem_iana
from sim.tarvexctl_package import load_tarvexctl

SOURCE = Path(os.environ.get("TARVEX_SOURCE_ROOT", Path(__file__).parents[2]))
MESON = os.environ.get("MESON", "meson")
STACK = Path(os.environ["TARVEX_STACK_PREFIX"])

IMAGE_OPTIONS = ["--prefix=/usr", "--libdir=lib", "-Dtests=disabled",
                 "-Dbench=disabled", "-Dtools=disabled", "-Doem-iana=0xA015"]
PROVIDER = "usr/lib/ipmid-providers/libtarvex.so.0"

# What a BMC image has besides the stack: libsystemd and the C and C++
# runtimes.
BASE_IMAGE_LIBS = {"libsystemd.so.0", "libstdc++.so.6", "libgcc_s.so.1",
                   "libc.so.6", "libm.so.6"}


def cross_files(build_root):
    """The cross files a build directory was configured with, in order
    (meson keeps its command line there for reconfiguring), or []."""
    cmd_line = build_root / "meson-private" / "cmd_line.txt"
    if not cmd_line.exists():
        return []
    parser = configparser.ConfigParser(interpolation=None)
    parser.read(cmd_line)
    value = parser.get("properties", "cross_file", fallback="[]")
    return ast.literal_eval(value)


def configure_like_the_build():
    """Arguments and environment that make an image build for the same
    machine with the same compiler as the build under test: its cross files
    for a cross build, its C++ compiler otherwise, and its C++ standard
    (the current stack's headers need c++23)."""
    build_root = os.environ.get("TARVEX_BUILD_ROOT")
    files = cross_files(Path(build_root)) if build_root else []
    env = dict(os.environ)
    if not files and os.environ.get("TARVEX_BUILD_CXX"):
        env["CXX"] = os.environ["TARVEX_BUILD_CXX"]
    standard = [f"-Dcpp_std={cpp_std(build_root)}"] if build_root else []
    return [f"--cross-file={f}" for f in files] + standard, env


def meson_setup(build, *options):
    arguments, env = configure_like_the_build()
    return subprocess.run(
        [MESON, "setup", str(build), str(SOURCE),
         f"-Dpkg_config_path={STACK / 'lib' / 'pkgconfig'}", *arguments, *options],
        capture_output=True, text=True, check=False, env=env)


def elf_kind(path):
    """(EI_CLASS, EI_DATA, e_machine) of an ELF file."""
    head = Path(path).read_bytes()[:20]
    assert head[:4] == b"\x7fELF", path
    return head[4], head[5], int.from_bytes(head[18:20], "little" if head[5] == 1 else "big")


def installed_files(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*")
                  if not p.is_dir() or p.is_symlink())


def dynamic_section(path):
    out = subprocess.run(["readelf", "-d", str(path)], capture_output=True,
                         text=True, check=True).stdout
    return (re.findall(r"\(NEEDED\).*\[(.+)\]", out),
            re.findall(r"\(SONAME\).*\[(.+)\]", out))


@pytest.fixture(scope="module")
def image_build():
    with tempfile.TemporaryDirectory(prefix="tarvex-install-") as tmp:
        build = Path(tmp) / "build"
        done = meson_setup(build, *IMAGE_OPTIONS)
        assert done.returncode == 0, done.stdout + done.stderr
        subprocess.run(["ninja", "-C", str(build)], capture_output=True,
                       check=True)
        yield Path(tmp), build


def install(tmp, build, name):
    root = tmp / name
    env = dict(os.environ, DESTDIR=str(root))
    done = subprocess.run([MESON, "install", "-C", str(build), "--no-rebuild"],
                          env=env, capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stdout + done.stderr
    return root


def test_image_install_holds_only_the_provider(image_build):
    tmp, build = image_build
    root = install(tmp, build, "image")
    assert installed_files(root) == [PROVIDER]
    provider = root / PROVIDER
    assert not provider.is_symlink()
    assert stat.S_IMODE(provider.stat().st_mode) == 0o755
    # Built for the machine the build under test is for.
    if os.environ.get("TARVEX_PROVIDER"):
        assert elf_kind(provider) == elf_kind(os.environ["TARVEX_PROVIDER"])
    needed, soname = dynamic_section(provider)
    assert soname == ["libtarvex.so.0"]
    stack_libs = {p.name for p in (STACK / "lib").iterdir()}
    foreign = [lib for lib in needed
               if lib not in stack_libs and lib not in BASE_IMAGE_LIBS]
    assert foreign == [] and needed


def test_the_tool_installs_with_its_documentation(image_build):
    tmp, build = image_build
    done = subprocess.run([MESON, "configure", str(build), "-Dtools=enabled"],
                          capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stdout + done.stderr
    subprocess.run(["ninja", "-C", str(build)], capture_output=True,
                   check=True)
    root = install(tmp, build, "with-tool")
    assert installed_files(root) == sorted([PROVIDER, *TOOL_FILES])
    check_tool(root, "40981")


TOOL = "usr/bin/tarvexctl"
MAN_PAGE = "usr/share/man/man1/tarvexctl.1"
COMPLETION = "usr/share/bash-completion/completions/tarvexctl"
TOOL_FILES = [TOOL, MAN_PAGE, COMPLETION, "usr/share/doc/libtarvex/commands.md",
              "usr/share/doc/libtarvex/tarvexctl.md"]


def check_tool(root, iana):
    tool = root / TOOL
    assert stat.S_IMODE(tool.stat().st_mode) == 0o755
    # A zipapp: the package after a shebang line, its files stored as they are.
    assert tool.read_bytes().startswith(b"#!/usr/bin/env python3\n")
    assert f'_BUILD_IANA = "{iana}"'.encode() in tool.read_bytes()
    # --help says where the two documents are: beside each other, in the image.
    assert b'_BUILD_DOC_DIR = "/usr/share/doc/libtarvex"' in tool.read_bytes()
    check_man_page_and_completion(tool, root / MAN_PAGE, root / COMPLETION)
    done = subprocess.run([str(tool), "--version"], capture_output=True, text=True,
                          check=False)
    assert done.returncode == 0, done.stderr


def test_the_tool_alone_builds_and_installs_with_no_stack(tmp_path):
    """An admin's workstation: no pkg-config path to any OpenBMC stack."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PKG_CONFIG")}
    build = tmp_path / "build"
    done = subprocess.run(
        [MESON, "setup", str(build), str(SOURCE), "--prefix=/usr", "-Dprovider=disabled",
         "-Doem-iana=0xA015"], capture_output=True, text=True, check=False, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "sdbusplus" not in done.stdout and "libipmid" not in done.stdout
    subprocess.run(["ninja", "-C", str(build)], capture_output=True, check=True, env=env)
    root = install(tmp_path, build, "workstation")
    assert installed_files(root) == sorted(TOOL_FILES)
    check_tool(root, "40981")


def test_the_data_files_install_with_their_options(tmp_path):
    """The allowlist entries and the bus policy, each with its option, for
    the allowlist and provider recipes; neither needs the stack."""
    build = tmp_path / "build"
    done = meson_setup(build, "--prefix=/usr", "-Dprovider=disabled", "-Dtools=disabled",
                 "-Dallowlist=enabled", "-Ddbus-policy=enabled", "-Doem-iana=0xA015")
    assert done.returncode == 0, done.stdout + done.stderr
    root = install(tmp_path, build, "data")
    entries = "usr/share/phosphor-ipmi-host/libtarvex.conf"
    policy = "usr/share/dbus-1/system.d/xyz.openbmc_project.MCU.response.conf"
    assert installed_files(root) == sorted([entries, policy])
    assert (root / entries).read_bytes() == (SOURCE / "allowlist/ipmid-allowlist.conf").read_bytes()
    assert (root / policy).read_bytes() == (
        SOURCE / "dbus/xyz.openbmc_project.MCU.response.conf").read_bytes()


def load_tool(path):
    """The installed zipapp's command table and version."""
    package = load_tarvexctl(path)
    return package.table, package.buildinfo


def completions(script, words):
    line = " ".join(f'"{w}"' for w in words)
    done = subprocess.run(
        ["bash", "-c", f'source "$0"; COMP_WORDS=(tarvexctl {line}); '
         f'COMP_CWORD={len(words)}; _tarvexctl; printf "%s\\n" "${{COMPREPLY[@]}}"',
         str(script)], capture_output=True, text=True, check=True)
    return set(done.stdout.split())


def check_man_page_and_completion(tool_path, man_path, completion_path):
    """Every command the installed tool runs is in its installed man page
    and completion."""
    table, buildinfo = load_tool(tool_path)
    commands = sorted(command.words for command in table.COMMAND_TABLE)
    assert commands
    man = man_path.read_text()
    assert man.startswith(".TH TARVEXCTL 1 ") and f"tarvexctl {buildinfo.version()}" in man
    for words in commands:
        shown = " ".join(words).replace("-", "\\-")
        assert re.search(r'^\.BI? "?%s[ "\n]' % re.escape(shown), man, re.M), words
    assert completions(completion_path, [""]) == {w[0] for w in commands}
    for group in {w[0] for w in commands if len(w) > 1}:
        assert completions(completion_path, [group, ""]) == {
            w[1] for w in commands if w[0] == group}, group
    if shutil.which("groff"):
        done = subprocess.run(["groff", "-man", "-ww", "-z", str(man_path)],
                              capture_output=True, text=True, check=False)
        assert (done.returncode, done.stderr) == (0, "")


# (oem-iana, the number, or the reason configure gives)
IANA_CASES = [
    ("40981", 40981),
    ("0xA015", 40981),
    ("0xa015", 40981),
    ("0XA015", 40981),
    ("0", 0),
    ("040981", 40981),
    (" 40981 ", 40981),
    ("16777215", 0xFFFFFF),
    ("0xFFFFFF", 0xFFFFFF),
    ("0x1000000", "more than 24 bits"),
    ("16777216", "more than 24 bits"),
    ("", "not a number"),
    ("0x", "not a number"),
    ("A015", "not a decimal or 0x hex number"),
    ("-1", "not a decimal or 0x hex number"),
    ("0xA01G", "not a decimal or 0x hex number"),
    ("0b101", "not a decimal or 0x hex number"),
    ("1" * 30, "too long for a 24-bit number"),
]


def configure_iana(case):
    value, _ = case
    with tempfile.TemporaryDirectory(prefix="tarvex-iana-") as tmp:
        build = Path(tmp) / "build"
        done = meson_setup(build, "-Dtests=disabled", "-Dbench=disabled",
                     "-Dtools=disabled", f"-Doem-iana={value}")
        config = build / "src" / "tarvex_config.hpp"
        text = config.read_text() if config.exists() else ""
        # What the simulated BMC and the tests read back from the build.
        read_back = oem_iana(build) if done.returncode == 0 else None
        return done, text, read_back


def test_oem_iana_is_parsed_or_refused_with_one_line(monkeypatch):
    # The build's meson-info is what oem_iana must read here.
    monkeypatch.delenv("TARVEX_OEM_IANA", raising=False)
    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(configure_iana, IANA_CASES))
    for (value, want), (done, config, read_back) in zip(IANA_CASES, results):
        output = done.stdout + done.stderr
        errors = [line for line in output.splitlines() if "ERROR:" in line]
        if isinstance(want, int):
            assert done.returncode == 0, (value, output)
            assert f"oemIana = {want};" in config, value
            assert read_back == want, value
            assert "placeholder" not in output, value
        else:
            assert done.returncode != 0, value
            assert len(errors) == 1, (value, errors)
            assert f"ERROR: Problem encountered: oem-iana={value}: {want}" in errors[0], (
                value, errors)


def test_the_placeholder_default_warns_and_still_configures():
    with tempfile.TemporaryDirectory(prefix="tarvex-iana-") as tmp:
        build = Path(tmp) / "build"
        done = meson_setup(build, "-Dtests=disabled", "-Dbench=disabled",
                     "-Dtools=disabled")
        assert done.returncode == 0, done.stdout + done.stderr
        warnings = [line for line in done.stdout.splitlines()
                    if "WARNING:" in line and "oem-iana" in line]
        assert len(warnings) == 1 and "placeholder 0x7FFF01" in warnings[0]
        config = (build / "src" / "tarvex_config.hpp").read_text()
        assert "oemIana = 8388353;" in config
