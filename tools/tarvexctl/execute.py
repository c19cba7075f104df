"""One command on one BMC: the dry run, the run and its failures."""

import shlex

from . import lan_off
from .commands import IPMI_SERVICE, Context, wait_poll_seconds
from .checks import parse_service
from .confirm import ask, cancelled_message, confirmation, cuts_own_session, lan_interface
from .errors import (
    BadResponse, Cancelled, EXIT_BAD_RESPONSE, EXIT_CANCELLED, EXIT_LOGIN_REFUSED, EXIT_OK,
    EXIT_REFUSED, EXIT_TRANSPORT, LoginRefused, Refused, SessionRefused, TransportError,
)
from .output import raw_fields, raw_lines, result_object
from .protocol import SET_PROTOCOL_STATE, cc_text, request_get_device_id
from .refusals import oem_sub_command, session_privilege, session_refused_message
from .table import find_command
from .transport import PASSWORD_VARIABLES, KEY_VARIABLES, as_run, ipmitool_argv, \
    option_value, shown_argv


def shown_run(inv, argv):
    """A command line as the tool runs it, passwords and keys hidden."""
    return shown_argv(as_run(argv, inv.connection, inv.verbose))


class DryRunStop(Exception):
    """The first request of a dry run has been shown; nothing goes further."""


class DryRunSender:
    """Shows the ipmitool command lines a command starts with; sends nothing."""

    def __init__(self, inv):
        self.inv = inv
        self.lines = []

    def send(self, request):
        self.lines.append(shown_run(self.inv, ipmitool_argv(self.inv.ipmitool, self.inv.connection,
                                                   request)))
        raise DryRunStop()

    def send_many(self, requests):
        argv = [self.inv.ipmitool] + list(self.inv.connection) + ["exec", "FILE"]
        self.lines.append("%s   # FILE: the %d raw requests below, one session" % (
            shown_run(self.inv, argv), len(requests)))
        self.lines += ["  " + " ".join(ipmitool_argv("ipmitool", (), r)[1:]) for r in requests]
        raise DryRunStop()

    __call__ = send


def environment_words(pairs):
    """NAME=VALUE words in front of a shown command line, so that it can be
    pasted; a password or key shows as ****."""
    return "".join("%s=%s " % (name, "****" if name in PASSWORD_VARIABLES + KEY_VARIABLES
                                else shlex.quote(value)) for name, value in pairs)


def dry_run_lines(inv, env=()):
    """The ipmitool command lines of one BMC's command, nothing sent; env:
    the (NAME, VALUE) pairs its ipmitool gets on top of the caller's."""
    lines = command_lines(inv)
    prefix = environment_words(env)
    return [prefix + line if line and not line.startswith(" ") else line for line in lines]


def command_lines(inv):
    sender = DryRunSender(inv)
    try:
        find_command(inv.command).handler(Context(inv, sender), inv.args)
    except DryRunStop:
        pass
    if inv.wait and inv.command == ("firmware", "update"):
        device_id = shown_run(inv, ipmitool_argv(inv.ipmitool, inv.connection, request_get_device_id()))
        sender.lines.insert(0, "%s   # the firmware revision before" % device_id)
        sender.lines.append("%s   # every %g s (%g s in the first minute) for up to %g s, "
                            "until the revision changes" % (
                                device_id, wait_poll_seconds(inv.wait_limit),
                                wait_poll_seconds(inv.wait_limit, 0.0), inv.wait_limit))
    read_back = find_command(inv.command).read_back
    if read_back and inv.verify and inv.command[0] == "service":
        sender.lines.insert(0, "%s   # the state before the change" % (
            shown_run(inv, ipmitool_argv(inv.ipmitool, inv.connection, read_back(inv)))))
    if read_back and inv.verify and not cuts_own_session(inv.command, inv.args, inv.connection):
        sender.lines.append("%s   # the read-back, once the change was answered 0x00" % (
            shown_run(inv, ipmitool_argv(inv.ipmitool, inv.connection, read_back(inv)))))
    return sender.lines


