"""The example Yocto recipe passes only options meson_options.txt has,
with values of their types."""

import ast
import hashlib
import os
import re
from pathlib import Path

SOURCE = Path(os.environ.get("TARVEX_SOURCE_ROOT", Path(__file__).parents[2]))
RECIPE = SOURCE / "meta" / "recipes-phosphor" / "ipmi" / "libtarvex_git.bb"


def meson_options():
    """name -> (type, choices) from meson_options.txt's option(...) calls."""
    text = SOURCE.joinpath("meson_options.txt").read_text()
    options = {}
    for call in re.findall(r"option\((.*?)\n\)", text, re.S):
        name = ast.literal_eval(call.split(",", 1)[0].strip())
        kind = re.search(r"type:\s*'(\w+)'", call).group(1)
        options[name] = kind
    return options


def recipe_variable(name):
    text = RECIPE.read_text().replace("\\\n", " ")
    match = re.search(rf'^{re.escape(name)}\s*(?:\?\?|\?|\+)?=\s*"([^"]*)"', text, re.M)
    assert match, name
    return match.group(1)


def test_every_option_of_the_recipe_exists_with_a_value_of_its_type():
    options = meson_options()
    passed = re.findall(r"-D([\w-]+)=(\S+)",
                        recipe_variable("EXTRA_OEMESON"))
    assert {name for name, _ in passed} == {"oem-iana", "tests", "bench",
                                            "tools"}
    for name, value in passed:
        assert name in options, name
        if options[name] == "feature":
            assert value == "disabled", name
    iana = recipe_variable("TARVEX_OEM_IANA")
    assert re.fullmatch(r"0x[0-9A-Fa-f]{1,6}|[0-9]{1,8}", iana)


def test_the_licence_checksum_is_the_licence_file():
    assert recipe_variable("LICENSE") == "Apache-2.0"
    md5 = hashlib.md5(SOURCE.joinpath("LICENSE").read_bytes()).hexdigest()
    assert recipe_variable("LIC_FILES_CHKSUM") == f"file://LICENSE;md5={md5}"
    assert "license: 'Apache-2.0'" in SOURCE.joinpath("meson.build").read_text()


def test_the_packaged_file_is_the_one_the_build_installs():
    files = recipe_variable("FILES:${PN}").split()
    assert files == ["${libdir}/ipmid-providers/libtarvex.so.0"]
    src = SOURCE.joinpath("src", "meson.build").read_text()
    assert "install_dir: get_option('libdir') / 'ipmid-providers'" in src
