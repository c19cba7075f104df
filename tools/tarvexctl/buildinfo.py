"""What the build writes into the tool: its version and the default IANA number."""

import re


PROG = "tarvexctl"

# Replaced by the build with the project's version.
_BUILD_VERSION = "@VERSION@"

# Replaced by the build with its oem-iana option; the source tree keeps
# the placeholder and falls back to the build's default.
_BUILD_IANA = "@OEM_IANA@"
FALLBACK_IANA = 0x7FFF01


def build_default_iana(text=None):
    """The IANA number the build put in, or the fallback in a source tree."""
    text = _BUILD_IANA if text is None else text
    if re.fullmatch(r"[0-9]+", text) and int(text) <= 0xFFFFFF:
        return int(text)
    return FALLBACK_IANA


# Replaced by the build with where commands.md and tarvexctl.md are installed.
_BUILD_DOC_DIR = "@DOC_DIR@"


def doc_location():
    """Where the command reference is, in words for --help."""
    if _BUILD_DOC_DIR.startswith("/"):
        # A tool run from the build tree is not installed yet: both.
        return "in %s once installed (in a checkout of libtarvex: its docs/ folder)" \
            % _BUILD_DOC_DIR
    return "in docs/ of the source tree"


def version():
    if re.fullmatch(r"[0-9][0-9A-Za-z.+~-]*", _BUILD_VERSION):
        return _BUILD_VERSION
    return "(source tree)"
