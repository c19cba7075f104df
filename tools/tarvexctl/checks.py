"""The checks of the command line's numbers, names and addresses."""

import os
import re

from .errors import UsageError
from .protocol import (
    FILE_NAME_MAX, FILE_NAME_MAX_VIA_IPMITOOL, FIXED_PORTS, RAW_DATA_MAX, SERVICE_NAMES,
)


def parse_int(text, what):
    """A decimal number, or hexadecimal with 0x in front."""
    if re.fullmatch(r"-?[0-9]+", text):
        return int(text, 10)
    if re.fullmatch(r"0[xX][0-9a-fA-F]+", text):
        return int(text, 16)
    raise UsageError("%s must be a number, not %r" % (what, text))


def parse_ranged(text, what, low, high):
    value = parse_int(text, what)
    if not low <= value <= high:
        raise UsageError("%s must be %d to %d, not %d" % (what, low, high, value))
    return value


def parse_u16(text, what):
    return parse_ranged(text, what, 0, 0xFFFF)


def parse_u8(text, what):
    return parse_ranged(text, what, 0, 0xFF)


def parse_iana(text):
    try:
        return parse_ranged(text.strip(), "the IANA number", 0, 0xFFFFFF)
    except UsageError as err:
        raise UsageError("%s (give it as decimal or as 0x7FFF01)" % err) from None


def parse_service(text):
    """The service byte for a service name."""
    name = text.lower()
    if name not in SERVICE_NAMES:
        raise UsageError(
            "unknown service %r: use one of %s" % (text, ", ".join(SERVICE_NAMES))
        )
    return SERVICE_NAMES.index(name)


def parse_port_service(text):
    service = parse_service(text)
    name = SERVICE_NAMES[service]
    if name in FIXED_PORTS:
        raise UsageError(
            "the %s port is fixed at %d: only the ssh, ipmi and snmp ports "
            "can be changed" % (name, FIXED_PORTS[name])
        )
    return service


def parse_ipv4(text):
    """The four octets of a dotted IPv4 address, most significant first."""
    parts = text.split(".")
    valid = len(parts) == 4 and all(
        re.fullmatch(r"0|[1-9][0-9]{0,2}", p) and int(p) <= 255 for p in parts
    )
    if not valid:
        raise UsageError(
            "the TFTP server must be a dotted IPv4 address such as "
            "192.168.1.10, not %r (the BMC takes no host names)" % text
        )
    return bytes(int(p) for p in parts)


def check_file_name(name):
    """The file name's bytes, as the request carries them."""
    raw = os.fsencode(name) if isinstance(name, str) else bytes(name)
    if not raw:
        raise UsageError("the firmware file name is empty")
    if b"\0" in raw:
        raise UsageError("the firmware file name holds a zero byte")
    if len(raw) > FILE_NAME_MAX:
        raise UsageError(
            "the firmware file name is %d bytes; the command carries at most %d"
            % (len(raw), FILE_NAME_MAX)
        )
    if len(raw) > FILE_NAME_MAX_VIA_IPMITOOL:
        raise UsageError(
            "the firmware file name is %d bytes; `ipmitool raw` sends at most "
            "%d data bytes, which leaves %d for the name: rename or link the "
            "image on the TFTP server"
            % (len(raw), RAW_DATA_MAX, FILE_NAME_MAX_VIA_IPMITOOL)
        )
    return raw


def password_policy_as_stored(level, length):
    """The (level, minimum length) the BMC stores for a requested pair."""
    if level <= 1:
        return 0, 1
    return min(level, 4), max(6, min(length, 20))
