"""The real host daemon as the simulated BMC runs it, with the probe
provider: real ipmitool through the bridge, the execute method on D-Bus
(intra-BMC and over a session channel), raw dummy frames."""

import json
import os
import signal
import socket
import time
from pathlib import Path

import dbus
import pytest

from sim import dummy
from sim.build_config import DEFAULT_IANA
from sim.daemon_words import escaped_exceptions, said
from sim.launcher import IPMI_CONFIG_DIR
from sim.protocol import (IPMI_HOST_NAME, PRIV_ADMIN, PRIV_CALLBACK, PRIV_OPERATOR, PRIV_USER,
                          iana_bytes)

PROBE_IANA = iana_bytes(0x0ABCDE)
NETFN_PROBE = 0x30
CALLBACK, USER, OPERATOR, ADMIN = (PRIV_CALLBACK, PRIV_USER,
                                   PRIV_OPERATOR, PRIV_ADMIN)


@pytest.fixture
def bmc(make_bmc, probe_provider):
    return make_bmc(providers=[probe_provider])


def messages(bmc, text):
    """The daemon's journal records of that message, all sent so far."""
    return said(bmc.journal_records_sent(), text)


def probe_calls(bmc):
    # The probe's stderr lines: stderr is unbuffered, stdout is not.
    return bmc.stderr().count("probe: stderr call")


# --- Get Device ID --------------------------------------------------------

def device_id_data(dev_id):
    """Get Device ID's reply data for a dev_id.json, in the layout of
    ipmid's handler; with no BMC state service on the bus the availability
    comes from the file (default: available)."""
    firmware = dev_id.get("firmware_revision", {})
    unavailable = 0 if dev_id.get("availability", True) else 0x80
    return (bytes([dev_id.get("id", 0), dev_id.get("revision", 0),
                   (firmware.get("major", 0) & 0x7F) | unavailable,
                   firmware.get("minor", 0), 0x02,
                   dev_id.get("addn_dev_support", 0)])
            + dev_id.get("manuf_id", 0).to_bytes(3, "little")
            + dev_id.get("prod_id", 0).to_bytes(2, "little")
            + dev_id.get("aux", 0).to_bytes(4, "little"))


def shipped_dev_id():
    return json.loads((IPMI_CONFIG_DIR / "dev_id.json").read_text())


@pytest.mark.parametrize("via", ["ipmitool", "execute"])
def test_get_device_id_answers_what_dev_id_json_says(bmc, via):
    ask = bmc.ipmitool_raw if via == "ipmitool" else bmc.execute
    assert ask(0x06, 0x01) == (0, device_id_data(shipped_dev_id()))


OWN_DEV_ID = {"id": 7, "revision": 0x81, "addn_dev_support": 0xBF,
              "manuf_id": 0x0ABCDE, "prod_id": 0x1234, "aux": 0x04030201,
              "firmware_revision": {"major": 3, "minor": 0x25}}


@pytest.mark.parametrize("text, expected, logged", [
    (json.dumps(OWN_DEV_ID), (0, device_id_data(OWN_DEV_ID)), None),
    (json.dumps(dict(OWN_DEV_ID, availability=False)),
     (0, device_id_data(dict(OWN_DEV_ID, availability=False))), None),
    (None, (0xFF, b""), "Device ID file not found"),
    ("{not json", (0xFF, b""), "Device ID JSON parser failure"),
], ids=["own", "unavailable", "missing", "broken"])
def test_get_device_id_follows_the_daemons_own_file(make_bmc, probe_provider,
                                                     text, expected, logged):
    bmc = make_bmc(providers=[probe_provider], ipmi_config={"dev_id.json": text})
    assert bmc.execute(0x06, 0x01) == expected
    if logged:
        assert messages(bmc, logged)


def test_mc_info_through_ipmitool(bmc):
    done = bmc.ipmitool("mc", "info")
    assert done.returncode == 0, done.stderr
    fields = dict(
        (key.strip(), value.strip())
        for key, sep, value in (line.partition(":") for line in done.stdout.splitlines())
        if sep)
    dev_id = shipped_dev_id()
    assert fields["Device ID"] == str(dev_id["id"])
    assert fields["Manufacturer ID"] == str(dev_id["manuf_id"])
    assert fields["Product ID"].startswith(f"{dev_id['prod_id']} ")
    assert fields["IPMI Version"] == "2.0"
    assert fields["Device Available"] == "yes"


# --- replies, unregistered commands, the group and OEM tables -------------

