"""What a build directory tells the simulated BMC: the OEM IANA number the
provider was configured with and the OpenBMC stack it was built against."""

import json
import os
from pathlib import Path

from sim.errors import BmcError
from sim.process import REPO_DIR

# The oem-iana option's default (meson_options.txt).
DEFAULT_IANA = 0x7FFF01


def default_build_dir():
    return Path(os.environ.get("TARVEX_BUILD_DIR", REPO_DIR / "build"))


def oem_iana(build_dir=None):
    """The OEM IANA number the build was configured with."""
    if "TARVEX_OEM_IANA" in os.environ:
        return int(os.environ["TARVEX_OEM_IANA"], 0)
    info = Path(build_dir or default_build_dir()) / "meson-info/intro-buildoptions.json"
    try:
        for option in json.loads(info.read_text()):
            if option["name"] == "oem-iana":
                # As meson.build reads it: 0x hex, else decimal.
                text = str(option["value"]).strip().lower()
                return int(text[2:], 16) if text.startswith("0x") else int(text, 10)
    except (OSError, ValueError, KeyError):
        pass
    return DEFAULT_IANA


def build_option(name, build_dir=None, default=None):
    """The value of one of the build's options (meson's introspection)."""
    info = Path(build_dir or default_build_dir()) / "meson-info/intro-buildoptions.json"
    try:
        for option in json.loads(info.read_text()):
            if option["name"] == name:
                return option["value"]
    except (OSError, ValueError, KeyError):
        pass
    return default


def cpp_std(build_dir=None):
    """The C++ standard the build compiles with: the current stack's
    headers need c++23, the 2023 pins' build with the default c++20."""
    return build_option("cpp_std", build_dir, "c++20")


def upstream_yaml_root(prefix):
    """The folder of phosphor-dbus-interfaces' interface files in a stack:
    share/phosphor-dbus-yaml/yaml at the 2023 pins, share/phosphor-dbus-yaml
    itself at the current heads."""
    share = Path(prefix) / "share" / "phosphor-dbus-yaml"
    return share / "yaml" if (share / "yaml").is_dir() else share


def restriction_modes(prefix):
    """The names of phosphor-dbus-interfaces' RestrictionMode.Modes in a
    stack ("Whitelist" up to 2023, "Allowlist" since, and the others)."""
    import yaml  # pylint: disable=import-outside-toplevel
    path = (upstream_yaml_root(prefix) / "xyz/openbmc_project/Control/Security"
            / "RestrictionMode.interface.yaml")
    text = yaml.safe_load(path.read_text())
    (modes,) = [e for e in text["enumerations"] if e["name"] == "Modes"]
    return [v["name"] for v in modes["values"]]


def stack_prefix(build_dir=None):
    """The prefix of the OpenBMC stack the build was configured against:
    its ipmid, its providers and its libraries."""
    if "TARVEX_STACK_PREFIX" in os.environ:
        return Path(os.environ["TARVEX_STACK_PREFIX"])
    info = Path(build_dir or default_build_dir()) / "sim-stack.json"
    try:
        return Path(json.loads(info.read_text())["prefix"])
    except (OSError, ValueError, KeyError) as e:
        raise BmcError(f"no stack prefix in {info}: configure the build first") from e

