"""The commands' handlers: each sends its requests and turns the answers
into JSON fields and human lines."""

import time
from typing import NamedTuple

from .checks import (
    check_file_name, parse_ipv4, parse_port_service, parse_service, parse_u16, parse_u8,
    password_policy_as_stored,
)
from .confirm import cuts_own_session
from .errors import BadResponse, EXIT_OK, EXIT_REFUSED, EXIT_TRANSPORT, Refused, TransportError
from .protocol import (
    GET_HEART_BEAT_SIGNAL, SERVICES, SET_HARD_DISH_STATUS, cc_text, decode_echoed_code,
    decode_firmware, decode_firmware_revision, decode_mcu_ack, decode_password,
    decode_service, decode_u16, expect_length, power_button_text, request_firmware_update,
    request_get_device_id, request_get_heart_beat_signal, request_get_password_complexity,
    request_get_power, request_get_power_button_status, request_get_power_status,
    request_get_power_threshold, request_get_protocol_state, request_set_dev_factory_reset,
    request_set_hard_dish_status, request_set_password_complexity,
    request_set_power_threshold, request_set_protocol_port, request_set_protocol_state,
    strip_iana,
)
from .refusals import refusal_hint


class Outcome(NamedTuple):
    fields: dict
    lines: list
    status: int = EXIT_OK
    message: str = ""


class Context:
    """One run: the invocation, how to send, and every exchange made."""

    def __init__(self, inv, send, events=None):
        self.inv = inv
        self.send = send
        self.events = events
        self.exchanges = []
        # First exchange -> number of exchanges sent in one `ipmitool exec`.
        self.batches = {}

    def _checked(self, request, response):
        if response.cc != 0:
            raise Refused(response.cc, refusal_hint(request, response.cc, self.inv.iana,
                                                    self.inv.connection))
        return response.data

    def exchange(self, request):
        """The answer's data bytes; raises Refused on a non-zero code."""
        self.exchanges.append((request, None))
        response = self.send(request)
        self.exchanges[-1] = (request, response)
        return self._checked(request, response)

    def exchange_all(self, requests):
        """Each answer's data bytes, or its Refused; in one ipmitool session
        when the sender can."""
        first = len(self.exchanges)
        self.exchanges += [(request, None) for request in requests]
        send_many = getattr(self.send, "send_many", None)
        if send_many is None:
            responses = []
            for index, request in enumerate(requests):
                responses.append(self.send(request))
                self.exchanges[first + index] = (request, responses[-1])
        else:
            if len(requests) > 1:
                self.batches[first] = len(requests)
            responses = send_many(requests)
            self.exchanges[first:] = list(zip(requests, responses))
        results = []
        for request, response in zip(requests, responses):
            try:
                results.append(self._checked(request, response))
            except Refused as err:
                results.append(err)
        return results

    def oem(self, request):
        return strip_iana(self.inv.iana, self.exchange(request))

    def event(self, name, **fields):
        """A step of a long command, for whoever follows it."""
        if self.events is not None:
            self.events(name, fields)


def cmd_power_get(ctx, args):
    watts = decode_u16(ctx.oem(request_get_power(ctx.inv.iana)), "power reading")
    return Outcome({"power_watts": watts}, ["Power input: %d W" % watts])


def cmd_threshold_get(ctx, args):
    watts = decode_u16(ctx.oem(request_get_power_threshold(ctx.inv.iana)), "power threshold")
    return Outcome({"threshold_watts": watts}, ["Power threshold: %d W" % watts])


def check_threshold_set(args):
    return (parse_u16(args[0], "the threshold"),)


def cmd_threshold_set(ctx, args):
    (watts,) = check_threshold_set(args)
    expect_length(ctx.oem(request_set_power_threshold(ctx.inv.iana, watts)), 0, "threshold set")
    return Outcome({"threshold_watts": watts}, ["Power threshold set to %d W" % watts])


