"""The IPMI side of the simulated BMC: the codes of the provider's
commands, as a request carries them, and ipmid's names on the bus.

The OEM sub-commands are named as the provider's SubCommand members are
(setProtocolPort: SET_PROTOCOL_PORT); the tests, the tour, the benchmarks
and the soak take them from here.
"""

# NetFns and the OEM command the provider registers under its IANA number.
APP = 0x06
OEM = 0x2E
OEM_CMD = 0x05

# The OEM command's sub-commands: the first byte after the IANA number.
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

# The services of the protocol sub-commands (the provider's ProtocolType).
SSH, IPMI, HTTPS, KVM, SNMP = 0, 1, 2, 3, 4

# The MCU's App commands.
SET_HARD_DISH_STATUS = 0x65
GET_HEART_BEAT_SIGNAL = 0x67
GET_POWER_BUTTON_STATUS = 0x78
GET_POWER_STATUS = 0x7A

# ipmid's privilege levels (the "privilege" option of execute).
PRIV_CALLBACK, PRIV_USER, PRIV_OPERATOR, PRIV_ADMIN = 1, 2, 3, 4

# ipmid on the bus: its name, its object and the interface of execute.
IPMI_HOST_NAME = "xyz.openbmc_project.Ipmi.Host"
IPMI_PATH = "/xyz/openbmc_project/Ipmi"
IPMI_IFACE = "xyz.openbmc_project.Ipmi.Server"
# A caller owning this prefix + a channel's name in channel_config.json is
# that channel's bridge to the host daemon.
CHANNEL_NAME_PREFIX = "xyz.openbmc_project.Ipmi.Channel."
# The system interface's channel (15) by its name: a caller owning
# CHANNEL_NAME_PREFIX + this is the host's KCS/BT bridge.
SYSTEM_INTERFACE_CHANNEL = "SMS"


def iana_bytes(iana):
    """The IANA number as it travels in a request: least significant first."""
    return bytes([iana & 0xFF, (iana >> 8) & 0xFF, (iana >> 16) & 0xFF])


def oem_request(iana, *body):
    """The data of an OEM request (or answer): the IANA bytes, then body."""
    return iana_bytes(iana) + bytes(body)