@pytest.mark.parametrize("netfn, lun, cmd, data, expected", [
    (0x06, 0, 0x01, b"", (0x07, 0, 0x01, 0x00)),
    (NETFN_PROBE, 2, 0x7F, b"", (0x31, 2, 0x7F, 0xC1)),
    (0x2E, 1, 0x01, PROBE_IANA, (0x2F, 1, 0x01, 0x00)),
])
def test_execute_reply_header_marks_a_response(bmc, netfn, lun, cmd, data, expected):
    assert bmc.execute_reply(netfn, cmd, data, lun=lun)[:4] == expected


@pytest.mark.parametrize("via, netfn, cmd", [
    ("ipmitool", 0x06, 0x7F),
    ("ipmitool", NETFN_PROBE, 0x7F),
    ("execute", 0x0A, 0xFE),
    ("execute", 0x07, 0x01),  # a response NetFn
    ("execute", 0x20, 0x01),  # between Transport and Group: never registered
    ("frame", 0x0C, 0xFE),
])
def test_unregistered_command_is_invalid(bmc, via, netfn, cmd):
    ask = {"ipmitool": bmc.ipmitool_raw, "execute": bmc.execute, "frame": bmc.frame}[via]
    assert ask(netfn, cmd, b"") == (0xC1, b"")


@pytest.mark.parametrize("via", ["frame", "execute"])
@pytest.mark.parametrize("data, expected", [
    (b"\x00", (0xC1, b"\x00")),  # what ipmitool probes before a raw request
    (b"\x03", (0xC1, b"\x03")),
    (b"", (0xC7, b"")),
])
def test_group_extension_without_a_handler_echoes_the_group(bmc, via, data, expected):
    ask = bmc.frame if via == "frame" else bmc.execute
    assert ask(0x2C, 0x00, data) == expected


@pytest.mark.parametrize("on_session", [False, True], ids=["intra", "callback"])
@pytest.mark.parametrize("data", [b"", b"\xde", b"\xde\xbc"])
def test_oem_shorter_than_an_iana_is_a_length_error_without_data(bmc, data, on_session):
    # The length is checked before the privilege.
    if on_session:
        reply = bmc.session_execute(0x2E, 0x01, data, privilege=CALLBACK)
    else:
        reply = bmc.execute(0x2E, 0x01, data)
    assert reply == (0xC7, b"")


@pytest.mark.parametrize("iana, cmd, data", [
    (b"\x11\x22\x33", 0x01, b"\x00"),
    (iana_bytes(DEFAULT_IANA), 0x05, b"\x05\x01"),  # libtarvex not loaded
    (PROBE_IANA, 0x02, b"\x00"),
    (PROBE_IANA, 0x7F, b""),
])
def test_oem_nobody_registered_is_invalid_with_the_iana(bmc, iana, cmd, data):
    assert bmc.execute(0x2E, cmd, iana + data) == (0xC1, iana)


@pytest.mark.parametrize("cmd, data, expected", [
    (0x01, b"\x01\x02\x03", (0x00, PROBE_IANA + b"\x03\x02\x01")),
    (0x01, b"", (0x00, PROBE_IANA)),
    (0x04, b"\x01", (0xCC, PROBE_IANA)),  # the handler's own error code
    (0x03, b"", (0xFF, PROBE_IANA)),  # the handler throws
])
def test_oem_reply_leads_with_the_iana(bmc, cmd, data, expected):
    assert bmc.execute(0x2E, cmd, PROBE_IANA + data) == expected


def test_oem_through_ipmitool(bmc):
    assert bmc.ipmitool_raw(0x2E, 0x01, PROBE_IANA + b"\xaa\xbb") == (
        0, PROBE_IANA + b"\xbb\xaa")


def test_exception_escaping_an_oem_handler_is_logged(bmc):
    assert bmc.execute(0x2E, 0x03, PROBE_IANA) == (0xFF, PROBE_IANA)
    (record,) = escaped_exceptions(bmc.journal_records_sent(), "Legacy OEM Handler")
    assert (record["PRIORITY"], record["EXCEPTION"]) == ("3", "probe oem exploded")


# --- privilege ------------------------------------------------------------

@pytest.mark.parametrize("privilege, expected", [
    (CALLBACK, (0xD4, PROBE_IANA)),
    (USER, (0xD4, PROBE_IANA)),
    (OPERATOR, (0xD4, PROBE_IANA)),
    (ADMIN, (0x00, PROBE_IANA + b"\x02\x01")),
])
def test_oem_table_wants_admin_on_a_session(bmc, privilege, expected):
    assert bmc.session_execute(0x2E, 0x01, PROBE_IANA + b"\x01\x02",
                               privilege=privilege) == expected


