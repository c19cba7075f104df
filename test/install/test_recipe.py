"""The example Yocto recipes, checked without bitbake: they pass only
options the build has, with values of their types, package what the build
installs, refuse to build without the vendor's IANA number, and follow the
layer's conventions for an IPMI provider (test_layer.py runs them through
the layer's own bitbake and classes)."""

import ast
import hashlib
import os
import re
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("TARVEX_SOURCE_ROOT", Path(__file__).parents[2]))
RECIPES = SOURCE / "meta" / "recipes-phosphor" / "ipmi"
RECIPE = RECIPES / "libtarvex_git.bb"
ALLOWLIST_RECIPE = RECIPES / "libtarvex-whitelist-native.bb"
# meson's own options a recipe may pass, with the values it may give.
BUILTIN_OPTIONS = {"cpp_std": {"c++20", "c++23"}}


def meson_options():
    """name -> (type, choices) from meson_options.txt's option(...) calls."""
    text = SOURCE.joinpath("meson_options.txt").read_text()
    options = {}
    for call in re.findall(r"option\((.*?)\n\)", text, re.S):
        name = ast.literal_eval(call.split(",", 1)[0].strip())
        kind = re.search(r"type:\s*'(\w+)'", call).group(1)
        choices = re.search(r"choices:\s*(\[.*?\])", call, re.S)
        options[name] = (kind, ast.literal_eval(choices.group(1)) if choices else None)
    return options


def variable(recipe, name):
    text = recipe.read_text().replace("\\\n", " ")
    match = re.search(rf'^{re.escape(name)}\s*(?:\?\?|\?|\+)?=\s*"([^"]*)"', text, re.M)
    assert match, name
    return match.group(1)


def expand(recipe, value):
    """${VAR} of the recipe's own variables."""
    return re.sub(r"\$\{(TARVEX_\w+)\}", lambda m: variable(recipe, m.group(1)), value)


def passed_options(recipe):
    return dict(re.findall(r"-D([\w-]+)=(\S+)", expand(recipe, variable(recipe, "EXTRA_OEMESON"))))


def test_every_option_exists_with_a_value_of_its_type():
    options = meson_options()
    for name, value in passed_options(RECIPE).items():
        if name in BUILTIN_OPTIONS:
            assert value in BUILTIN_OPTIONS[name], name
            continue
        assert name in options, name
        kind, choices = options[name]
        if kind == "feature":
            assert value in ("enabled", "disabled"), name
        elif kind == "combo":
            assert value in choices, (name, value)


def test_the_provider_recipe_builds_the_provider_for_current_openbmc():
    options = passed_options(RECIPE)
    assert "provider" not in options or options["provider"] == "enabled"
    assert options["cpp_std"] == "c++23"
    assert options["dbus-policy"] == "enabled"
    # Every OpenBMC flash layout needs the drop-in (see the recipe).
    assert options["port-config"] == "drop-in"
    assert {options[k] for k in ("tests", "bench", "tools")} == {"disabled"}
    # The project itself builds C++20 (the pins' meson has nothing above).
    assert "'cpp_std=c++20'" in SOURCE.joinpath("meson.build").read_text()
    assert "nlohmann-json" in variable(RECIPE, "DEPENDS").split()


def test_the_allowlist_recipe_is_the_layers_kind():
    """Named <provider>-whitelist-native, as phosphor-ipmi-host's recipe
    asks for it; the list in FILESPATH under the name the class looks for,
    the repository's list; nothing fetched or built (test_layer.py runs
    it through the layer's class)."""
    assert ALLOWLIST_RECIPE.name == RECIPE.name.replace("_git", "-whitelist-native")
    text = ALLOWLIST_RECIPE.read_text()
    inherits = " ".join(re.findall(r"^inherit (.*)$", text, re.M)).split()
    assert inherits == ["phosphor-ipmi-host-whitelist", "native"]
    assert not re.search(r"^(SRC_URI|SRCREV|EXTRA_OEMESON)\b", text, re.M)
    listed = RECIPES / "libtarvex-whitelist" / "libtarvex-whitelist-native.conf"
    assert listed.read_text() == SOURCE.joinpath("allowlist", "ipmid-allowlist.conf").read_text()


