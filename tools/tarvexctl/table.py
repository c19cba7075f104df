"""The command table: one record per command, which the parser, the handlers,
the JSON schema, --help, the man page and the completion all read."""

from typing import Callable, NamedTuple, Optional

from .buildinfo import PROG
from .checks import parse_service
from .commands import (
    check_disk_status, check_firmware_update, check_password_set, check_service_port,
    check_service_status, check_threshold_set, cmd_factory_reset, cmd_firmware_update,
    cmd_mcu_disk_status, cmd_mcu_heartbeat, cmd_mcu_power_button, cmd_mcu_power_status,
    cmd_password_get, cmd_password_set, cmd_power_get, cmd_service_port, cmd_service_status,
    cmd_threshold_get, cmd_threshold_set, make_service_state,
)
from .errors import UsageError
from .protocol import request_get_password_complexity, request_get_protocol_state


class Command(NamedTuple):
    """One command, all that is known of it in one place."""
    # The words that name it, and its arguments ([NAME] is optional).
    words: tuple
    args: tuple
    # Its line in its group's help (`tarvexctl service --help`), and what
    # --help, the man page and `tarvexctl COMMAND --help` say of it.
    summary: str
    text: str
    # handler(ctx, args) -> Outcome: sends its requests, decodes the answers.
    handler: Callable
    # check(args) -> warnings: refuses bad arguments (UsageError) before
    # anything is sent; None where there is nothing to check.
    check: Optional[Callable]
    # Its JSON keys after COMMON_KEYS, each null where it is not known.
    fields: tuple
    # read_back(inv) -> Request: what the change is read back with, once it
    # was answered 0x00; None where nothing is read back.
    read_back: Optional[Callable] = None


def refuses(check):
    """An argument check that only refuses: it gives no warnings."""
    def checked(args):
        check(args)
        return []
    return checked


def check_service(args):
    return parse_service(args[0])


def service_port_warnings(args):
    return check_service_port(args)[2]


def password_set_warnings(args):
    return check_password_set(args)[3]


def read_service(inv):
    return request_get_protocol_state(inv.iana, parse_service(inv.args[0]))


def read_password_policy(inv):
    return request_get_password_complexity(inv.iana)


SERVICE_CHANGE_FIELDS = ("service", "enabled", "changed", "read_back", "connection_ended")

