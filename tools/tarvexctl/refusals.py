"""What a refusal means: the hint after a completion code, and the session
privilege each command needs."""

from .confirm import lan_interface
from .protocol import APP, OEM, SET_HARD_DISH_STATUS, SET_PROTOCOL_PORT, SET_PROTOCOL_STATE
from .transport import option_value


IANA_HINT = (
    "check that the IANA number (--iana or TARVEX_IANA, now %s) is the "
    "BMC's, then look at the BMC's journal"
)


SWITCH_HINT = (
    "a start or stop of one of the service's units failed on the BMC (its "
    "other units were still switched): check those units on the BMC "
    "(systemctl status) and its journal, then retry; if every command is "
    "refused, check the IANA number (--iana or TARVEX_IANA, now %s)"
)
PORT_HINT = (
    "the BMC could not write the port into the service's unit file, which is "
    "left as it was: check that the file exists, is a regular file holding the "
    "service's port line, and that its directory is writable and not full; if "
    "every command is refused, check the IANA number (--iana or TARVEX_IANA, now %s)"
)


def oem_sub_command(request):
    """The sub-command byte of an OEM request, or None for another one."""
    if request.netfn != OEM or len(request.data) < 4:
        return None
    return request.data[3]


# ipmitool's session privilege levels, lowest first; -L's default is the
# last but one.
PRIVILEGE_LEVELS = ("CALLBACK", "USER", "OPERATOR", "ADMINISTRATOR")
DEFAULT_PRIVILEGE = "ADMINISTRATOR"
# Who may run what: ipmid registers the OEM command at Administrator and
# the MCU commands at User.
PRIVILEGE_RULE = ("the OEM commands (power, threshold, factory-reset, firmware, service, "
                  "password-policy) need an Administrator account; the mcu commands "
                  "need User or above")


def session_privilege(connection):
    """The privilege level the connection's session asks for (-L)."""
    return (option_value(connection, "L") or DEFAULT_PRIVILEGE).upper()


def needed_privilege(request):
    return "USER" if request.netfn == APP else "ADMINISTRATOR"


def below(level, needed):
    """Whether a known level is below the needed one."""
    return level in PRIVILEGE_LEVELS and \
        PRIVILEGE_LEVELS.index(level) < PRIVILEGE_LEVELS.index(needed)


def privilege_hint(request, connection):
    """What to do about 0xD4: the session's privilege is below the
    command's. Raising -L helps only where the account may have more."""
    asked = session_privilege(connection)
    given = option_value(connection, "L") is not None
    # In-band, ipmid's allowlist filter answers 0xD4 too.
    inband = ("; in-band, the host's RestrictionMode may be on and the BMC's ipmid "
              "allowlist without this command") if lan_interface(connection) is None else ""
    if needed_privilege(request) == "USER":
        return ("the mcu commands need a session at User or above: connect with "
                "-L USER or higher (now -L %s)%s" % (asked, inband))
    if inband:
        return ("this command needs Administrator privilege: over LAN, an "
                "Administrator account (-L ADMINISTRATOR)" + inband)
    if below(asked, "ADMINISTRATOR"):
        return ("this command needs an Administrator account: if this account is one, "
                "connect with -L ADMINISTRATOR (now -L %s); otherwise use an "
                "Administrator account" % asked)
    return ("this command needs an Administrator account, and the session already "
            "asked for %s%s: check the account's privilege and the channel's "
            "privilege limit on the BMC" % (asked, "" if given else " (ipmitool's default)"))


def session_refused_message(command, connection, level):
    """A session refused at its -L level: the account's privilege on the
    BMC's channel is below it."""
    asked = level or session_privilege(connection)
    given = option_value(connection, "L") is not None
    if command[0] == "mcu":
        todo = ("this command needs only User: connect with -L set to the account's "
                "level (-L USER or -L OPERATOR)")
    else:
        todo = "this command needs an Administrator account: use one (a lower -L cannot help)"
    return ("the BMC refused this account a session at privilege %s (-L%s): the "
            "account's privilege on this channel is below it\n%s\n(%s)" % (
                asked, " %s" % asked if given else ", ipmitool's default",
                todo, PRIVILEGE_RULE))


def refusal_hint(request, cc, iana, connection=()):
    """What to do about a non-zero completion code, in one clause."""
    if cc == 0xD4:
        return privilege_hint(request, connection)
    if cc == 0xC7:
        return "the BMC's firmware does not match this tool"
    if request.netfn == APP and request.cmd == SET_HARD_DISH_STATUS and cc == 0xFF:
        return "the MCU did not confirm within 3 seconds: check the MCU service, then retry"
    # The tool sends only services that take the sub-command, so these
    # refusals are the BMC's own failures (or a wrong IANA number).
    if cc == 0xC1 and oem_sub_command(request) == SET_PROTOCOL_STATE:
        return SWITCH_HINT % ("0x%06X" % iana)
    if cc == 0xC1 and oem_sub_command(request) == SET_PROTOCOL_PORT:
        return PORT_HINT % ("0x%06X" % iana)
    if request.netfn == OEM and cc == 0xC1:
        return IANA_HINT % ("0x%06X" % iana)
    if request.netfn == APP and cc == 0xC1:
        return "the BMC does not serve this MCU command: check that its firmware has them"
    return "look at the BMC's journal, then retry"
