"""ipmi-dummy-bridge between real ipmitool (or raw frames) and a fake ipmid
on a private bus.

IPMI_BRIDGE names the program (meson sets it); by hand:
    IPMI_BRIDGE=build/sim/bridge/ipmi-dummy-bridge \\
        /usr/bin/python3 -m pytest -q test/bridge/test_bridge.py
"""

import ctypes
import os
import select
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
from pathlib import Path

import dbus
import pytest

from sim import dummy

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]

HOST_NAME = "xyz.openbmc_project.Ipmi.Host"
HOST_PATH = "/xyz/openbmc_project/Ipmi"
CONTROL_IFACE = "tarvex.test.FakeHost"
CHANNEL_PREFIX = "xyz.openbmc_project.Ipmi.Channel."
# Waiting for an event (a file, a call, a line) gives up after this; no
# assertion depends on how long anything took.
PATIENCE = 20.0

_libc = ctypes.CDLL(None, use_errno=True)


def end_with_test_runner():
    """In each child before exec: SIGTERM when the runner dies first."""
    _libc.prctl(1, signal.SIGTERM, 0, 0, 0)  # PR_SET_PDEATHSIG


def start(argv, env, stdout, stderr):
    return subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                            stdout=stdout, stderr=stderr,
                            start_new_session=True,
                            preexec_fn=end_with_test_runner)


def end(proc, sig=signal.SIGTERM):
    """Ends one process by its pid; its exit status."""
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


def wait_until(condition, what):
    deadline = time.monotonic() + PATIENCE
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"gave up waiting for {what}")
        time.sleep(0.01)


def identity(path):
    """Which file is at `path` (an inode number alone may be reused)."""
    try:
        st = path.stat()
    except FileNotFoundError:
        return None
    return (st.st_ino, st.st_ctime_ns)


class Call:
    """One execute call as the fake recorded it."""

    def __init__(self, record):
        netfn, lun, cmd, data, options, sender = record
        self.netfn, self.lun, self.cmd = int(netfn), int(lun), int(cmd)
        self.data = bytes(data)
        self.options = dict(options)
        self.sender = str(sender)

    @property
    def request(self):
        return (self.netfn, self.lun, self.cmd, self.data)