# Every command: the parser, the handlers, the JSON schema, --help, the man
# page and the completion are all made from this table.
COMMAND_TABLE = (
    Command(("power", "get"), (), "read the power drawn by the power supplies",
            "power drawn by the power supplies, in W",
            handler=cmd_power_get, check=None,
            fields=("power_watts",)),
    Command(("threshold", "get"), (), "read the power threshold", "the power threshold, in W",
            handler=cmd_threshold_get, check=None,
            fields=("threshold_watts",)),
    Command(("threshold", "set"), ("WATTS",), "set the power threshold, 0-65535",
            "set the power threshold (0-65535)",
            handler=cmd_threshold_set, check=refuses(check_threshold_set),
            fields=("threshold_watts",)),
    Command(("factory-reset",), (), "restore factory settings and reboot the BMC",
            "restore factory settings and reboot the BMC; asks for confirmation unless --yes",
            handler=cmd_factory_reset, check=None,
            fields=("factory_reset",)),
    Command(("firmware", "update"), ("SERVER", "FILE"), "fetch and activate an image over TFTP",
            "have the BMC fetch FILE from the TFTP server SERVER (dotted IPv4 address) "
            "and activate it; FILE is at most 244 bytes (the command holds 255, "
            "ipmitool raw leaves 244). The BMC then watches for the image for 10 "
            "minutes; see FIRMWARE WATCH below",
            handler=cmd_firmware_update, check=refuses(check_firmware_update),
            fields=("server", "file", "download", "firmware_before", "firmware_after", "verdict")),
    Command(("service", "status"), ("[SERVICE]",), "state and port of every service, or of one",
            "state and port of every service as one table (five requests in one "
            "ipmitool session), or of one",
            handler=cmd_service_status, check=refuses(check_service_status),
            fields=("services",)),
    Command(("service", "enable"), ("SERVICE",), "switch a service on",
            "switch a service on, then read it back: still inactive is a refusal (exit 1)",
            handler=make_service_state(True), check=refuses(check_service),
            fields=SERVICE_CHANGE_FIELDS, read_back=read_service),
    Command(("service", "disable"), ("SERVICE",), "switch a service off",
            "switch a service off, then read it back; either is refused (exit 1) "
            "when a start or stop of one of its units failed, the others switched. "
            "Switching off ipmi over a LAN connection asks first, unless --yes",
            handler=make_service_state(False), check=refuses(check_service),
            fields=SERVICE_CHANGE_FIELDS, read_back=read_service),
    Command(("service", "port"), ("SERVICE", "PORT"), "change the port of ssh, ipmi or snmp",
            "change the port (0-65535) of ssh, ipmi or snmp, then read it back; it "
            "takes effect when the service next starts. Port 0 is accepted with a "
            "warning. The https (443) and kvm (5900) ports are fixed: refused here "
            "before anything is sent. Refused (exit 1), the unit file unchanged, "
            "when the BMC could not rewrite it. Moving ipmi over a LAN connection "
            "asks first, unless --yes",
            handler=cmd_service_port, check=service_port_warnings,
            fields=("service", "port", "changed", "read_back"), read_back=read_service),
    Command(("password-policy", "get"), (), "read the password complexity policy",
            "complexity level and minimum length",
            handler=cmd_password_get, check=None,
            fields=("level", "min_length")),
    Command(("password-policy", "set"), ("LEVEL", "MINLEN"), "set the password complexity policy",
            "set them (0-255 each) and show what the BMC stores, read back. The BMC "
            "stores levels 0 and 1 as level 0 with length 1; above that, level at "
            "most 4 and length 6 to 20. A note says when that applies; a minimum "
            "length the BMC would store shorter than asked is not sent without "
            "--allow-shorter (exit 1). The tool does not compare it with the policy "
            "the BMC holds now",
            handler=cmd_password_set, check=password_set_warnings,
            fields=("requested", "stored"), read_back=read_password_policy),
    Command(("mcu", "heartbeat"), (), "send a heartbeat to the MCU",
            "Get Heart Beat Signal (0x67)",
            handler=cmd_mcu_heartbeat, check=None,
            fields=("heartbeat",)),
    Command(("mcu", "disk-status"), ("DISK", "STATE"), "report a disk's status to the MCU",
            "Set HardDish Status (0x65), 0-255 each; waits up to 3 s for the MCU to confirm",
            handler=cmd_mcu_disk_status, check=refuses(check_disk_status),
            fields=("disk", "state", "confirmed")),
    Command(("mcu", "power-status"), (), "read the MCU's power (voltage) state",
            "Get Power Status (0x7A)",
            handler=cmd_mcu_power_status, check=None,
            fields=("voltage_state",)),
    Command(("mcu", "power-button"), (), "read the MCU's power button status",
            "Get Power Button Status (0x78)",
            handler=cmd_mcu_power_button, check=None,
            fields=("power_button_status", "power_button_text")),
)


def commands_by_words():
    """The table by each command's words, in its order. Everything reads the
    table at the time of the call, so that one record added to it is parsed,
    run, documented and completed."""
    return {c.words: c for c in COMMAND_TABLE}


def find_command(words):
    return commands_by_words()[words]


def match_command(words):
    if not words:
        raise UsageError("no command given")
    known = commands_by_words()
    for size in (2, 1):
        key = tuple(words[:size])
        if key in known:
            names = known[key].args
            args = words[size:]
            least = sum(1 for n in names if not n.startswith("["))
            if not least <= len(args) <= len(names):
                raise UsageError(
                    "usage: %s %s" % (PROG, " ".join(key + names))
                )
            return key, args
    groups = sorted({k[0] for k in known})
    if words[0] in groups:
        subs = [k[1] for k in known if k[0] == words[0] and len(k) > 1]
        raise UsageError(
            "unknown command %r: %s takes %s" % (" ".join(words[:2]), words[0], ", ".join(subs))
        )
    raise UsageError("unknown command %r: commands are %s" % (words[0], ", ".join(groups)))


def argument_warnings(command, args):
    """Checks every argument before anything is sent; returns the warnings."""
    check = find_command(command).check
    return check(args) if check else []
