"""The example recipes run through the OpenBMC layer's own code: bitbake's
parser with oe-core's and meta-phosphor's configuration and classes, then
the provider recipe's do_install (meson install into ${D}, then the
ipmiprovider-symlink class) over the project's own image build, oe-core's
packaging of ${D} by FILES, and phosphor-ipmi-host's recipe collecting the
allowlist recipe's list."""

import glob
import os
import re
import shlex
import shutil
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

import pytest

from test_install import MESON, SOURCE, STACK, configure_like_the_build

RECIPES = SOURCE / "meta" / "recipes-phosphor" / "ipmi"
SNAPSHOT = "openbmc-layer-8e3322f34f21.tar.gz"


def layer_tarball():
    """The layer's snapshot, in shared/upstream/layer beside the checkout
    or in a nearer ancestor (as the stack's tarballs are found)."""
    if os.environ.get("TARVEX_LAYER_TARBALL"):
        return Path(os.environ["TARVEX_LAYER_TARBALL"])
    for parent in SOURCE.resolve().parents:
        if (parent / "shared" / "upstream" / "layer" / SNAPSHOT).exists():
            return parent / "shared" / "upstream" / "layer" / SNAPSHOT
    return SOURCE.parent / "shared" / "upstream" / "layer" / SNAPSHOT


TARBALL = layer_tarball()
# Left out of the configuration's INHERIT: sanity refuses root and checks
# the host, the others need a build's downloads, native tools or state.
LEFT_OUT = {"sanity", "uninative", "create-spdx", "buildstats", "sstate"}
# What a machine layer sets for the provider (conf/local.conf's place):
# the pins' meson has no cpp_std above c++20 (see the recipe).
MACHINE_LAYER = {"TARVEX_OEM_IANA": "0xA015", "TARVEX_CPP_STD": "c++20"}


@pytest.fixture(scope="module")
def layer():
    """The layer's snapshot, unpacked once into the build directory."""
    if not TARBALL.exists():
        pytest.skip(f"no {TARBALL}")
    root = Path(os.environ.get("TARVEX_LAYER_DIR", tempfile.gettempdir())) / TARBALL.name.split(".")[0]
    if not (root / ".unpacked").exists():
        root.parent.mkdir(parents=True, exist_ok=True)
        work = Path(tempfile.mkdtemp(dir=root.parent, prefix=".layer-"))
        with tarfile.open(TARBALL) as tar:
            tar.extractall(work)  # the layer's own archive
        (work / ".unpacked").touch()
        try:
            work.rename(root)
        except OSError:  # another run unpacked it first
            shutil.rmtree(work)
    sys.path.insert(0, str(root / "upstream-layers" / "bitbake" / "lib"))
    return root


