"""The host daemon end to end: real ipmitool on the dummy socket, the
execute method on D-Bus, raw frames, and the probe provider."""

import signal
import socket
import time

import pytest

import dummy

PROBE_IANA = bytes([0xDE, 0xBC, 0x0A])  # 0x0ABCDE, least significant first
NETFN_PROBE = 0x30
ADMIN = 4


@pytest.fixture
def bmc(make_bmc, probe_provider):
    return make_bmc(providers=[probe_provider])


def test_mc_info_through_ipmitool(bmc):
    done = bmc.ipmitool("mc", "info")
    assert done.returncode == 0, done.stderr
    assert "IPMI Version              : 2.0" in done.stdout


def test_get_device_id_layout(bmc):
    cc, data = bmc.ipmitool_raw(0x06, 0x01)
    assert cc == 0
    assert len(data) == 15
    assert data[4] == 0x02  # IPMI version 2.0
    assert bmc.execute(0x06, 0x01) == (cc, data)


@pytest.mark.parametrize("group", [0x00, 0x03])
def test_group_extension_probes_echo_the_group(bmc, group):
    assert bmc.frame(0x2C, 0x00, [group]) == (0xC1, bytes([group]))


@pytest.mark.parametrize(
    "via, netfn, cmd",
    [
        ("ipmitool", 0x06, 0x7F),
        ("ipmitool", NETFN_PROBE, 0x7F),
        ("execute", 0x0A, 0x10),
        ("frame", 0x04, 0x2D),
    ],
)
def test_unregistered_command_is_invalid(bmc, via, netfn, cmd):
    ask = {"ipmitool": bmc.ipmitool_raw, "execute": bmc.execute, "frame": bmc.frame}[via]
    cc, _ = ask(netfn, cmd, b"")
    assert cc == 0xC1


def test_execute_reply_header_marks_a_response(bmc):
    netfn, lun, cmd, cc, _ = bmc.execute_reply(0x06, 0x01)
    assert (netfn, lun, cmd, cc) == (0x07, 0, 0x01, 0)


@pytest.mark.parametrize("privilege", [0, 1, 2, 3])
def test_oem_below_admin_is_refused_with_the_iana(bmc, privilege):
    cc, data = bmc.execute(0x2E, 0x01, PROBE_IANA + b"\x01\x02", privilege=privilege)
    assert (cc, data) == (0xD4, PROBE_IANA)
    assert "probe: oem call" not in bmc.stdout()


@pytest.mark.parametrize("privilege", [ADMIN, None])
def test_oem_at_admin_reaches_the_handler_without_iana(bmc, privilege):
    cc, data = bmc.execute(0x2E, 0x01, PROBE_IANA + b"\x01\x02\x03", privilege=privilege)
    assert (cc, data) == (0, PROBE_IANA + b"\x03\x02\x01")
    bmc.wait_for_output("probe: oem call with 3 bytes", "stdout")


def test_oem_through_ipmitool(bmc):
    assert bmc.ipmitool_raw(0x2E, 0x01, PROBE_IANA + b"\xaa\xbb") == (
        0, PROBE_IANA + b"\xbb\xaa")


@pytest.mark.parametrize("data", [b"", b"\xde", b"\xde\xbc"])
def test_oem_shorter_than_an_iana_is_a_length_error(bmc, data):
    assert bmc.execute(0x2E, 0x01, data) == (0xC7, b"")


@pytest.mark.parametrize(
    "iana, cmd",
    [(b"\x11\x22\x33", 0x01), (b"\x01\xff\x7f", 0x05), (PROBE_IANA, 0x02)],
)
def test_oem_nobody_registered_is_invalid_with_the_iana(bmc, iana, cmd):
    assert bmc.execute(0x2E, cmd, iana + b"\x00") == (0xC1, iana)


@pytest.mark.parametrize(
    "cmd, privilege, expected",
    [
        (0x01, 2, (0x00, b"\x2b")),  # User command at User
        (0x01, 1, (0xD4, b"")),  # User command at Callback
        (0x03, 3, (0xD4, b"")),  # Admin command at Operator
        (0x03, 4, (0x00, b"\xa5")),
    ],
)
def test_registered_privilege_is_enforced(bmc, cmd, privilege, expected):
    data = b"\x2a" if cmd == 0x01 else b""
    assert bmc.execute(NETFN_PROBE, cmd, data, privilege=privilege) == expected


@pytest.mark.parametrize("data, expected", [
    (b"\x2a", (0x00, b"\x2b")),
    (b"\xff", (0x00, b"\x00")),
    (b"", (0xC7, b"")),
    (b"\x01\x02", (0xC7, b"")),
])
def test_handler_wrapper_unpacks_exactly_its_parameters(bmc, data, expected):
    assert bmc.execute(NETFN_PROBE, 0x01, data) == expected
    calls = bmc.stdout().count("probe: call")
    assert calls == (1 if expected[0] == 0 else 0)