def skip_reason(iana):
    """What the recipe's anonymous python does with TARVEX_OEM_IANA."""
    body = re.search(r"^python \(\) \{\n(.*?)^\}", RECIPE.read_text(), re.S | re.M).group(1)

    class SkipRecipe(Exception):
        pass

    class Parse:  # pylint: disable=too-few-public-methods
        pass

    class Bb:  # pylint: disable=too-few-public-methods
        parse = Parse

    Bb.parse.SkipRecipe = SkipRecipe

    class Datastore:  # pylint: disable=too-few-public-methods
        @staticmethod
        def getVar(name):  # pylint: disable=invalid-name
            return {"TARVEX_OEM_IANA": iana}.get(name)

    code = "def anonymous(d):\n" + body
    scope = {"bb": Bb}
    exec(compile(code, str(RECIPE), "exec"), scope)  # pylint: disable=exec-used
    try:
        scope["anonymous"](Datastore)
    except SkipRecipe as e:
        return str(e)
    return None


@pytest.mark.parametrize("iana, refused", [
    (None, "set TARVEX_OEM_IANA"), ("", "set TARVEX_OEM_IANA"), ("  ", "set TARVEX_OEM_IANA"),
    ("0x7FFF01", "placeholder"), ("0x7fff01", "placeholder"), ("8388353", "placeholder"),
    ("0xA015", None), ("40981", None)])
def test_the_recipe_refuses_to_build_without_the_vendors_iana(iana, refused):
    reason = skip_reason(iana)
    assert (reason is None) if refused is None else (refused in reason), (iana, reason)
    assert variable(RECIPE, "TARVEX_OEM_IANA") == ""


def test_the_layers_conventions():
    text = RECIPE.read_text()
    assert not re.search(r"^S\s*=", text, re.M)
    inherits = re.search(r"^inherit (.*)$", text, re.M).group(1).split()
    assert "obmc-phosphor-ipmiprovider-symlink" in inherits
    # The symlink class finds the name plus one character (libtarvex.so.?).
    assert variable(RECIPE, "HOSTIPMI_PROVIDER_LIBRARY") == "libtarvex.so"
    recommends = variable(RECIPE, "RRECOMMENDS:${PN}").split()
    assert "phosphor-objmgr" in recommends and "phosphor-user-manager" in recommends
    # The image takes it as a provider (with the allowlist recipe) or as an
    # extra package; the placeholder of the build is never the default.
    assert 'VIRTUAL-RUNTIME_phosphor-ipmi-providers:append = " libtarvex"' in text
    assert 'OBMC_IMAGE_EXTRA_INSTALL:append = " libtarvex"' in text
    assert "0x7FFF01" not in variable(RECIPE, "EXTRA_OEMESON")


def test_the_licence_checksum_is_the_licence_file():
    assert variable(RECIPE, "LICENSE") == variable(ALLOWLIST_RECIPE, "LICENSE") == "Apache-2.0"
    md5 = hashlib.md5(SOURCE.joinpath("LICENSE").read_bytes()).hexdigest()
    assert variable(RECIPE, "LIC_FILES_CHKSUM") == f"file://LICENSE;md5={md5}"
    assert "license: 'Apache-2.0'" in SOURCE.joinpath("meson.build").read_text()


def test_the_packaged_files_are_the_ones_the_build_installs():
    files = variable(RECIPE, "FILES:${PN}").split()
    assert files == ["${libdir}/ipmid-providers/libtarvex.so.0",
                     "${libdir}/host-ipmid/libtarvex.so.0",
                     "${datadir}/dbus-1/system.d/xyz.openbmc_project.MCU.response.conf"]
    src = SOURCE.joinpath("src", "meson.build").read_text()
    assert "install_dir: get_option('libdir') / 'ipmid-providers'" in src
    top = SOURCE.joinpath("meson.build").read_text()
    assert "'dbus' / 'xyz.openbmc_project.MCU.response.conf'" in top
    assert "get_option('datadir') / 'dbus-1' / 'system.d'" in top