class Bitbake:
    """bitbake's parser over oe-core, meta-phosphor and the project's
    meta/, configured as cookerdata does, without a cooker."""

    def __init__(self, root, top):
        import bb.build  # pylint: disable=import-outside-toplevel,import-error
        import bb.codeparser  # pylint: disable=import-outside-toplevel,import-error
        import bb.data  # pylint: disable=import-outside-toplevel,import-error
        import bb.parse  # pylint: disable=import-outside-toplevel,import-error
        import bb.siggen  # pylint: disable=import-outside-toplevel,import-error
        self.bb = sys.modules["bb"]
        self.oe_core = root / "upstream-layers" / "openembedded-core" / "meta"
        self.phosphor = root / "meta-phosphor"
        self.top = top
        bb.codeparser.parser_cache_init(str(top / "cache"))

    def config(self, **settings):
        bb = self.bb
        d = bb.data.init()
        d.setVar("__bbclasstype", "global")
        d.setVar("TOPDIR", str(self.top))
        d.setVar("BB_CACHEDIR", str(self.top / "cache"))
        d.setVar("BB_CURRENT_MC", "")
        d.setVar("MACHINE", "qemuarm")
        d.setVar("DISTRO", "openbmc-phosphor")
        for name, value in settings.items():
            d.setVar(name, value)
        # The layers' layer.conf: addpylib makes oe-core's `oe` importable.
        for layer in (self.oe_core, self.phosphor):
            d.setVar("LAYERDIR", str(layer))
            d = bb.parse.handle(str(layer / "conf" / "layer.conf"), d, True, baseconfig=True)
            d.expandVarref("LAYERDIR")
        d.delVar("LAYERDIR")
        # The host tools (sanity's hosttools folder, left out): the meson
        # the build under test was made with first.
        d.setVar("PATH", os.pathsep.join([str(Path(MESON).parent), os.environ["PATH"]]))
        d.setVar("BBPATH", ":".join(map(str, [self.oe_core, self.phosphor, SOURCE / "meta"])))
        d = bb.parse.handle(str(self.oe_core / "conf" / "bitbake.conf"), d, True, baseconfig=True)
        for cls in ["base"] + (d.getVar("INHERIT") or "").split():
            if cls not in LEFT_OUT:
                bb.parse.BBHandler.inherit(cls, "configuration INHERITs", 0, d)
        d.renameVar("__depends", "__base_depends")
        d.setVar("__bbclasstype", "recipe")
        # The recipe's finalising hands its tasks to the cooker's signature
        # generator; OE's needs the left-out sstate class, bitbake's plain
        # one does not (no task runs from a signature here).
        plain = bb.data.createCopy(d)
        plain.setVar("BB_SIGNATURE_HANDLER", "noop")
        bb.parse.siggen = bb.siggen.init(plain)
        return d

    def recipe(self, path, **settings):
        d = self.bb.parse.handle(str(path), self.bb.data.createCopy(self.config(**settings)))[""]
        assert not d.getVar("__SKIPPED"), d.getVar("__SKIPPED")
        return d

    def run(self, task, d):
        """A task as bitbake's worker runs it: its prefuncs, itself, its
        postfuncs, with its log in ${T}."""
        # The worker points the task's standard streams at its log: pytest's
        # stand-in for standard input has no descriptor.
        # No runqueue here: no stamps, and no filling of the recipe's
        # sysroot from its dependencies' staged output (the image build is
        # made against the project's stack instead).
        d.setVarFlag(task, "nostamp", "1")
        prefuncs = (d.getVarFlag(task, "prefuncs") or "").split()
        d.setVarFlag(task, "prefuncs", " ".join(f for f in prefuncs if f != "extend_recipe_sysroot"))
        stdin = sys.stdin
        with open(os.devnull, encoding="ascii") as sys.stdin:
            failed = self.bb.build.exec_task(d.getVar("FILE"), task, d)
        sys.stdin = stdin
        if failed:
            log = Path(d.getVar("T")) / f"log.{task}"
            pytest.fail(f"{task} failed:\n{log.read_text() if log.exists() else '(no log)'}")


@pytest.fixture
def bitbake(layer, tmp_path):
    return Bitbake(layer, tmp_path)