def cmd_factory_reset(ctx, args):
    expect_length(ctx.oem(request_set_dev_factory_reset(ctx.inv.iana)), 0, "factory reset")
    return Outcome(
        {"factory_reset": "requested"},
        ["Factory reset requested: the BMC restores its factory settings and reboots"],
    )


def check_firmware_update(args):
    return parse_ipv4(args[0]), check_file_name(args[1])


# --wait says at least this often that it is still waiting: lines at most
# 15 s apart.
WAIT_TICK_SECONDS = 14.0


# In the first minute after the request --wait asks every second: a BMC
# that fetches a small image quickly may restart in a few seconds, away
# for less than the 5 s between later probes.
EARLY_POLL_SECONDS = 1.0
EARLY_SECONDS = 60.0


def wait_poll_seconds(limit, elapsed=None):
    """How often --wait asks the BMC: every 5 s, more often for a short limit
    and (elapsed given) in its first minute."""
    every = max(0.5, min(5.0, limit / 30.0))
    if elapsed is not None and elapsed < EARLY_SECONDS:
        return min(every, EARLY_POLL_SECONDS)
    return every


def probe_revision(ctx):
    """The BMC's firmware revision now, or None when it does not answer
    (going away, restarting). Not one of the run's exchanges: there are many."""
    try:
        response = ctx.send(request_get_device_id())
    except TransportError:
        return None
    if response.cc != 0:
        return None
    try:
        return decode_firmware_revision(response.data)
    except BadResponse:
        return None


def follow_update(ctx, fields, before, clock=time.monotonic, sleep=time.sleep):
    """Follows an accepted update until the BMC answers with another
    firmware revision, or the limit: the outcome with its verdict. Sends
    nothing but Get Device ID; never resets the BMC."""
    limit = ctx.inv.wait_limit
    start = clock()
    emit = ctx.event
    emit("accepted", firmware_before=before)
    fields = dict(fields, firmware_before=before)
    reachable = True
    while clock() - start < limit:
        elapsed = clock() - start
        sleep(min(wait_poll_seconds(limit, elapsed), max(0.0, limit - elapsed)))
        revision = probe_revision(ctx)
        if revision is None:
            if reachable:
                emit("away")
            reachable = False
            continue
        if not reachable:
            emit("back", firmware=revision)
            reachable = True
            if revision == before:
                # The BMC restarts once, on the image it applied: back on
                # the same revision, nothing more will change.
                return Outcome(
                    dict(fields, firmware_after=revision, verdict="same-firmware",
                         error="refused"), [], EXIT_REFUSED,
                    "not updated: the BMC went away and came back with the same firmware %s "
                    "after %.0f s: the image may hold the revision it already ran, or the "
                    "BMC restarted without applying it; check the image's version and, on "
                    "the BMC, the software manager's journal; tarvexctl does not reset the "
                    "BMC" % (revision, clock() - start))
        if revision != before:
            emit("updated", firmware_before=before, firmware_after=revision)
            return Outcome(
                dict(fields, firmware_after=revision, verdict="updated"),
                ["Firmware updated: %s -> %s" % (before, revision)])
    if not reachable:
        return Outcome(
            dict(fields, verdict="unreachable", error="transport"), [], EXIT_TRANSPORT,
            "the BMC accepted the update, went away and has not answered since, within %g s: "
            "check it over its console or the network; tarvexctl does not reset it"
            % limit)
    return Outcome(
        dict(fields, firmware_after=before, verdict="not-updated", error="refused"), [],
        EXIT_REFUSED,
        "not updated within %g s: the BMC still answers firmware %s; check on the BMC "
        "that the download service fetched the file (its journal), that the software "
        "manager published the image and that its activation went on; tarvexctl does not "
        "reset the BMC" % (limit, before))