@pytest.mark.parametrize("netfn, cmd, data, privilege, expected", [
    (NETFN_PROBE, 0x01, b"\x2a", USER, (0x00, b"\x2b")),
    (NETFN_PROBE, 0x01, b"\x2a", CALLBACK, (0xD4, b"")),
    (NETFN_PROBE, 0x03, b"", OPERATOR, (0xD4, b"")),
    (NETFN_PROBE, 0x03, b"", ADMIN, (0x00, b"\xa5")),
    (0x06, 0x01, b"", CALLBACK, (0xD4, b"")),  # the stack's own Get Device ID
])
def test_registered_privilege_is_enforced_on_a_session(bmc, netfn, cmd, data,
                                                       privilege, expected):
    assert bmc.session_execute(netfn, cmd, data, privilege=privilege) == expected


@pytest.mark.parametrize("privilege", [CALLBACK, USER, None])
def test_intra_bmc_runs_at_admin_whatever_privilege_it_passes(bmc, privilege):
    assert bmc.execute(NETFN_PROBE, 0x03, privilege=privilege) == (0, b"\xa5")
    assert bmc.execute(0x2E, 0x01, PROBE_IANA + b"\x07",
                       privilege=privilege) == (0, PROBE_IANA + b"\x07")


I32, U32 = dbus.Int32, dbus.UInt32


@pytest.mark.parametrize("options", [
    {},
    {"privilege": I32(4), "userId": I32(1)},
    {"privilege": I32(4), "currentSessionId": U32(1)},
    {"userId": I32(1), "currentSessionId": U32(1)},
    {"privilege": dbus.Byte(4), "userId": I32(1), "currentSessionId": U32(1)},
    {"privilege": I32(4), "userId": I32(1), "currentSessionId": I32(1)},
], ids=["none", "no-session", "no-user", "no-privilege", "privilege-y", "session-i"])
def test_session_without_its_three_credentials_is_refused(bmc, options):
    reply = bmc.execute_reply(NETFN_PROBE, 0x01, b"\x05", session={"channel": "eth0"},
                              options=dbus.Dictionary(options, signature="sv"))
    assert reply[3:] == (0xFF, b"")
    assert probe_calls(bmc) == 0
    (record,) = messages(bmc, "ERROR determining IPMI session credentials")
    assert record["CHANNEL"] == "1"  # eth0 in channel_config.json


@pytest.mark.parametrize("privilege, netfn, cmd, data, expected", [
    (USER, NETFN_PROBE, 0x03, b"", (0xD4, b"")),
    (ADMIN, NETFN_PROBE, 0x03, b"", (0x00, b"\xa5")),
    (CALLBACK, 0x06, 0x01, b"", (0xD4, b"")),
    (OPERATOR, 0x2E, 0x01, PROBE_IANA + b"\x01", (0xD4, b"")),
    (ADMIN, 0x2E, 0x01, PROBE_IANA + b"\x01\x02", (0x00, PROBE_IANA + b"\x02\x01")),
])
def test_ipmitool_over_a_session_channel_bridge(make_bmc, probe_provider, privilege,
                                                netfn, cmd, data, expected):
    bmc = make_bmc(providers=[probe_provider],
                   bridge_channel={"name": "eth0", "privilege": privilege})
    assert bmc.ipmitool_raw(netfn, cmd, data) == expected


# --- handlers -------------------------------------------------------------

@pytest.mark.parametrize("data, expected", [
    (b"\x2a", (0x00, b"\x2b")),
    (b"\xff", (0x00, b"\x00")),
    (b"", (0xC7, b"")),
    (b"\x01\x02", (0xC7, b"")),
])
def test_handler_wrapper_unpacks_exactly_its_parameters(bmc, data, expected):
    assert bmc.execute(NETFN_PROBE, 0x01, data) == expected
    assert probe_calls(bmc) == (1 if expected[0] == 0 else 0)


def test_escaped_exception_is_logged_and_answered_unspecified(bmc):
    assert bmc.ipmitool_raw(NETFN_PROBE, 0x02) == (0xFF, b"")
    (record,) = escaped_exceptions(bmc.journal_records_sent())
    assert record["PRIORITY"] == "3"
    assert record["EXCEPTION"] == "probe exploded"
    assert (record["NETFN"], record["CMD"]) == ("30", "2")
    # The daemon is still serving.
    assert bmc.ipmitool_raw(NETFN_PROBE, 0x01, b"\x05") == (0, b"\x06")