def note_lan_state(inv, status):
    """Keeps the record of BMCs whose IPMI over LAN this tool switched off."""
    if status != EXIT_OK:
        return
    host = option_value(inv.connection, "H")
    switches_ipmi = inv.command[0] == "service" and inv.command[1] in ("enable", "disable") \
        and parse_service(inv.args[0]) == IPMI_SERVICE
    if switches_ipmi and host is None and inv.command[1] == "enable":
        lan_off.switched_on_in_band(inv.lan_off_file)
    elif switches_ipmi:
        lan_off.note(inv.lan_off_file, host, inv.command[1] == "disable")
    elif lan_interface(inv.connection):
        lan_off.answered_over_lan(inv.lan_off_file, host)


def lan_off_hint(inv):
    """The record's hint for a LAN connection to a BMC this tool switched
    IPMI over LAN off on, or None."""
    if not lan_interface(inv.connection):
        return None
    host = option_value(inv.connection, "H")
    at = lan_off.switched_off_at(inv.lan_off_file, host)
    return lan_off.hint(host, at) if at else None


def execute(inv, send, stdin=None, stderr=None, events=None, env=()):
    """Runs one checked invocation: (exit status, JSON fields, human lines, message)."""
    if inv.dry_run:
        lines = dry_run_lines(inv, env)
        return EXIT_OK, {"command": " ".join(inv.command), "ok": True, "dry_run": lines}, \
            lines, ""
    ctx = Context(inv, send, events)
    status = EXIT_OK
    message = ""
    fields = {}
    lines = []
    try:
        question = confirmation(inv, [inv.connection])
        if question and not ask(question[0], stdin, stderr):
            raise Cancelled(question[1])
        outcome = find_command(inv.command).handler(ctx, inv.args)
        fields, lines, status, message = outcome
    except Cancelled as err:
        status = EXIT_CANCELLED
        message = cancelled_message(err.args[0])
        fields = {"error": "cancelled"}
    except Refused as err:
        status = EXIT_REFUSED
        message = "the BMC refused the request with completion code 0x%02X (%s): %s" % (
            err.cc, cc_text(err.cc), err.hint,
        )
        fields = {"error": "refused", "completion_code": err.cc,
                  "completion_text": cc_text(err.cc)}
    except BadResponse as err:
        status = EXIT_BAD_RESPONSE
        message = "unexpected answer: %s; the BMC's firmware may not match this tool" % err
        fields = {"error": "bad-response"}
    except LoginRefused as err:
        status = EXIT_LOGIN_REFUSED
        user = option_value(inv.connection, "U")
        message = ("the BMC refused the login%s: %s\ncheck -U and the password (-E, -f); "
                   "nothing was sent\nipmitool said: %s" % (
                       " of user %s" % user if user else "", err.reason, err))
        fields = {"error": "login-refused"}
    except SessionRefused as err:
        status = EXIT_REFUSED
        message = "%s\nipmitool said: %s" % (
            session_refused_message(inv.command, inv.connection, err.level), err)
        fields = {"error": "refused", "session_privilege": err.level or
                  session_privilege(inv.connection)}
    except TransportError as err:
        status = EXIT_TRANSPORT
        message = (
            "no answer from the BMC: %s; check the connection options "
            "(-I, -H, -U, -E or -f) and that the BMC is up%s" % (
                err, " and IPMI over LAN on" if lan_interface(inv.connection) else "")
        )
        hint = lan_off_hint(inv)
        if hint:
            message += "; " + hint
        switched = any(oem_sub_command(r) == SET_PROTOCOL_STATE for r, _ in ctx.exchanges)
        if switched and cuts_own_session(inv.command, inv.args, inv.connection):
            message += ("; IPMI over LAN may have gone off before its answer came "
                        "back: check it over another interface")
        fields = {"error": "transport"}
    note_lan_state(inv, status)
    result = result_object(inv.command, status, fields, message, ctx.exchanges)
    if inv.raw:
        result["exchanges"] = raw_fields(ctx)
        lines = raw_lines(ctx) + lines
    return status, result, lines, message