def cmd_firmware_update(ctx, args):
    server, name = check_firmware_update(args)
    address = ".".join(str(b) for b in server)
    waiting = ctx.inv.wait and not ctx.inv.dry_run
    before = decode_firmware_revision(ctx.exchange(request_get_device_id())) if waiting else None
    decode_firmware(ctx.oem(request_firmware_update(ctx.inv.iana, server, name)))
    shown = name.decode("utf-8", "backslashreplace")
    if waiting:
        return follow_update(ctx, {"server": address, "file": shown, "download": "requested"},
                             before)
    return Outcome(
        {"server": address, "file": shown, "download": "requested"},
        [
            "Firmware download requested: tftp://%s/%s" % (address, shown),
            "The BMC activates the image once it has been fetched (it waits up "
            "to 10 minutes); the outcome is not reported over IPMI: --wait "
            "follows it to its end.",
        ],
    )


def state_word(active):
    """A service's state in the words of `service enable` and `disable`."""
    return "enabled" if active else "disabled"


def service_row(service, active, port, cc=0):
    name, title = SERVICES[service]
    return {
        "service": name,
        "name": title,
        "active": active,
        "state": None if active is None else state_word(active),
        "port": port,
        "completion_code": cc,
    }


def service_table(rows):
    lines = ["%-8s %-18s %-9s %s" % ("SERVICE", "NAME", "STATE", "PORT")]
    for row in rows:
        if row["completion_code"]:
            cc = row["completion_code"]
            state = "refused: 0x%02X (%s)" % (cc, cc_text(cc))
            lines.append("%-8s %-18s %s" % (row["service"], row["name"], state))
        else:
            lines.append(
                "%-8s %-18s %-9s %d" % (row["service"], row["name"], row["state"], row["port"])
            )
    return lines


def check_service_status(args):
    return [parse_service(args[0])] if args else list(range(len(SERVICES)))


def cmd_service_status(ctx, args):
    rows = []
    refused = None
    services = check_service_status(args)
    answers = ctx.exchange_all([request_get_protocol_state(ctx.inv.iana, s) for s in services])
    for service, answer in zip(services, answers):
        if isinstance(answer, Refused):
            refused = refused or answer
            rows.append(service_row(service, None, None, answer.cc))
            continue
        active, port = decode_service(strip_iana(ctx.inv.iana, answer))
        rows.append(service_row(service, active, port))
    if refused:
        return Outcome(
            {"services": rows, "error": "refused", "completion_code": refused.cc},
            service_table(rows),
            EXIT_REFUSED,
            "the BMC refused a service query: %s" % refused.hint,
        )
    return Outcome({"services": rows}, service_table(rows))


def read_back_service(ctx, service):
    """(active, port) of a service, as the BMC now reports it."""
    return decode_service(ctx.oem(request_get_protocol_state(ctx.inv.iana, service)))


def service_mismatch(service, enable=None, port=None, active=None, port_read=None):
    """What the read-back says when a change the BMC accepted did not take,
    or None when it did."""
    name, title = SERVICES[service]
    if enable is not None and active != enable:
        if enable:
            return (
                "the BMC accepted the switch, but %s (%s) reads back disabled: one "
                "of its units stopped right after it started, or failed to start: "
                "check them on the BMC (systemctl status) and its journal" % (title, name))
        return (
            "the BMC accepted the switch, but %s (%s) reads back enabled: something "
            "on the BMC started it again: check its units (systemctl status) and "
            "what else manages them" % (title, name))
    if port is not None and port_read != port:
        return (
            "the BMC accepted the port change, but %s (%s) reads back port %d, not "
            "%d: check the service's unit file on the BMC and that nothing else "
            "rewrites it" % (title, name, port_read, port))
    return None


VERIFY_NOTE = " (--no-verify skips this check)"

IPMI_SERVICE = 1
# The BMC stops IPMI over LAN's units after its answer has gone out: 1 s
# later, and within the 20 s its service manager's runs may take. A
# read-back waits that long for the stops before it calls them failed.
DEFERRED_STOP_SECONDS = 1.0 + 20.0 + 1.0
SETTLE_POLL_SECONDS = 0.5