class Rig:
    """A private bus, maybe the fake ipmid, and the bridges of one test."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.procs = []
        self.bus_proc = None
        self.address = None
        self.fake_proc = None
        self._client = None
        self.bridges = 0

    def env(self):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("DBUS_STARTER_")}
        env["DBUS_SYSTEM_BUS_ADDRESS"] = self.address
        # Nothing of a test may reach a real session bus either.
        env["DBUS_SESSION_BUS_ADDRESS"] = self.address
        return env

    def start_bus(self):
        conf = self.tmp / "bus.conf"
        listen = f"unix:path={self.tmp / 'bus.sock'}"
        conf.write_text((REPO / "sim/bus.conf.in").read_text()
                        .replace("@LISTEN@", listen))
        with open(self.tmp / "bus.stderr", "wb") as err:
            self.bus_proc = start(
                ["dbus-daemon", f"--config-file={conf}", "--nofork",
                 "--print-address=1"],
                dict(os.environ), subprocess.PIPE, err)
        self.procs.append(self.bus_proc)
        self.address = self._read_line(self.bus_proc, "dbus-daemon's address")

    def start_fake(self):
        with open(self.tmp / "fake.stderr", "wb") as err:
            self.fake_proc = start(
                ["/usr/bin/python3", str(HERE / "fake_ipmid.py")],
                self.env(), subprocess.PIPE, err)
        self.procs.append(self.fake_proc)
        assert self._read_line(self.fake_proc, "the fake's ready") == "ready"

    def _read_line(self, proc, what):
        ready, _, _ = select.select([proc.stdout], [], [], PATIENCE)
        line = proc.stdout.readline().decode().strip() if ready else ""
        if not line:
            pytest.fail(f"no {what}; exit status {proc.poll()}")
        return line

    def client(self):
        if self._client is None:
            self._client = dbus.bus.BusConnection(self.address)
        return self._client

    def fake(self, method, *args):
        obj = self.client().get_object(HOST_NAME, HOST_PATH, introspect=False)
        return obj.get_dbus_method(method, CONTROL_IFACE)(*args)

    def answer(self, netfn, cmd, cc, data=b""):
        self.fake("Answer", dbus.Byte(netfn), dbus.Byte(cmd), dbus.Byte(cc),
                  dbus.ByteArray(bytes(data)))

    def calls(self):
        return [Call(r) for r in self.fake("Calls")]

    def wait_calls(self, count):
        wait_until(lambda: len(self.calls()) >= count, f"{count} execute calls")
        return self.calls()

    def bridge(self, *extra, ready=True):
        self.bridges += 1
        path = self.tmp / f"b{self.bridges}.sock"
        return self.bridge_at(path, *extra, ready=ready)

    def bridge_at(self, path, *extra, ready=True):
        """A bridge on `path`; with `ready`, once its own socket file is
        there (a stale file at `path` does not count)."""
        before = identity(path)
        stderr = path.with_suffix(".stderr")
        with open(stderr, "wb") as err:
            proc = start([os.environ["IPMI_BRIDGE"], "--socket", str(path),
                          *extra], self.env(), subprocess.DEVNULL, err)
        self.procs.append(proc)
        bridge = Bridge(proc, path, stderr)
        if ready:
            wait_until(lambda: identity(path) not in (None, before)
                       or proc.poll() is not None, "the bridge's socket")
            assert proc.poll() is None, bridge.stderr()
        return bridge

    def close(self):
        if self._client is not None:
            self._client.close()
        for proc in reversed(self.procs):
            end(proc)
        for proc in self.procs:
            if proc.stdout:
                proc.stdout.close()


class Bridge:
    def __init__(self, proc, path, stderr_path):
        self.proc = proc
        self.path = path
        self.stderr_path = stderr_path

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def connect(self):
        return dummy.connect(str(self.path), timeout=PATIENCE)

    def ipmitool(self, *args):
        env = dict(os.environ, IPMI_DUMMY_SOCK=str(self.path))
        return subprocess.run(["ipmitool", "-I", "dummy", *args], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=60, check=False)

    def wait_stderr(self, text):
        wait_until(lambda: text in self.stderr(), f"{text!r} from the bridge")


@pytest.fixture
def rig():
    # Short paths: a unix socket's must fit in 108 bytes.
    tmp = Path(tempfile.mkdtemp(prefix="bridge-", dir="/tmp"))
    made = Rig(tmp)
    try:
        made.start_bus()
        yield made
    finally:
        made.close()
        shutil.rmtree(tmp, ignore_errors=True)


@pytest.fixture
def host(rig):
    rig.start_fake()
    return rig


def reply_bytes(netfn, lun, cmd, cc, data=b""):
    return dummy.REPLY.pack(netfn, cmd, 0, lun, cc, len(data)) + bytes(data)


def read_raw_reply(sock):
    header = dummy.recv_exact(sock, dummy.REPLY.size)
    size = dummy.parse_reply_header(header)[5]
    return header + dummy.recv_exact(sock, size)


def assert_closed(sock):
    """The bridge closed the connection, sending nothing more."""
    assert sock.recv(64) == b""


def assert_nothing_yet(sock):
    """No reply has come (the one it would be is still held at the fake)."""
    timeout = sock.gettimeout()
    sock.setblocking(False)
    try:
        with pytest.raises(BlockingIOError):
            sock.recv(64)
    finally:
        sock.settimeout(timeout)


# --- what ipmitool sends and gets -----------------------------------------

def test_ipmitool_raw_reaches_execute_and_prints_its_reply(host):
    bridge = host.bridge()
    host.answer(0x30, 0x05, 0x00, b"\xaa\xbb\x00\xff")
    done = bridge.ipmitool("raw", "0x30", "0x05", "0x01", "0x02", "0x03")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["aa", "bb", "00", "ff"]
    # ipmitool's group probes come first, forwarded like anything else.
    assert [c.request for c in host.calls()] == [
        (0x2C, 0, 0x00, b"\x00"),
        (0x2C, 0, 0x00, b"\x03"),
        (0x30, 0, 0x05, b"\x01\x02\x03"),
    ]


def test_ipmitool_shows_the_completion_code_of_execute(host):
    bridge = host.bridge()
    host.answer(0x30, 0x06, 0xD5)
    done = bridge.ipmitool("raw", "0x30", "0x06")
    assert done.returncode == 1
    assert "rsp=0xd5" in done.stderr


@pytest.mark.parametrize(
    "netfn, lun, cmd, data, cc, answer, sent_cc, sent",
    [
        (0x06, 0, 0x01, b"", 0x00, bytes(range(15)), 0x00, bytes(range(15))),
        (0x30, 3, 0x7F, b"\x01\x02", 0xC0, b"\x10", 0xC0, b"\x10"),
        (0x2E, 1, 0x05, bytes(range(256)) * 16, 0x00, b"", 0x00, b""),
        (0x30, 0, 0x09, b"\xff", 0x00, b"\x5a" * 1024, 0x00, b"\x5a" * 1024),
        # More than the client's buffer: refused, not cut.
        (0x30, 0, 0x0A, b"", 0x00, b"\x5a" * 1025, 0xCA, b""),
    ],
    ids=["no_data", "lun3", "largest_request", "full_buffer", "over_buffer"],
)
def test_frame_forwarded_and_reply_byte_exact(
        host, netfn, lun, cmd, data, cc, answer, sent_cc, sent):
    bridge = host.bridge()
    host.answer(netfn, cmd, cc, answer)
    with bridge.connect() as sock:
        sock.sendall(dummy.pack_request(netfn, cmd, data, lun))
        assert read_raw_reply(sock) == reply_bytes(netfn | 1, lun, cmd, sent_cc, sent)
    (call,) = host.calls()
    assert call.request == (netfn, lun, cmd, data)


def test_frames_in_one_write_get_replies_in_order(host):
    bridge = host.bridge()
    for cmd in (1, 2, 3):
        host.answer(0x30, cmd, 0, bytes([cmd * 0x11]))
    with bridge.connect() as sock:
        sock.sendall(b"".join(dummy.pack_request(0x30, cmd, [cmd]) for cmd in (1, 2, 3)))
        replies = [dummy.read_reply(sock) for _ in range(3)]
    assert [(r.cmd, r.data) for r in replies] == [(1, b"\x11"), (2, b"\x22"), (3, b"\x33")]
    assert [c.request for c in host.calls()] == [(0x30, 0, cmd, bytes([cmd])) for cmd in (1, 2, 3)]


# --- options and the channel name ------------------------------------------

def test_without_channel_no_options_and_no_channel_name(host):
    bridge = host.bridge()
    with bridge.connect() as sock:
        assert dummy.transact(sock, 0x06, 0x01).cc == 0xC1
    (call,) = host.calls()
    assert call.options == {}
    names = host.client().list_names()
    assert not [n for n in names if str(n).startswith(CHANNEL_PREFIX)]


def test_channel_owns_its_name_and_sends_exactly_the_credentials(host):
    bridge = host.bridge("--channel", "eth0", "--privilege", "2",
                         "--user-id", "7", "--session-id", "0xDEADBEEF")
    with bridge.connect() as sock:
        assert dummy.transact(sock, 0x06, 0x01).cc == 0xC1
        assert dummy.transact(sock, 0x30, 0x02, b"\x01").cc == 0xC1
    calls = host.calls()
    assert len(calls) == 2
    owner = host.client().get_name_owner(CHANNEL_PREFIX + "eth0")
    for call in calls:
        assert call.sender == owner
        assert call.options == {"privilege": 2, "userId": 7,
                                "currentSessionId": 0xDEADBEEF}
        # ipmid reads them as int32, int32 and uint32.
        assert isinstance(call.options["privilege"], dbus.Int32)
        assert isinstance(call.options["userId"], dbus.Int32)
        assert isinstance(call.options["currentSessionId"], dbus.UInt32)


def test_channel_name_owned_by_another_is_refused(host):
    name = CHANNEL_PREFIX + "eth1"
    assert host.client().request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) == \
        dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER
    bridge = host.bridge("--channel", "eth1", "--privilege", "4",
                         "--user-id", "1", "--session-id", "1", ready=False)
    assert bridge.proc.wait(PATIENCE) == 1
    assert f"cannot own {name}" in bridge.stderr()
    assert not bridge.path.exists()


@pytest.mark.parametrize("args", [
    [],
    ["--channel", "eth0"],
    ["--privilege", "2", "--user-id", "1", "--session-id", "1"],
    ["--channel", "eth0", "--privilege", "9", "--user-id", "1", "--session-id", "1"],
], ids=["no_socket", "channel_alone", "credentials_alone", "bad_privilege"])
def test_bad_command_line_exits_2_without_a_socket(rig, args):
    path = rig.tmp / "bad.sock"
    argv = [os.environ["IPMI_BRIDGE"]] + (["--socket", str(path)] if args else []) + args
    done = subprocess.run(argv, env=rig.env(), capture_output=True, text=True,
                          timeout=60, check=False)
    assert done.returncode == 2
    assert "usage: ipmi-dummy-bridge" in done.stderr
    assert not path.exists()


# --- clients are independent ------------------------------------------------

def test_slow_request_of_one_client_does_not_hold_up_another(host):
    bridge = host.bridge()
    host.fake("Hold", dbus.Byte(0x30), dbus.Byte(0x10))
    host.answer(0x30, 0x10, 0, b"\x01")
    host.answer(0x30, 0x11, 0, b"\x02")
    with bridge.connect() as slow, bridge.connect() as quick:
        slow.sendall(dummy.pack_request(0x30, 0x10))
        host.wait_calls(1)
        # The held call is at the fake; the other client still gets through.
        assert dummy.transact(quick, 0x30, 0x11) == (0x31, 0x11, 0, 0, 0, b"\x02")
        assert host.fake("Waiting") == 1
        assert_nothing_yet(slow)
        assert host.fake("Release") == 1
        assert dummy.read_reply(slow) == (0x31, 0x10, 0, 0, 0, b"\x01")


def test_requests_behind_a_held_one_are_answered_after_it_in_order(host):
    bridge = host.bridge()
    host.fake("Hold", dbus.Byte(0x30), dbus.Byte(0x20))
    for cmd in (0x20, 0x21, 0x22):
        host.answer(0x30, cmd, 0, bytes([cmd]))
    with bridge.connect() as sock:
        sock.sendall(b"".join(dummy.pack_request(0x30, cmd) for cmd in (0x20, 0x21, 0x22)))
        host.wait_calls(1)
        assert_nothing_yet(sock)
        host.fake("Release")
        replies = [dummy.read_reply(sock) for _ in range(3)]
    assert [(r.cmd, r.data) for r in replies] == [(c, bytes([c])) for c in (0x20, 0x21, 0x22)]


def test_many_clients_at_once(host):
    bridge = host.bridge()
    socks = [bridge.connect() for _ in range(40)]
    try:
        for i, sock in enumerate(socks):
            sock.sendall(dummy.pack_request(0x30, 0x40, [i]))
        for sock in socks:
            assert dummy.read_reply(sock).cc == 0xC1
    finally:
        for sock in socks:
            sock.close()
    assert sorted(c.data[0] for c in host.calls()) == list(range(40))


def leave_in_header(sock):
    sock.sendall(dummy.pack_request(0x06, 0x01)[:7])


def leave_in_data(sock):
    sock.sendall(dummy.pack_request(0x06, 0x01, b"\x01\x02", data_len=10))


@pytest.mark.parametrize("leave", [leave_in_header, leave_in_data])
def test_client_leaving_mid_frame_is_logged_and_others_served(host, leave):
    bridge = host.bridge()
    with bridge.connect() as bystander:
        assert dummy.transact(bystander, 0x30, 0x01).cc == 0xC1
        with bridge.connect() as leaving:
            leave(leaving)
        bridge.wait_stderr("left mid-frame")
        assert dummy.transact(bystander, 0x30, 0x02).cc == 0xC1
    assert bridge.ipmitool("raw", "0x30", "0x03").returncode == 1
    assert [c.cmd for c in host.calls() if c.netfn == 0x30] == [1, 2, 3]
    assert bridge.proc.poll() is None


def test_client_leaving_while_its_request_is_at_ipmid(host):
    bridge = host.bridge()
    host.fake("Hold", dbus.Byte(0x30), dbus.Byte(0x30))
    with bridge.connect() as bystander:
        with bridge.connect() as leaving:
            leaving.sendall(dummy.pack_request(0x30, 0x30))
            host.wait_calls(1)
        # The reply now has nobody to go to.
        host.fake("Release")
        bridge.wait_stderr("reply not sent")
        host.answer(0x30, 0x31, 0, b"\x31")
        assert dummy.transact(bystander, 0x30, 0x31).data == b"\x31"
    assert bridge.proc.poll() is None


def test_half_closed_client_still_gets_its_reply(host):
    bridge = host.bridge()
    host.answer(0x30, 0x50, 0, b"\x50")
    with bridge.connect() as sock:
        sock.sendall(dummy.pack_request(0x30, 0x50))
        sock.shutdown(socket.SHUT_WR)
        assert dummy.read_reply(sock).data == b"\x50"
        assert_closed(sock)


@pytest.mark.parametrize("data_len", [4097, 0xFFFF])
def test_oversized_frame_is_answered_c7_and_the_client_dropped(host, data_len):
    bridge = host.bridge()
    with bridge.connect() as bystander:
        with bridge.connect() as bad:
            bad.sendall(dummy.pack_request(0x30, 0x60, b"\x00" * 8, lun=2,
                                           data_len=data_len))
            assert read_raw_reply(bad) == reply_bytes(0x31, 2, 0x60, 0xC7)
            assert_closed(bad)
        assert dummy.transact(bystander, 0x30, 0x61).cc == 0xC1
    assert [c.cmd for c in host.calls()] == [0x61]


# --- execute failing ----------------------------------------------------------

def test_no_ipmid_on_the_bus_answers_ff_until_it_comes(rig):
    bridge = rig.bridge()
    with bridge.connect() as sock:
        sock.sendall(dummy.pack_request(0x30, 0x70, b"\x01", lun=1))
        assert read_raw_reply(sock) == reply_bytes(0x31, 1, 0x70, 0xFF)
        rig.start_fake()
        rig.answer(0x30, 0x70, 0, b"\x70")
        assert dummy.transact(sock, 0x30, 0x70).data == b"\x70"
    assert "ServiceUnknown" in bridge.stderr()


def test_bus_gone_answers_ff_to_the_waiting_and_the_next(host):
    bridge = host.bridge()
    host.fake("Hold", dbus.Byte(0x30), dbus.Byte(0x74))
    with bridge.connect() as sock:
        sock.sendall(dummy.pack_request(0x30, 0x74))
        host.wait_calls(1)
        assert end(host.bus_proc) is not None
        assert read_raw_reply(sock) == reply_bytes(0x31, 0, 0x74, 0xFF)
        assert read_raw_reply_of(sock, 0x30, 0x75) == reply_bytes(0x31, 0, 0x75, 0xFF)
    assert "bus connection lost" in bridge.stderr()
    assert bridge.proc.poll() is None


def read_raw_reply_of(sock, netfn, cmd, data=b""):
    sock.sendall(dummy.pack_request(netfn, cmd, data))
    return read_raw_reply(sock)


def test_execute_error_answers_ff(host):
    bridge = host.bridge()
    host.fake("Fail", dbus.Byte(0x30), dbus.Byte(0x71))
    done = bridge.ipmitool("raw", "0x30", "0x71")
    assert done.returncode == 1
    assert "rsp=0xff" in done.stderr
    assert "InternalFailure" in bridge.stderr()


def test_execute_time_out_answers_ff_and_the_late_reply_is_dropped(host):
    bridge = host.bridge("--timeout-ms", "300")
    host.fake("Hold", dbus.Byte(0x30), dbus.Byte(0x72))
    host.answer(0x30, 0x72, 0, b"\x72")
    host.answer(0x30, 0x73, 0, b"\x73")
    with bridge.connect() as sock:
        sock.sendall(dummy.pack_request(0x30, 0x72))
        assert read_raw_reply(sock) == reply_bytes(0x31, 0, 0x72, 0xFF)
        # The late answer reaches the bridge first and must go nowhere.
        assert host.fake("Release") == 1
        assert dummy.transact(sock, 0x30, 0x73) == (0x31, 0x73, 0, 0, 0, b"\x73")
    assert "NoReply" in bridge.stderr()


# --- goodbye, shut-down, the socket file ---------------------------------------

def test_goodbye_gets_no_reply_and_what_follows_is_ignored(host):
    bridge = host.bridge()
    with bridge.connect() as sock:
        assert dummy.transact(sock, 0x30, 0x80).cc == 0xC1
        sock.sendall(dummy.pack_request(*dummy.GOODBYE) + dummy.pack_request(0x30, 0x81))
        assert_closed(sock)
    assert bridge.ipmitool("raw", "0x30", "0x82").returncode == 1
    assert [c.cmd for c in host.calls() if c.netfn == 0x30] == [0x80, 0x82]


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signal_ends_the_bridge_with_status_0_and_removes_the_socket(host, sig):
    bridge = host.bridge()
    host.fake("Hold", dbus.Byte(0x30), dbus.Byte(0x90))
    with bridge.connect() as idle, bridge.connect() as waiting:
        assert dummy.transact(idle, 0x30, 0x91).cc == 0xC1
        waiting.sendall(dummy.pack_request(0x30, 0x90))
        host.wait_calls(2)
        assert end(bridge.proc, sig) == 0
        assert not bridge.path.exists()
        assert_closed(idle)
        assert_closed(waiting)


def test_stale_socket_file_is_replaced(host):
    path = host.tmp / "stale.sock"
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as old:
        old.bind(str(path))
    bridge = host.bridge_at(path)
    with bridge.connect() as sock:
        assert dummy.transact(sock, 0x30, 0xA0).cc == 0xC1


def test_live_socket_or_other_file_is_left_alone(host):
    first = host.bridge()
    second = host.bridge_at(first.path, ready=False)
    assert second.proc.wait(PATIENCE) == 1
    assert "already listens" in second.stderr()
    with first.connect() as sock:
        assert dummy.transact(sock, 0x30, 0xA1).cc == 0xC1

    plain = host.tmp / "plain"
    plain.write_text("keep me")
    third = host.bridge_at(plain, ready=False)
    assert third.proc.wait(PATIENCE) == 1
    assert "not a socket" in third.stderr()
    assert plain.read_text() == "keep me"


def descriptor_flags(pid):
    """{fd: (is a socket, open flags)} of every descriptor but 0 to 2."""
    found = {}
    for entry in Path(f"/proc/{pid}/fd").iterdir():
        fd = int(entry.name)
        if fd <= 2:
            continue
        try:
            is_socket = stat.S_ISSOCK(entry.stat().st_mode)
            info = (Path(f"/proc/{pid}/fdinfo") / entry.name).read_text()
        except FileNotFoundError:
            continue
        octal = next(line.split()[1] for line in info.splitlines()
                     if line.startswith("flags:"))
        found[fd] = (is_socket, int(octal, 8))
    return found


def test_every_descriptor_of_the_bridge_is_close_on_exec(host):
    # subprocess passes only 0 to 2: everything else the bridge opened.
    bridge = host.bridge()
    with bridge.connect() as a, bridge.connect() as b:
        assert dummy.transact(a, 0x30, 0xB0).cc == 0xC1
        assert dummy.transact(b, 0x30, 0xB1).cc == 0xC1
        found = descriptor_flags(bridge.proc.pid)
    # The bus, the listening socket and both clients at least.
    assert sum(1 for is_socket, _ in found.values() if is_socket) >= 4, found
    assert [fd for fd, (_, flags) in found.items() if not flags & os.O_CLOEXEC] == []