def test_escaped_exception_is_logged_and_answered_unspecified(bmc):
    assert bmc.ipmitool_raw(NETFN_PROBE, 0x02) == (0xFF, b"")
    records = []
    deadline = time.monotonic() + 10
    while not records and time.monotonic() < deadline:
        records = [r for r in bmc.journal_records(timeout=0.5)
                   if r.get("MESSAGE") == "Handler failed to catch exception"]
    assert records, "no journal record of the escaped exception"
    assert records[0]["PRIORITY"] == "3"
    assert records[0]["EXCEPTION"] == "probe exploded"
    assert (records[0]["NETFN"], records[0]["CMD"]) == ("30", "2")
    # The daemon is still serving.
    assert bmc.ipmitool_raw(NETFN_PROBE, 0x01, b"\x05") == (0, b"\x06")


def short_header(sock):
    sock.sendall(dummy.pack_request(0x06, 0x01)[:7])


def absurd_length(sock):
    sock.sendall(dummy.pack_request(0x06, 0x01, b"\x00" * 8, data_len=0xFFFF))


def mid_frame(sock):
    sock.sendall(dummy.pack_request(0x06, 0x01, b"\x01\x02", data_len=10))


@pytest.mark.parametrize("send", [short_header, absurd_length, mid_frame])
def test_malformed_client_is_logged_and_others_still_served(bmc, send):
    bystander = bmc.connect()
    assert dummy.transact(bystander, 0x06, 0x01).cc == 0
    lines_before = len(bmc.stderr().splitlines())
    with bmc.connect() as bad:
        send(bad)
        if send is absurd_length:
            # The daemon drops such a client on its own.
            bad.settimeout(10)
            assert bad.recv(64) == b""
    deadline = time.monotonic() + 10
    while len(bmc.stderr().splitlines()) == lines_before:
        assert time.monotonic() < deadline, "no log line for the malformed client"
        time.sleep(0.02)
    assert "ipmid" in bmc.stderr().splitlines()[lines_before]
    assert dummy.transact(bystander, 0x06, 0x01).cc == 0
    dummy.goodbye(bystander)
    bystander.close()
    assert bmc.ipmitool_raw(0x06, 0x01)[0] == 0
    assert bmc.daemon_proc.poll() is None


def test_goodbye_closes_without_a_reply(bmc):
    with bmc.connect() as sock:
        dummy.goodbye(sock)
        sock.settimeout(10)
        assert sock.recv(64) == b""


def test_several_requests_in_one_write_get_replies_in_order(bmc):
    with bmc.connect() as sock:
        sock.sendall(dummy.pack_request(NETFN_PROBE, 0x01, b"\x01")
                     + dummy.pack_request(0x06, 0x7F)
                     + dummy.pack_request(NETFN_PROBE, 0x01, b"\x09"))
        replies = [dummy.read_reply(sock) for _ in range(3)]
        dummy.goodbye(sock)
    assert [(r.cc, r.data) for r in replies] == [
        (0, b"\x02"), (0xC1, b""), (0, b"\x0a")]


def test_provider_output_reaches_the_daemon_streams_line_by_line(bmc):
    assert "probe: loaded (stderr)\n" in bmc.stderr()
    bmc.ipmitool_raw(NETFN_PROBE, 0x01, b"\x07")
    # Seen while the daemon runs: its stdout is not held back until exit.
    bmc.wait_for_output("probe: call 1 add-one 7\n", "stdout")
    bmc.wait_for_output("probe: stderr call 1\n", "stderr")
    bmc.ipmitool_raw(NETFN_PROBE, 0x01, b"\x08")
    assert bmc.stop_daemon(signal.SIGTERM) == 0
    assert bmc.stdout().splitlines() == [
        "probe: loaded",
        "probe: call 1 add-one 7",
        "probe: call 2 add-one 8",
        "probe: destroyed after 2 calls",
    ]


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signal_ends_the_daemon_with_status_zero(bmc, sig):
    assert bmc.ipmitool_raw(0x06, 0x01)[0] == 0
    assert bmc.stop_daemon(sig) == 0
    assert "probe: destroyed after 0 calls" in bmc.stdout()


def test_idle_connection_does_not_stop_shutdown(bmc):
    with bmc.connect():
        assert bmc.stop_daemon(signal.SIGTERM) == 0


def test_provider_that_fails_to_load_is_logged_and_skipped(make_bmc, probe_provider, tmp_path):
    missing = tmp_path / "missing.so"
    bmc = make_bmc(providers=[missing, probe_provider])
    assert str(missing) in bmc.stderr()
    assert bmc.execute(NETFN_PROBE, 0x01, b"\x01") == (0, b"\x02")


def test_socket_exists_only_once_the_daemon_answers(make_bmc, probe_provider):
    bmc = make_bmc(providers=[probe_provider])
    # Ready means both fronts answer at once, with no retry.
    assert bmc.client_bus().name_has_owner("xyz.openbmc_project.Ipmi.Host")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.connect(str(bmc.socket_path))