def settle_window(service, asked):
    """How long a read-back may wait for the change to show: the deferred
    stops of IPMI over LAN, else not at all."""
    return DEFERRED_STOP_SECONDS if service == IPMI_SERVICE and asked.get("enable") is False \
        else 0.0


def read_back_settled(read, took, window, clock=time.monotonic, sleep=time.sleep):
    """Reads until took(value) or the window has passed; the last value."""
    end = clock() + window
    value = read()
    while not took(value) and clock() < end:
        sleep(min(SETTLE_POLL_SECONDS, max(0.0, end - clock())))
        value = read()
    return value


def read_back_refusal(ctx, service, field, **asked):
    """Reads a service back after a change the BMC accepted: (the values
    read, None) when the change took, else (the values, the refusal, its
    `field` (enabled or port) as read)."""
    active, port = read_back_settled(
        lambda: read_back_service(ctx, service),
        lambda got: service_mismatch(service, active=got[0], port_read=got[1], **asked) is None,
        settle_window(service, asked))
    read = {"active": active, "port": port}
    mismatch = service_mismatch(service, active=active, port_read=port, **asked)
    if not mismatch:
        return read, None
    return read, Outcome(
        {"service": SERVICES[service][0], field: {"enabled": active, "port": port}[field],
         "error": "refused", "read_back": read, "changed": False},
        [], EXIT_REFUSED, mismatch + VERIFY_NOTE)


def service_before(ctx, service):
    """(active, port) before a change, to tell a change from none; None
    without read-backs, in a dry run, or when the BMC refuses the query
    (the change is still sent: it switches every unit of the service)."""
    if not ctx.inv.verify or ctx.inv.dry_run:
        return None
    try:
        return read_back_service(ctx, service)
    except Refused:
        return None


def make_service_state(enable):
    def cmd_service_state(ctx, args):
        service = parse_service(args[0])
        before = service_before(ctx, service)
        changed = None if before is None else before[0] != enable
        decode_echoed_code(
            ctx.oem(request_set_protocol_state(ctx.inv.iana, service, enable)), "service state"
        )
        name, title = SERVICES[service]
        if ctx.inv.verify and cuts_own_session(ctx.inv.command, args, ctx.inv.connection):
            # The LAN session a read-back would use ended with the service.
            return Outcome(
                {"service": name, "enabled": enable, "read_back": None,
                 "connection_ended": True, "changed": changed},
                ["%s (%s) disabled" % (title, name),
                 "IPMI over LAN is now off, and this connection has ended with it, as "
                 "expected: the BMC answers no LAN session until IPMI over LAN is "
                 "switched back on over the host's in-band interface, SSH or the web "
                 "interface.",
                 "Not read back: this connection went over IPMI over LAN, which "
                 "is now off; check it over another interface."],
            )
        read, refusal = read_back_refusal(ctx, service, "enabled", enable=enable) \
            if ctx.inv.verify else (None, None)
        if refusal:
            return refusal
        word = state_word(enable)
        return Outcome(
            {"service": name, "enabled": enable, "changed": changed,
             "connection_ended": False, "read_back": read},
            ["%s (%s) %s" % (title, name, word) if changed is not False
             else "%s (%s) unchanged: already %s" % (title, name, word)],
        )

    return cmd_service_state


def check_service_port(args):
    service = parse_port_service(args[0])
    port = parse_u16(args[1], "the port")
    warnings = []
    if port == 0:
        warnings.append(
            "port 0 is accepted by the BMC, but the service will then have "
            "no fixed port to reach it on"
        )
    return service, port, warnings


def cmd_service_port(ctx, args):
    service, port, _ = check_service_port(args)
    before = service_before(ctx, service)
    changed = None if before is None else before[1] != port
    decode_echoed_code(ctx.oem(request_set_protocol_port(ctx.inv.iana, service, port)),
                       "service port")
    name, title = SERVICES[service]
    read, refusal = read_back_refusal(ctx, service, "port", port=port) \
        if ctx.inv.verify else (None, None)
    if refusal:
        return refusal
    if changed is False:
        return Outcome({"service": name, "port": port, "changed": False, "read_back": read},
                       ["%s (%s) port unchanged: already %d" % (title, name, port)])
    return Outcome(
        {"service": name, "port": port, "changed": changed, "read_back": read},
        [
            "%s (%s) port set to %d" % (title, name, port),
            "It takes effect the next time the service starts (the BMC does "
            "not restart it): disable and enable it to apply it now.",
        ],
    )