def meson_configure(d):
    """meson setup of ${B} as meson.bbclass's do_configure does (its
    directory options and the recipe's EXTRA_OEMESON), with the build
    under test's compiler or cross files in place of the SDK's."""
    options = shlex.split(d.getVar("MESONOPTS"))
    native = options.index("--native-file")
    del options[native:native + 2]
    arguments, env = configure_like_the_build()
    build = d.getVar("B")
    done = subprocess.run(
        [MESON, "setup", build, str(SOURCE), *options, *shlex.split(d.getVar("EXTRA_OEMESON")),
         f"-Dpkg_config_path={STACK / 'lib' / 'pkgconfig'}", *arguments],
        capture_output=True, text=True, check=False, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    jobs = os.environ.get("TARVEX_LAYER_JOBS", "2")
    done = subprocess.run(["ninja", "-C", build, "-j", jobs], capture_output=True, text=True,
                          check=False)
    assert done.returncode == 0, done.stdout[-3000:]


def packaged(d):
    """oe-core's split of ${D} into packages by FILES: package -> files,
    and the installed files no package takes."""
    import oe.package  # pylint: disable=import-outside-toplevel,import-error
    errors = []
    d.setVar("PKGD", d.getVar("D"))
    d.setVar("ERROR_QA", "installed-vs-shipped")
    bb = sys.modules["bb"]
    note_error, bb.error = bb.error, lambda *args, **_: errors.append(" ".join(map(str, args)))
    try:
        oe.package.populate_packages(d)
    finally:
        bb.error = note_error
    pkgdest = Path(d.getVar("PKGDEST"))
    return ({pkg: sorted(str(p.relative_to(pkgdest / pkg)) for p in (pkgdest / pkg).rglob("*")
                         if p.is_symlink() or p.is_file())
             for pkg in d.getVar("PACKAGES").split()}, errors)


def test_the_provider_installs_with_the_layers_link_and_ships_in_one_package(bitbake):
    d = bitbake.recipe(RECIPES / "libtarvex_git.bb", **MACHINE_LAYER)
    pn, libdir = d.getVar("PN"), d.getVar("libdir").lstrip("/")
    meson_configure(d)
    bitbake.run("do_install", d)

    image = Path(d.getVar("D"))
    link = image / libdir / "host-ipmid" / "libtarvex.so.0"
    assert link.is_symlink(), sorted(map(str, image.rglob("*")))
    assert os.readlink(link) == "../ipmid-providers/libtarvex.so.0"
    provider = image / libdir / "ipmid-providers" / "libtarvex.so.0"
    assert not provider.is_symlink() and provider.read_bytes()[:4] == b"\x7fELF"
    assert link.resolve() == provider.resolve()
    print(f"{link.relative_to(image)} -> {os.readlink(link)}")

    packages, errors = packaged(d)
    assert not errors, errors
    print(f"{pn}: {packages[pn]}")
    # Everything in the one runtime package, the link beside its target.
    assert packages[pn] == sorted([
        f"{libdir}/host-ipmid/libtarvex.so.0", f"{libdir}/ipmid-providers/libtarvex.so.0",
        f"{d.getVar('datadir').lstrip('/')}/dbus-1/system.d/xyz.openbmc_project.MCU.response.conf"])
    assert not any(files for pkg, files in packages.items() if pkg != pn), packages


def install_allowlist(bitbake):
    d = bitbake.recipe(RECIPES / "libtarvex-whitelist-native.bb")
    bitbake.run("do_install", d)
    return d


def test_the_allowlist_recipe_installs_its_list_with_the_layers_class(bitbake):
    d = install_allowlist(bitbake)
    assert d.getVar("PN") == "libtarvex-whitelist-native"
    assert bitbake.bb.data.inherits_class("phosphor-ipmi-host-whitelist", d)
    assert bitbake.bb.data.inherits_class("native", d)
    assert not d.getVar("SRC_URI").split()  # nothing fetched
    installed = list(Path(d.getVar("D")).rglob("*.conf"))
    assert [p.name for p in installed] == ["libtarvex-whitelist-native.conf"]
    print(f"{d.getVar('PN')}: {installed[0].relative_to(d.getVar('D'))}")
    assert installed[0].parent == Path(d.getVar("D") + d.getVar("datadir")) / "phosphor-ipmi-host"
    # The list in FILESPATH is the repository's list.
    assert installed[0].read_text() == SOURCE.joinpath("allowlist", "ipmid-allowlist.conf").read_text()
    # The checksum of the licence file the recipe names, as bitbake reads it.
    url, md5 = d.getVar("LIC_FILES_CHKSUM").split(";md5=")
    assert bitbake.bb.utils.md5_file(url.removeprefix("file://")) == md5


def test_phosphor_ipmi_host_collects_the_providers_list(bitbake):
    allowlist = install_allowlist(bitbake)
    host = bitbake.recipe(bitbake.phosphor / "recipes-phosphor" / "ipmi" / "phosphor-ipmi-host_git.bb",
                          **{"VIRTUAL-RUNTIME_phosphor-ipmi-providers": "libtarvex"})
    assert allowlist.getVar("PN") in host.getVar("DEPENDS").split()
    # The native sysroot's staging: what the allowlist recipe installed
    # under its native sysroot lands under phosphor-ipmi-host's.
    own_sysroot = Path(allowlist.getVar("D") + allowlist.getVar("STAGING_DIR_NATIVE"))
    staged = Path(host.getVar("STAGING_DIR_NATIVE"))
    shutil.copytree(own_sysroot, staged, dirs_exist_ok=True)

    args = host.getVar("PACKAGECONFIG_CONFARGS")
    assert "-Dipmi-whitelist=enabled" in args.split()
    lists = shlex.split(re.search(r'-Dwhitelist-conf=("[^"]*")', args).group(1))[0].split()
    collected = [f for entry in lists for f in sorted(glob.glob(entry))]
    print(f"{host.getVar('PN')}: DEPENDS has {allowlist.getVar('PN')}; -Dwhitelist-conf finds {collected}")
    assert str(staged / "usr" / "share" / "phosphor-ipmi-host" / "libtarvex-whitelist-native.conf") in collected, (lists, collected)
