"""The OEM and MCU commands' bytes: requests built, answers decoded."""

from typing import NamedTuple

from .errors import BadResponse


# The NetFns, and the OEM command within OEM.
APP = 0x06
OEM = 0x2E
OEM_CMD = 0x05

# The OEM sub-commands, the byte after the IANA number; named as the
# provider's SubCommand members.
SET_POWER_THRESHOLD = 0x00
GET_POWER_THRESHOLD = 0x01
GET_POWER = 0x02
SET_DEV_FACTORY_RESET = 0x03
FIRMWARE_UPDATE = 0x04
GET_PROTOCOL_STATE = 0x05
SET_PROTOCOL_STATE = 0x06
SET_PROTOCOL_PORT = 0x07
SET_PASSWORD_COMPLEXITY = 0x08
GET_PASSWORD_COMPLEXITY = 0x09

# App commands: the standard Get Device ID, then the MCU's.
GET_DEVICE_ID = 0x01
SET_HARD_DISH_STATUS = 0x65
GET_HEART_BEAT_SIGNAL = 0x67
GET_POWER_BUTTON_STATUS = 0x78
GET_POWER_STATUS = 0x7A

# The service byte is the position in this table.
SERVICES = (
    ("ssh", "SSH server"),
    ("ipmi", "IPMI over LAN"),
    ("https", "HTTPS web server"),
    ("kvm", "KVM"),
    ("snmp", "SNMP agent"),
)
SERVICE_NAMES = tuple(name for name, _ in SERVICES)
SERVICE_TITLES = dict(SERVICES)
# The BMC answers 0xC1 to a port change of these; their ports are fixed.
FIXED_PORTS = {"https": 443, "kvm": 5900}

# `ipmitool raw` carries at most this many data bytes after NetFn and cmd.
RAW_DATA_MAX = 254
# The firmware request holds the name length in one byte.
FILE_NAME_MAX = 255
# IANA (3) + sub-command, reserved, four address octets, name length (7).
FIRMWARE_FIXED_BYTES = 10
FILE_NAME_MAX_VIA_IPMITOOL = RAW_DATA_MAX - FIRMWARE_FIXED_BYTES

COMPLETION_CODES = {
    0x00: "normal completion",
    0xC0: "node busy",
    0xC1: "invalid command",
    0xC2: "invalid command for this LUN",
    0xC3: "timeout while processing the command",
    0xC4: "out of space",
    0xC5: "reservation cancelled or invalid",
    0xC6: "request data truncated",
    0xC7: "request data length invalid",
    0xC8: "request data field length limit exceeded",
    0xC9: "parameter out of range",
    0xCA: "cannot return the number of requested data bytes",
    0xCB: "requested sensor, data or record not present",
    0xCC: "invalid data field in request",
    0xCD: "command illegal for this sensor or record type",
    0xCE: "command response could not be provided",
    0xCF: "cannot execute a duplicated request",
    0xD0: "SDR repository in update mode",
    0xD1: "device in firmware update mode",
    0xD2: "BMC initialization in progress",
    0xD3: "destination unavailable",
    0xD4: "insufficient privilege level",
    0xD5: "command not supported in the present state",
    0xD6: "command sub-function disabled or unavailable",
    0xFF: "unspecified error",
}


class Request(NamedTuple):
    netfn: int
    cmd: int
    data: bytes


class Response(NamedTuple):
    cc: int
    data: bytes


def hex_bytes(data):
    return " ".join("%02x" % b for b in data)


def cc_text(cc):
    return COMPLETION_CODES.get(cc, "unknown completion code")


def iana_bytes(iana):
    """The IANA number as the OEM command carries it: least significant first."""
    return bytes([iana & 0xFF, (iana >> 8) & 0xFF, (iana >> 16) & 0xFF])


def u16_bytes(value):
    return bytes([value & 0xFF, (value >> 8) & 0xFF])


def oem_request(iana, sub, params=b""):
    return Request(OEM, OEM_CMD, iana_bytes(iana) + bytes([sub]) + bytes(params))


def request_set_power_threshold(iana, watts):
    return oem_request(iana, SET_POWER_THRESHOLD, u16_bytes(watts))


def request_get_power_threshold(iana):
    return oem_request(iana, GET_POWER_THRESHOLD)


def request_get_power(iana):
    return oem_request(iana, GET_POWER)


