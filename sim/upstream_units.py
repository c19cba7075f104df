"""The unit files OpenBMC ships, read from the pinned upstream tarballs
beside the checkout (shared/upstream in the checkout's nearest ancestor
that has one, or the parent of $TARVEX_STACK_SOURCES): the layer's
dropbear.socket and snmpd.service, netipmid's socket template, and
bmcweb's socket template with its build-time placeholders filled in as a
default image build fills them."""

import os
import re
import tarfile
from functools import lru_cache
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# name: (tarball pattern under shared/upstream, member name suffix)
MEMBERS = {
    "dropbear.socket": ("layer/openbmc-layer-*.tar.gz",
                        "/recipes-core/dropbear/dropbear/dropbear.socket"),
    "snmpd.service": ("layer/openbmc-layer-*.tar.gz",
                      "/recipes-protocols/net-snmp/net-snmp/snmpd.service"),
    "phosphor-ipmi-net@.socket": ("src/phosphor-net-ipmid-*.tar.gz",
                                  "/phosphor-ipmi-net@.socket"),
}

# bmcweb's meson options as a default build sets them.
BMCWEB_VALUES = {"BMCWEB_PORT": "443", "HTTP_LEVEL_ALLOWED": "https",
                 "HTTP_AUTH_LEVEL": "auth", "BOOTSTRAP_CRED": "none", "HTTP_BIND": ""}


def upstream_dir():
    sources = os.environ.get("TARVEX_STACK_SOURCES")
    if sources:
        return Path(sources).parent
    for parent in ROOT.parents:
        candidate = parent / "shared" / "upstream"
        if candidate.is_dir():
            return candidate
    return None


@lru_cache(maxsize=None)
def unit_file(name):
    """The file's text, or None when the upstream sources are not here."""
    upstream = upstream_dir()
    if upstream is None:
        return None
    if name == "bmcweb.socket":
        template = upstream / "units" / "bmcweb.socket.in"
        if not template.exists():
            return None
        return re.sub(r"@([A-Z_]+)@", lambda m: BMCWEB_VALUES[m.group(1)],
                      template.read_text())
    pattern, suffix = MEMBERS[name]
    for tarball in sorted(upstream.glob(pattern)):
        with tarfile.open(tarball) as archive:
            for member in archive.getmembers():
                if member.isfile() and member.name.endswith(suffix):
                    return archive.extractfile(member).read().decode()
    return None