def test_provider_output_reaches_the_daemon_streams(bmc):
    assert "probe: loaded (stderr)\n" in bmc.stderr()
    assert bmc.execute(NETFN_PROBE, 0x01, b"\x07") == (0, b"\x08")
    # stderr is unbuffered: the line is there by the time the reply is.
    assert "probe: stderr call 1\n" in bmc.stderr()
    assert bmc.ipmitool_raw(NETFN_PROBE, 0x01, b"\x08") == (0, b"\x09")
    # stdout is not a terminal, so it is block buffered, as under systemd on
    # a BMC: nothing of it shows while the daemon runs...
    assert "probe: call" not in bmc.stdout()
    assert bmc.stop_daemon(signal.SIGTERM) == 15
    # ...and all of it, in order, once the daemon exits.
    assert bmc.stdout().splitlines() == [
        "probe: loaded",
        "probe: call 1 add-one 7",
        "probe: call 2 add-one 8",
        "probe: destroyed after 2 calls",
    ]


# --- bring-up and shut-down -----------------------------------------------

@pytest.mark.parametrize("sig, status", [(signal.SIGTERM, 15), (signal.SIGINT, 2)])
def test_signal_ends_the_daemon_with_its_number_after_the_destructors(bmc, sig, status):
    assert bmc.execute(NETFN_PROBE, 0x01, b"\x01") == (0, b"\x02")
    # An exit status, not death by the signal: the daemon returned from main.
    assert bmc.stop_daemon(sig) == status
    assert "probe: destroyed after 1 calls" in bmc.stdout().splitlines()
    (record,) = messages(bmc, "Received signal; quitting")
    assert record["SIGNAL"] == str(int(sig))


def test_idle_clients_do_not_hold_up_shutdown(bmc):
    bmc.session_client("eth0")
    with bmc.connect() as sock:
        assert dummy.transact(sock, 0x06, 0x01).cc == 0
        assert bmc.stop_daemon(signal.SIGTERM) == 15


def needs_a_missing_library(probe):
    """The probe as if built against a library the image lacks (one it
    needs with every stack: against the current one it links no
    sdbusplus)."""
    elf = probe.read_bytes()
    needed = b"libgcc_s.so.1\0"
    assert elf.count(needed) == 1
    return elf.replace(needed, b"libgcc_x.so.1\0")


def for_another_elf_class(probe):
    """The probe marked 32-bit on a 64-bit target and 64-bit on a 32-bit one."""
    elf = bytearray(probe.read_bytes())
    elfclass32, elfclass64 = 1, 2
    assert elf[4] in (elfclass32, elfclass64)
    elf[4] = elfclass64 if elf[4] == elfclass32 else elfclass32  # EI_CLASS
    return bytes(elf)


@pytest.mark.parametrize("content, error", [
    (lambda probe: b"not a shared object\n", "file too short"),
    (needs_a_missing_library, "libgcc_x.so.1: cannot open shared object file"),
    (for_another_elf_class, "wrong ELF class"),
], ids=["text", "missing-library", "elf-class"])
def test_provider_that_fails_to_load_is_logged_and_skipped(make_bmc, probe_provider,
                                                           tmp_path, content, error):
    broken = tmp_path / "broken.so"
    broken.write_bytes(content(probe_provider))
    bmc = make_bmc(providers=[broken, probe_provider])
    (record,) = messages(bmc, "ERROR opening IPMI provider")
    seen_as = str(bmc.stack_provider_dir / "a00-broken.so")
    assert (record["PRIORITY"], record["PROVIDER"]) == ("3", seen_as)
    assert error in record["ERROR"]
    assert bmc.execute(NETFN_PROBE, 0x01, b"\x01") == (0, b"\x02")


def test_providers_load_in_the_order_of_their_names(make_bmc, probe_provider, tmp_path):
    broken = tmp_path / "broken.so"
    broken.write_bytes(b"x")
    # The daemon says it at debug level, which a current lg2 journals only
    # under systemd's debug invocation.
    bmc = make_bmc(providers=[probe_provider, broken], env={"DEBUG_INVOCATION": "1"})
    opened = [r["PROVIDER"] for r in messages(bmc, "Open IPMI provider library")]
    names = sorted(os.listdir(bmc.provider_dir))
    assert opened == [str(bmc.stack_provider_dir / n) for n in names]
    assert names[:2] == ["a00-probe_provider.so", "a01-broken.so"]
    # The stack's own providers are among them, each once.
    assert any(n.startswith("libipmi20.so") for n in names)