def request_set_dev_factory_reset(iana):
    # Selector 0 is the one that resets; the BMC ignores every other value.
    return oem_request(iana, SET_DEV_FACTORY_RESET, b"\x00")


def request_firmware_update(iana, server, name):
    """server: four octets; name: the file name's bytes."""
    return oem_request(
        iana, FIRMWARE_UPDATE, b"\x00" + bytes(server) + bytes([len(name)]) + name
    )


def request_get_protocol_state(iana, service):
    return oem_request(iana, GET_PROTOCOL_STATE, bytes([service]))


def request_set_protocol_state(iana, service, enable):
    return oem_request(iana, SET_PROTOCOL_STATE, bytes([service, 1 if enable else 0]))


def request_set_protocol_port(iana, service, port):
    return oem_request(iana, SET_PROTOCOL_PORT, bytes([service]) + u16_bytes(port))


def request_set_password_complexity(iana, level, length):
    return oem_request(iana, SET_PASSWORD_COMPLEXITY, bytes([level, length]))


def request_get_password_complexity(iana):
    return oem_request(iana, GET_PASSWORD_COMPLEXITY)


def request_get_device_id():
    return Request(APP, GET_DEVICE_ID, b"")


def request_get_heart_beat_signal():
    return Request(APP, GET_HEART_BEAT_SIGNAL, b"")


def request_set_hard_dish_status(disk, state):
    return Request(APP, SET_HARD_DISH_STATUS, bytes([disk, state]))


def request_get_power_status():
    return Request(APP, GET_POWER_STATUS, b"")


def request_get_power_button_status():
    return Request(APP, GET_POWER_BUTTON_STATUS, b"")


def strip_iana(iana, data):
    """The OEM answer after the IANA bytes that the BMC echoes."""
    expected = iana_bytes(iana)
    if bytes(data[:3]) != expected:
        raise BadResponse(
            "the answer does not start with the IANA bytes %s: %s"
            % (hex_bytes(expected), hex_bytes(data) or "no data")
        )
    return bytes(data[3:])


def expect_length(payload, count, what):
    if len(payload) != count:
        raise BadResponse(
            "%s: expected %d data byte(s), got %d (%s)"
            % (what, count, len(payload), hex_bytes(payload) or "none")
        )
    return payload


def decode_u16(payload, what):
    payload = expect_length(payload, 2, what)
    return payload[0] | (payload[1] << 8)


def decode_service(payload):
    """(active, port) of a service state answer."""
    payload = expect_length(payload, 3, "service state")
    if payload[0] not in (0, 1):
        raise BadResponse("service state byte %#04x is neither 0 nor 1" % payload[0])
    return payload[0] == 1, payload[1] | (payload[2] << 8)


def decode_echoed_code(payload, what):
    """Answers that repeat the completion code as their one data byte."""
    payload = expect_length(payload, 1, what)
    if payload[0] != 0:
        raise BadResponse("%s: repeated completion code is %#04x" % (what, payload[0]))


def decode_password(payload):
    payload = expect_length(payload, 2, "password policy")
    return payload[0], payload[1]


def decode_firmware(payload):
    if expect_length(payload, 2, "firmware update") != b"\x00\x00":
        raise BadResponse("firmware update: expected 00 00, got %s" % hex_bytes(payload))


def decode_mcu_ack(data, cmd):
    """The MCU commands that answer with their NetFn and command number."""
    expected = bytes([APP + 1, cmd])
    if bytes(data) != expected:
        raise BadResponse(
            "expected the acknowledgement %s, got %s"
            % (hex_bytes(expected), hex_bytes(data) or "no data")
        )


def decode_firmware_revision(data):
    """The firmware revision of a Get Device ID answer, as ipmitool shows
    it: the major number, the minor one's two BCD digits, and the auxiliary
    revision bytes when the answer has them and they are not all zero."""
    if len(data) < 11:
        raise BadResponse("Get Device ID: expected at least 11 data bytes, got %d" % len(data))
    text = "%d.%02x" % (data[2] & 0x7F, data[3])
    aux = bytes(data[11:15])
    if len(aux) == 4 and any(aux):
        text += " (aux %s)" % hex_bytes(aux)
    return text


def power_button_text(status):
    if status == 0x00:
        return "the MCU reports a non-zero button state"
    if status == 0x02:
        return "the MCU reports button state 0, or could not be read"
    return "not a status this firmware answers"