def cmd_password_get(ctx, args):
    level, length = decode_password(ctx.oem(request_get_password_complexity(ctx.inv.iana)))
    return Outcome(
        {"level": level, "min_length": length},
        ["Password complexity level: %d" % level, "Minimum password length: %d" % length],
    )


def check_password_set(args):
    level = parse_u8(args[0], "the complexity level")
    length = parse_u8(args[1], "the minimum length")
    stored = password_policy_as_stored(level, length)
    warnings = []
    if stored != (level, length):
        warnings.append(
            "the BMC stores level %d, minimum length %d: levels 0 and 1 mean "
            "level 0 with length 1; above that the level is at most 4 and the "
            "length 6 to 20" % stored
        )
    return level, length, stored, warnings


def shorter_policy(command, args, allow_shorter):
    """Why a password-policy set must not be sent, or None: the BMC would
    store a lower minimum length than asked (a mistyped level of 0 or 1
    would take it down to 1 on every BMC)."""
    if command != ("password-policy", "set") or allow_shorter:
        return None
    level, length, stored, _ = check_password_set(args)
    if stored[1] >= length:
        return None
    return ("not sent: the BMC would store level %d with minimum length %d, shorter than "
            "the %d asked for (levels 0 and 1 mean length 1; lengths above 20 are stored "
            "as 20); give --allow-shorter to send it anyway" % (stored[0], stored[1], length))


def cmd_password_set(ctx, args):
    level, length, stored, _ = check_password_set(args)
    expect_length(
        ctx.oem(request_set_password_complexity(ctx.inv.iana, level, length)), 0,
        "password policy set"
    )
    if ctx.inv.verify:
        # What the BMC keeps, not what this tool expects it to keep.
        stored = decode_password(ctx.oem(request_get_password_complexity(ctx.inv.iana)))
    return Outcome(
        {
            "requested": {"level": level, "min_length": length},
            "stored": {"level": stored[0], "min_length": stored[1]},
        },
        ["Password policy set: level %d, minimum length %d" % stored],
    )


def cmd_mcu_heartbeat(ctx, args):
    decode_mcu_ack(ctx.exchange(request_get_heart_beat_signal()), GET_HEART_BEAT_SIGNAL)
    return Outcome(
        {"heartbeat": "acknowledged"},
        ["MCU heartbeat acknowledged: the BMC published its next heartbeat count"],
    )


def check_disk_status(args):
    return parse_u8(args[0], "the disk id"), parse_u8(args[1], "the disk state")


def cmd_mcu_disk_status(ctx, args):
    disk, state = check_disk_status(args)
    decode_mcu_ack(ctx.exchange(request_set_hard_dish_status(disk, state)), SET_HARD_DISH_STATUS)
    return Outcome(
        {"disk": disk, "state": state, "confirmed": True},
        ["Disk %d status %d confirmed by the MCU" % (disk, state)],
    )


def cmd_mcu_power_status(ctx, args):
    data = expect_length(ctx.exchange(request_get_power_status()), 1, "power status")
    return Outcome(
        {"voltage_state": data[0]},
        ["MCU power (voltage) state: 0x%02X (0x00 also when the MCU cannot be read)" % data[0]],
    )


def cmd_mcu_power_button(ctx, args):
    data = expect_length(ctx.exchange(request_get_power_button_status()), 1, "power button status")
    return Outcome(
        {"power_button_status": data[0], "power_button_text": power_button_text(data[0])},
        ["Power button status: 0x%02X (%s)" % (data[0], power_button_text(data[0]))],
    )