def test_daemon_state_lands_in_the_run_not_on_the_host(make_bmc, probe_provider):
    host = {d: sorted(os.listdir(d)) if os.path.isdir(d) else None
            for d in ("/var/lib/ipmi", "/run/ipmi")}
    bmc = make_bmc(providers=[probe_provider])
    root = Path(f"/proc/{bmc.daemon_pid}/root")
    # ipmid keeps its channel access there; without it every request is 0xD3.
    for inside, run in (("var/lib/ipmi", bmc.ipmi_state_dir),
                        ("run/ipmi", bmc.ipmi_volatile_dir)):
        written = sorted(os.listdir(root / inside))
        assert written and written == sorted(os.listdir(run))
    assert "channel_access_nv.json" in os.listdir(bmc.ipmi_state_dir)
    assert {d: sorted(os.listdir(d)) if os.path.isdir(d) else None for d in host} == host


def test_without_a_writable_var_lib_ipmi_every_request_is_refused(make_bmc, probe_provider):
    # What the simulated BMC's writable /var/lib/ipmi is for.
    read_only = ["/bin/sh", "-c", 'mount -o remount,ro,bind /var/lib/ipmi && exec "$@"', "sh"]
    bmc = make_bmc(providers=[probe_provider], daemon_wrapper=read_only)
    assert bmc.execute(0x06, 0x01) == (0xD3, b"")
    assert bmc.execute(NETFN_PROBE, 0x01, b"\x01") == (0xD3, b"")


def test_ready_means_both_fronts_answer_at_once(bmc):
    # No retry: the name is owned and the bridge's socket is there.
    assert bmc.client_bus().name_has_owner(IPMI_HOST_NAME)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(10)
        sock.connect(str(bmc.socket_path))
        assert dummy.transact(sock, 0x06, 0x01).cc == 0
        dummy.goodbye(sock)


# sd-bus fails a call still unanswered after its time-out (25 s, or
# SYSTEMD_BUS_TIMEOUT) at the next message; ipmid exits when that call is its
# start-up ListNames, whose reply waits in its queue until something wakes
# it. The simulated BMC's bring-up wakes it, as a BMC's busy bus does.
@pytest.mark.parametrize("timeout_env, idle", [
    ({}, 40.0),
    ({"SYSTEMD_BUS_TIMEOUT": "1"}, 3.0),
], ids=["default-time-out", "short-time-out"])
def test_daemon_left_alone_past_the_bus_time_out_still_answers(
        make_bmc, probe_provider, timeout_env, idle):
    bmc = make_bmc(providers=[probe_provider], env=timeout_env)
    time.sleep(idle)
    assert bmc.ipmitool_raw(0x06, 0x01)[0] == 0
    assert bmc.execute(NETFN_PROBE, 0x01, b"\x01")[0] == 0
    assert bmc.daemon_proc.poll() is None
    assert not messages(bmc, "Error getting dbus names")


# --- frames through the bridge to the daemon ------------------------------

def test_several_requests_in_one_write_get_replies_in_order(bmc):
    with bmc.connect() as sock:
        sock.sendall(dummy.pack_request(NETFN_PROBE, 0x01, b"\x01")
                     + dummy.pack_request(0x06, 0x7F)
                     + dummy.pack_request(NETFN_PROBE, 0x01, b"\x09"))
        replies = [dummy.read_reply(sock) for _ in range(3)]
        dummy.goodbye(sock)
    assert [(r.netfn, r.cmd, r.cc, r.data) for r in replies] == [
        (0x31, 0x01, 0, b"\x02"), (0x07, 0x7F, 0xC1, b""), (0x31, 0x01, 0, b"\x0a")]


def short_header(sock):
    sock.sendall(dummy.pack_request(0x06, 0x01)[:7])


def absurd_length(sock):
    sock.sendall(dummy.pack_request(0x06, 0x01, b"\x00" * 8, data_len=0xFFFF))


def mid_frame(sock):
    sock.sendall(dummy.pack_request(0x06, 0x01, b"\x01\x02", data_len=10))


@pytest.mark.parametrize("send", [short_header, absurd_length, mid_frame])
def test_malformed_client_does_not_stop_others(bmc, send):
    with bmc.connect() as bystander:
        assert dummy.transact(bystander, 0x06, 0x01).cc == 0
        with bmc.connect() as bad:
            send(bad)
            # Served while the bad client is still connected mid-frame.
            reply = dummy.transact(bystander, NETFN_PROBE, 0x01, b"\x03")
            assert (reply.netfn, reply.cmd, reply.cc, reply.data) == (0x31, 0x01, 0, b"\x04")
            assert bmc.ipmitool_raw(0x06, 0x01)[0] == 0
        dummy.goodbye(bystander)
    assert bmc.ipmitool_raw(NETFN_PROBE, 0x01, b"\x04") == (0, b"\x05")
    assert bmc.daemon_proc.poll() is None
