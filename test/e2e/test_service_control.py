"""Network service control through the real daemon and real ipmitool:
state and port of SSH, IPMI over LAN, HTTPS, KVM and SNMP, checked against
the systemctl stand-in's log, the sandboxed unit files and drop-ins.

Run for both port-config settings (TARVEX_PORT_CONFIG, the provider in
TARVEX_PROVIDER): the answers are the same; with unit-file a port change
rewrites the unit file under /lib/systemd/system, with drop-in it writes
/etc/systemd/system/<unit>.d/tarvex-port.conf and never a unit file."""

import os
import stat
import subprocess
import time
from pathlib import Path

import pytest

from sim.protocol import (GET_PROTOCOL_STATE, HTTPS, IPMI, KVM, OEM, OEM_CMD, SET_PROTOCOL_PORT,
                          SET_PROTOCOL_STATE, SNMP, SSH)
from sim.upstream_units import unit_file as upstream_unit_file


# The units of each service in the order they are switched; the first is
# the one asked for the state.
UNITS = {
    SSH: ["dropbear.socket", "system-dropbear.slice"],
    IPMI: ["phosphor-ipmi-net@eth0.socket", "phosphor-ipmi-net@eth0.service",
           "phosphor-ipmi-net@eth1.socket", "phosphor-ipmi-net@eth1.service"],
    HTTPS: ["bmcweb.socket", "bmcweb.service"],
    KVM: ["start-ipkvm.service"],
    SNMP: ["snmpd.service"],
}
PORT_FILES = {
    SSH: "dropbear.socket",
    IPMI: "phosphor-ipmi-net@.socket",
    SNMP: "snmpd.service",
}
PORT_KEYS = {SSH: "ListenStream", IPMI: "ListenDatagram"}
# The journal record of a port text that does not convert.
CONVERSION_FAILURE = "does not convert to a port"
DROP_IN = os.environ.get("TARVEX_PORT_CONFIG", "unit-file") == "drop-in"


def written(bmc, service):
    """Where a port change of the service lands (host-side path)."""
    name = PORT_FILES[service]
    return bmc.drop_in(name) if DROP_IN else bmc.unit_file(name)


def drop_ins(bmc):
    """Everything under the daemon's /etc/systemd/system."""
    return sorted(str(p.relative_to(bmc.drop_in_dir)) for p in bmc.drop_in_dir.rglob("*"))


@pytest.fixture
def bmc(make_bmc, libtarvex):
    return make_bmc(providers=[libtarvex])


def raw(bmc, oem, *data):
    return bmc.ipmitool_raw(OEM, OEM_CMD, oem(*data))


def execute(bmc, oem, *data):
    return bmc.execute(OEM, OEM_CMD, oem(*data))


# IPMI over LAN is stopped a second after the answer (the LAN daemon must
# send it first); a generous wait for those stops to show.
AFTER_REPLY_WAIT = 10.0


def wait_for_states(bmc, expected, timeout=AFTER_REPLY_WAIT):
    """{unit: state} once it equals expected (or at the time-out): the
    stand-in logs a stop before it carries it out."""
    deadline = time.monotonic() + timeout
    while True:
        states = {u: bmc.unit_state(u) for u in expected}
        if states == expected or time.monotonic() > deadline:
            return states
        time.sleep(0.02)


def wait_for_calls(bmc, count, timeout=AFTER_REPLY_WAIT):
    """The systemctl log once it has `count` lines (or at the time-out)."""
    deadline = time.monotonic() + timeout
    while len(bmc.systemctl_calls()) < count and time.monotonic() < deadline:
        time.sleep(0.02)
    return bmc.systemctl_calls()


def state_and_port(bmc, oem, service):
    cc, data = raw(bmc, oem, GET_PROTOCOL_STATE, service)
    assert cc == 0
    assert data[:3] == oem()
    assert len(data) == 6
    return data[3], data[4] | data[5] << 8


def in_daemon_namespace(bmc, script):
    """Runs a shell script in the daemon's own mount namespace, where
    /lib/systemd/system is the sandbox; nothing reaches the machine."""
    return subprocess.run(
        ["nsenter", "-t", str(bmc.daemon_pid), "-m", "/bin/sh", "-ec", script],
        capture_output=True, text=True, check=True, timeout=30,
    ).stdout


# --- the worked frames --------------------------------------------------

def test_ipmi_over_lan_state_and_port(bmc, oem):
    cc, data = raw(bmc, oem, GET_PROTOCOL_STATE, IPMI)
    assert (cc, data) == (0, oem(0x01, 0x6F, 0x02))
    assert bmc.systemctl_calls() == ["is-active phosphor-ipmi-net@eth0.socket"]


def test_switching_kvm_off(bmc, oem):
    cc, data = raw(bmc, oem, SET_PROTOCOL_STATE, KVM, 0x00)
    assert (cc, data) == (0, oem(0x00))
    assert bmc.systemctl_calls() == ["is-active start-ipkvm.service",
                                     "stop start-ipkvm.service"]
    assert bmc.unit_state("start-ipkvm.service") == "inactive"


@pytest.mark.parametrize("request_bytes, data", [
    ((SET_PROTOCOL_PORT, HTTPS, 0xBB, 0x01), (0xC1,)),
    ((GET_PROTOCOL_STATE, 0x07), (0x00, 0x00, 0x00)),
])
def test_refusals_answer_c1_and_run_nothing(bmc, oem, request_bytes, data):
    assert raw(bmc, oem, *request_bytes) == (0xC1, b"")
    assert execute(bmc, oem, *request_bytes) == (0xC1, oem(*data))
    assert bmc.systemctl_calls() == []


# --- switching ----------------------------------------------------------

@pytest.mark.parametrize("service", sorted(UNITS))
@pytest.mark.parametrize("enable", [0x00, 0x05])
@pytest.mark.parametrize("first_active", [False, True])
def test_switching_touches_only_units_in_the_other_state(
        make_bmc, libtarvex, oem, service, enable, first_active):
    units = UNITS[service]
    states = {u: (i % 2 == 0) == first_active for i, u in enumerate(units)}
    bmc = make_bmc(providers=[libtarvex], units={
        u: "active" if active else "inactive" for u, active in states.items()})
    assert raw(bmc, oem, SET_PROTOCOL_STATE, service, enable) == (0, oem(0x00))
    want = bool(enable)
    expected = []
    after_reply = []
    for unit in units:
        expected.append(f"is-active {unit}")
        if states[unit] != want:
            # IPMI over LAN: every unit asked before the answer, the stops after.
            (after_reply if service == IPMI and not want else expected).append(
                f"{'start' if want else 'stop'} {unit}")
    expected += after_reply
    assert wait_for_calls(bmc, len(expected)) == expected
    want_state = "active" if want else "inactive"
    assert wait_for_states(bmc, {u: want_state for u in units}) == {
        u: want_state for u in units}


# (service, enable, units whose start or stop fails in the stand-in)
FAILING_SWITCHES = [
    (KVM, 0x01, ["start-ipkvm.service"]),
    (KVM, 0x00, ["start-ipkvm.service"]),
    (SSH, 0x01, ["dropbear.socket"]),
    (HTTPS, 0x00, ["bmcweb.service"]),
    # The second interface fails while the first one switches.
    (IPMI, 0x01, ["phosphor-ipmi-net@eth1.socket", "phosphor-ipmi-net@eth1.service"]),
]


@pytest.mark.parametrize("service, enable, failing", FAILING_SWITCHES)
def test_a_failing_start_or_stop_is_refused_after_every_unit(
        make_bmc, libtarvex, oem, service, enable, failing):
    units = UNITS[service]
    verb = "start" if enable else "stop"
    before = "inactive" if enable else "active"
    bmc = make_bmc(providers=[libtarvex], units={u: before for u in units},
                   env={"SIM_SYSTEMCTL_FAIL": " ".join(f"{verb}:{u}" for u in failing)})
    assert raw(bmc, oem, SET_PROTOCOL_STATE, service, enable) == (0xC1, b"")
    expected = []
    for unit in units:
        expected += [f"is-active {unit}", f"{verb} {unit}"]
    assert bmc.systemctl_calls() == expected
    after = "active" if enable else "inactive"
    assert {u: bmc.unit_state(u) for u in units} == {
        u: before if u in failing else after for u in units}
    # The completion code is repeated as the answer's byte, which ipmitool
    # does not show on a refusal.
    assert execute(bmc, oem, SET_PROTOCOL_STATE, service, enable) == (0xC1, oem(0xC1))


def test_ipmi_over_lan_off_answers_first_and_a_failed_stop_is_journalled(
        make_bmc, libtarvex, oem):
    """Switching IPMI over LAN off answers before the units stop, so the
    answer cannot tell of a stop that fails later: that one leaves a
    journal record, and the units that did stop are off."""
    units = UNITS[IPMI]
    failing = ["phosphor-ipmi-net@eth1.socket", "phosphor-ipmi-net@eth1.service"]
    bmc = make_bmc(providers=[libtarvex], units={u: "active" for u in units},
                   env={"SIM_SYSTEMCTL_FAIL": " ".join(f"stop:{u}" for u in failing)})
    assert raw(bmc, oem, SET_PROTOCOL_STATE, IPMI, 0x00) == (0, oem(0x00))
    asked = [f"is-active {u}" for u in units]
    expected = asked + [f"stop {u}" for u in units]
    assert wait_for_calls(bmc, len(expected)) == expected
    after = {u: "active" if u in failing else "inactive" for u in units}
    assert wait_for_states(bmc, after) == after
    deadline = time.monotonic() + AFTER_REPLY_WAIT
    messages = []
    while not any("did not stop" in m for m in messages) and time.monotonic() < deadline:
        messages += [r.get("MESSAGE", "") for r in bmc.journal_records(timeout=0.2)]
    assert any("IPMI over LAN off: a unit did not stop" in m for m in messages), messages


def test_a_service_already_as_asked_runs_nothing(make_bmc, libtarvex, oem):
    fail = " ".join(f"{verb}:{u}" for units in UNITS.values() for u in units
                    for verb in ("start", "stop"))
    bmc = make_bmc(providers=[libtarvex], units={"start-ipkvm.service": "active"},
                   env={"SIM_SYSTEMCTL_FAIL": fail})
    assert raw(bmc, oem, SET_PROTOCOL_STATE, KVM, 0x01) == (0, oem(0x00))
    assert bmc.systemctl_calls() == ["is-active start-ipkvm.service"]


@pytest.mark.parametrize("eth0_socket, others, reported", [
    ("inactive", "active", 0),
    ("active", "inactive", 1),
    ("activating", "active", 0),
])
def test_ipmi_state_is_the_eth0_socket_alone(make_bmc, libtarvex, oem,
                                              eth0_socket, others, reported):
    units = {u: others for u in UNITS[IPMI]}
    units["phosphor-ipmi-net@eth0.socket"] = eth0_socket
    bmc = make_bmc(providers=[libtarvex], units=units)
    assert state_and_port(bmc, oem, IPMI) == (reported, 623)


def test_fixed_ports_of_https_and_kvm(make_bmc, libtarvex, oem):
    bmc = make_bmc(providers=[libtarvex],
                   units={"bmcweb.socket": "active",
                          "start-ipkvm.service": "inactive"})
    assert state_and_port(bmc, oem, HTTPS) == (1, 443)
    assert state_and_port(bmc, oem, KVM) == (0, 5900)


# --- ports --------------------------------------------------------------

# (service, port, the unit file, the unit file rewritten, the drop-in)
@pytest.mark.parametrize("service, port, before, after, drop_in", [
    (SSH, 830,
     "[Socket]\nListenStream=192.0.2.5:22\n#ListenStream=2\n ListenStream=3\n"
     "ListenStream=[::1]:22\nAccept=yes",
     "[Socket]\nListenStream=192.0.2.5:830\n#ListenStream=2\n ListenStream=3\n"
     "ListenStream=[::1]:830\nAccept=yes\n",
     "[Socket]\nListenStream=\nListenStream=192.0.2.5:830\nListenStream=[::1]:830\n"),
    (IPMI, 0,
     "[Socket]\nListenDatagram=623\nBindToDevice=eth0\n",
     "[Socket]\nListenDatagram=0\nBindToDevice=eth0\n",
     "[Socket]\nListenDatagram=\nListenDatagram=0\n"),
    (SNMP, 162,
     "[Service]\nEnvironment=OPTIONS=\"-Ls0-6d\"\nExecStart=/usr/sbin/snmpd $OPTIONS -f\n",
     "[Service]\nEnvironment=OPTIONS=\"-Ls0-6d 162\"\nExecStart=/usr/sbin/snmpd $OPTIONS -f\n",
     "[Service]\nEnvironment=OPTIONS=\"-Ls0-6d 162\"\n"),
])
def test_port_change_rewrites_matching_lines_then_reloads_once(
        make_bmc, libtarvex, oem, service, port, before, after, drop_in):
    name = PORT_FILES[service]
    bmc = make_bmc(providers=[libtarvex], unit_files={name: before})
    path = bmc.unit_file(name)
    path.chmod(0o640)
    assert raw(bmc, oem, SET_PROTOCOL_PORT, service, port & 0xFF, port >> 8) == (0, oem(0x00))
    if DROP_IN:
        assert path.read_text() == before
        assert written(bmc, service).read_text() == drop_in
        assert written(bmc, service).stat().st_mode & 0o7777 == 0o644
        assert drop_ins(bmc) == [f"{name}.d", f"{name}.d/tarvex-port.conf"]
    else:
        assert path.read_text() == after
        assert drop_ins(bmc) == []
    assert path.stat().st_mode & 0o7777 == 0o640
    assert sorted(p.name for p in bmc.sandbox.iterdir()
                  if p.name.startswith(".")) == []
    assert bmc.systemctl_calls() == ["daemon-reload"]
    assert state_and_port(bmc, oem, service)[1] == port


# The unit files OpenBMC ships and an administrator's edits of them: (case,
# service, shipped file, edit of it, requested port, port read before, the
# change in the unit file, the drop-in written; None: refused with 0xC1,
# nothing written).
SHIPPED = [
    ("dropbear", SSH, "dropbear.socket", None, 2200, 22,
     ("ListenStream=22\n", "ListenStream=2200\n"), ["ListenStream=2200"]),
    ("dropbear, a UNIX socket beside", SSH, "dropbear.socket",
     ("ListenStream=22\n", "ListenStream=/run/dropbear.sock\nListenStream=22\n"), 2200, 22,
     ("ListenStream=22\n", "ListenStream=2200\n"),
     ["ListenStream=/run/dropbear.sock", "ListenStream=2200"]),
    ("dropbear, reset and a new port", SSH, "dropbear.socket",
     ("ListenStream=22\n", "ListenStream=22\nListenStream=\nListenStream=2022\n"), 2200, 2022,
     ("ListenStream=2022\n", "ListenStream=2200\n"), ["ListenStream=2200"]),
    ("dropbear, a vsock listener beside", SSH, "dropbear.socket",
     ("ListenStream=22\n", "ListenStream=22\nListenStream=vsock:3\n"), 2200, 22,
     ("ListenStream=22\n", "ListenStream=2200\n"), ["ListenStream=2200", "ListenStream=vsock:3"]),
    ("dropbear, a lone UNIX socket", SSH, "dropbear.socket",
     ("ListenStream=22\n", "ListenStream=/run/dropbear.sock\n"), 2200, 22, None, None),
    ("dropbear, a lone abstract socket", SSH, "dropbear.socket",
     ("ListenStream=22\n", "ListenStream=@dropbear\n"), 2200, 22, None, None),
    ("bmcweb's socket template as the SSH socket", SSH, "bmcweb.socket", None, 2200, 443,
     ("ListenStream=443\n", "ListenStream=2200\n"), ["ListenStream=2200"]),
    ("netipmid", IPMI, "phosphor-ipmi-net@.socket", None, 624, 623,
     ("ListenDatagram=623\n", "ListenDatagram=624\n"), ["ListenDatagram=624"]),
    ("netipmid, reset and an address", IPMI, "phosphor-ipmi-net@.socket",
     ("ListenDatagram=623\n",
      "ListenDatagram=623\nListenDatagram=\nListenDatagram=[::]:6230\n"), 624, 6230,
     ("ListenDatagram=[::]:6230\n", "ListenDatagram=[::]:624\n"), ["ListenDatagram=[::]:624"]),
    ("snmpd", SNMP, "snmpd.service", None, 2161, 161,
     ('OPTIONS="-Ls0-6d"', 'OPTIONS="-Ls0-6d 2161"'),
     ['Environment=OPTIONS="-Ls0-6d 2161"']),
    ("snmpd, the agent's options", SNMP, "snmpd.service",
     ('OPTIONS="-Ls0-6d"',
      'OPTIONS="-Ls0-6d -c /etc/snmp/site.conf -I -smux udp:161,udp6:[::1]:161"'), 2161, 161,
     ("udp:161,udp6:[::1]:161", "udp:2161,udp6:[::1]:2161"),
     ['Environment=OPTIONS="-Ls0-6d -c /etc/snmp/site.conf -I -smux udp:2161,udp6:[::1]:2161"']),
    ("snmpd, only a UNIX socket", SNMP, "snmpd.service",
     ('OPTIONS="-Ls0-6d"', 'OPTIONS="-Ls0-6d unix:/run/snmpd.sock"'), 2161, 161, None, None),
]


@pytest.mark.parametrize("case, service, shipped, edit, port, before, change, drop_in",
                         SHIPPED, ids=[c[0] for c in SHIPPED])
def test_shipped_unit_files_keep_every_line_that_gives_no_port(
        make_bmc, libtarvex, oem, case, service, shipped, edit, port, before, change, drop_in):
    text = upstream_unit_file(shipped)
    if text is None:
        pytest.skip("the upstream sources (shared/upstream) are not beside the checkout")
    if edit:
        assert edit[0] in text
        text = text.replace(edit[0], edit[1], 1)
    name = PORT_FILES[service]
    bmc = make_bmc(providers=[libtarvex], unit_files={name: text})
    assert state_and_port(bmc, oem, service)[1] == before
    answer = raw(bmc, oem, SET_PROTOCOL_PORT, service, port & 0xFF, port >> 8)
    if change is None:
        # ipmitool shows a failed request's completion code only.
        assert answer == (0xC1, b"")
        assert bmc.unit_file(name).read_text() == text
        assert drop_ins(bmc) == []
        assert state_and_port(bmc, oem, service)[1] == before
        return
    assert answer == (0, oem(0x00))
    if DROP_IN:
        assert bmc.unit_file(name).read_text() == text
        section = "[Service]" if service == SNMP else "[Socket]"
        reset = [] if service == SNMP else [PORT_KEYS[service] + "="]
        assert written(bmc, service).read_text() == "\n".join([section, *reset, *drop_in]) + "\n"
    else:
        assert text.count(change[0]) == 1
        assert bmc.unit_file(name).read_text() == text.replace(change[0], change[1])
    assert state_and_port(bmc, oem, service)[1] == port


@pytest.mark.skipif(not DROP_IN, reason="the provider's drop-in is port-config=drop-in's")
def test_the_drop_in_is_read_first_and_the_next_change_starts_from_it(make_bmc, libtarvex, oem):
    bmc = make_bmc(providers=[libtarvex],
                   unit_files={"dropbear.socket": "[Socket]\nListenStream=22\n"})
    drop_in = written(bmc, SSH)
    drop_in.parent.mkdir()
    # An earlier change's: reset, then two addresses.
    drop_in.write_text("[Socket]\nListenStream=\nListenStream=192.0.2.5:2200\n"
                       "ListenStream=[::1]:2200\n")
    assert state_and_port(bmc, oem, SSH)[1] == 2200
    assert raw(bmc, oem, SET_PROTOCOL_PORT, SSH, 0x3E, 0x03) == (0, oem(0x00))
    assert drop_in.read_text() == ("[Socket]\nListenStream=\nListenStream=192.0.2.5:830\n"
                                   "ListenStream=[::1]:830\n")
    assert bmc.unit_file("dropbear.socket").read_text() == "[Socket]\nListenStream=22\n"
    # A drop-in setting no port (an empty one a power cut left) reads as
    # the unit file's.
    drop_in.write_text("")
    assert state_and_port(bmc, oem, SSH)[1] == 22


@pytest.mark.parametrize("service, port", [(SSH, 22), (IPMI, 623), (SNMP, 161)])
def test_unchanged_port_writes_nothing_and_still_reloads(bmc, oem, service, port):
    path = bmc.unit_file(PORT_FILES[service])
    before = path.stat()
    text = path.read_text()
    assert raw(bmc, oem, SET_PROTOCOL_PORT, service, port & 0xFF, port >> 8) == (0, oem(0x00))
    after = path.stat()
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    assert path.read_text() == text
    assert drop_ins(bmc) == []
    assert bmc.systemctl_calls() == ["daemon-reload"]


def test_missing_unit_file_is_never_created(make_bmc, libtarvex, oem):
    bmc = make_bmc(providers=[libtarvex], unit_files={"dropbear.socket": None})
    assert state_and_port(bmc, oem, SSH)[1] == 22
    # The default is what a missing file reads as: nothing to change.
    assert raw(bmc, oem, SET_PROTOCOL_PORT, SSH, 22, 0) == (0, oem(0x00))
    assert raw(bmc, oem, SET_PROTOCOL_PORT, SSH, 0x3E, 0x03) == (0xC1, b"")
    assert execute(bmc, oem, SET_PROTOCOL_PORT, SSH, 0x3E, 0x03) == (0xC1, oem(0xC1))
    assert not bmc.unit_file("dropbear.socket").exists()
    assert drop_ins(bmc) == []
    assert bmc.systemctl_calls().count("daemon-reload") == 3


def hidden_names(bmc, directory=None):
    directory = directory or bmc.sandbox
    return sorted(p.name for p in directory.iterdir() if p.name.startswith("."))


# No final line feed: a rewrite would add one.
@pytest.mark.parametrize("service, text", [
    (SSH, "[Socket]\n#ListenStream=22\n ListenStream=22\nAccept=yes"),
    (IPMI, "[Socket]\nListenStream=623\nBindToDevice=eth0"),
    (SNMP, "[Service]\n#Environment=OPTIONS=\"-Ls0-6d 161\"\nExecStart=/usr/sbin/snmpd -f"),
])
def test_no_port_line_is_refused_and_the_file_kept(make_bmc, libtarvex, oem, service, text):
    name = PORT_FILES[service]
    bmc = make_bmc(providers=[libtarvex], unit_files={name: text})
    path = bmc.unit_file(name)
    before = path.stat()
    assert raw(bmc, oem, SET_PROTOCOL_PORT, service, 0x3E, 0x03) == (0xC1, b"")
    assert path.read_bytes() == text.encode()
    assert path.stat().st_ino == before.st_ino
    assert hidden_names(bmc) == []
    assert drop_ins(bmc) == []
    assert bmc.systemctl_calls() == ["daemon-reload"]


@pytest.mark.parametrize("kind", ["directory", "fifo"])
def test_not_a_regular_file_is_refused_and_left(make_bmc, libtarvex, oem, kind):
    bmc = make_bmc(providers=[libtarvex], unit_files={"dropbear.socket": None})
    path = bmc.unit_file("dropbear.socket")
    if kind == "directory":
        path.mkdir()
    else:
        os.mkfifo(path)
    # A FIFO is not opened for a blocking read: the port reads as the
    # default at once.
    assert state_and_port(bmc, oem, SSH)[1] == 22
    assert raw(bmc, oem, SET_PROTOCOL_PORT, SSH, 0x3E, 0x03) == (0xC1, b"")
    assert path.is_dir() if kind == "directory" else stat.S_ISFIFO(path.stat().st_mode)
    assert sorted(p.name for p in bmc.sandbox.iterdir()) == sorted(
        ["dropbear.socket", "phosphor-ipmi-net@.socket", "snmpd.service"])
    assert drop_ins(bmc) == []


def test_a_rewrite_removes_the_temporaries_a_killed_one_left(make_bmc, libtarvex, oem):
    bmc = make_bmc(providers=[libtarvex])
    # The directory of the file a port change replaces: the unit file's, or
    # the drop-in's, there from an earlier change.
    target = written(bmc, SSH)
    sandbox, base = target.parent, target.name
    if DROP_IN:
        sandbox.mkdir()
        target.write_text("[Socket]\nListenStream=\nListenStream=22\n")
    # What a rewrite cut short leaves: a temporary of its own pattern,
    # holding part of the new content.
    stale = []
    for _ in range(2):
        made = subprocess.run(["mktemp", str(sandbox / f".{base}.tarvex-XXXXXX")],
                              capture_output=True, text=True, check=True)
        path = Path(made.stdout.strip())
        path.write_text("[Unit]\nDescription=SSH Per-Conn")
        stale.append(path)
    # An administrator's copies, another tool's or another unit's
    # temporaries, and look-alikes that are not regular files: none is the
    # provider's.
    others = [f".{base}.backup", f".{base}.orig12",
              f".{base}.Qw3rTy", f".{base}.tarvex-Qw3rT",
              f".{base}.tarvex-Qw3rTy~", ".snmpd.service.tarvex-Qw3rTy",
              f"{base}.tarvex-Qw3rTy"]
    for name in others:
        (sandbox / name).write_text(name)
    (sandbox / f".{base}.tarvex-Dir000").mkdir()
    (sandbox / f".{base}.tarvex-Lnk000").symlink_to("snmpd.service")
    assert raw(bmc, oem, SET_PROTOCOL_PORT, SSH, 0x3E, 0x03) == (0, oem(0x00))
    assert state_and_port(bmc, oem, SSH)[1] == 830
    assert not any(path.exists() for path in stale)
    assert hidden_names(bmc, sandbox) == sorted(
        [n for n in others if n.startswith(".")]
        + [f".{base}.tarvex-Dir000", f".{base}.tarvex-Lnk000"])
    for name in others:
        assert (sandbox / name).read_text() == name
    assert (sandbox / f".{base}.tarvex-Lnk000").is_symlink()


def test_a_symlinked_unit_file_is_read_but_never_rewritten(make_bmc, libtarvex, oem, tmp_path):
    bmc = make_bmc(providers=[libtarvex], unit_files={"dropbear.socket": None})
    target = tmp_path / "elsewhere.socket"
    target.write_text("[Socket]\nListenStream=2222\n")
    link = bmc.unit_file("dropbear.socket")
    link.symlink_to(target)
    assert state_and_port(bmc, oem, SSH)[1] == 2222
    if DROP_IN:
        # Only read: the drop-in takes the new port.
        assert raw(bmc, oem, SET_PROTOCOL_PORT, SSH, 0x3E, 0x03) == (0, oem(0x00))
        assert state_and_port(bmc, oem, SSH)[1] == 830
        assert written(bmc, SSH).read_text() == "[Socket]\nListenStream=\nListenStream=830\n"
    else:
        assert raw(bmc, oem, SET_PROTOCOL_PORT, SSH, 0x3E, 0x03) == (0xC1, b"")
    assert link.is_symlink() and Path(os.readlink(link)) == target
    assert target.read_text() == "[Socket]\nListenStream=2222\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["elsewhere.socket"]
    assert hidden_names(bmc) == []
    assert bmc.systemctl_calls().count("daemon-reload") == 1


# One daemon; the file is rewritten between requests, since nothing is
# cached.
SOCKET_CASES = [
    ("ListenStream=22\n", 22, False),
    ("ListenStream=0.0.0.0:2200\n", 2200, False),
    ("ListenStream=[::]:2222\n", 2222, False),
    ("ListenStream=70000\n", 22, True),
    ("ListenStream=-1\n", 22, True),
    ("ListenStreamX=5\nListenStream=6\n", 5, False),
    (" ListenStream=5\n#ListenStream=6\n", 22, False),
    ("ListenStream=830\nListenStream=831\n", 830, False),
    ("[Socket]\nListenStream=2222", 2222, False),
    ("ListenStream=/run/dropbear.sock\nListenStream=2200\n", 2200, False),
    ("ListenStream=22\nListenStream=\nListenStream=2022\n", 2022, False),
]
SNMPD_CASES = [
    ('Environment=OPTIONS="-Ls0-6d 162"\n', 162, False),
    ('Environment=OPTIONS="-Ls0-6d"\n', 161, False),
    ("Environment=OPTIONS=-Ls0-6d 162\n", 161, False),
    ('Environment=OPTIONS="-Ls0-6d udp:70000"\n', 161, True),
    ('Environment=OPTIONS="-Ls0-6d abc"\n', 161, False),
    ('Environment=OPTIONS="-Ls0-6d -c /etc/snmp/a.conf udp:1161"\n', 1161, False),
]


@pytest.mark.parametrize("service, cases", [(SSH, SOCKET_CASES), (SNMP, SNMPD_CASES)])
def test_port_parsing(bmc, oem, service, cases):
    path = bmc.unit_file(PORT_FILES[service])
    def reports():
        return [r for r in bmc.journal_records_sent()
                if CONVERSION_FAILURE in r.get("MESSAGE", "")]
    for text, port, message in cases:
        failures = len(reports())
        path.write_text(text)
        assert state_and_port(bmc, oem, service)[1] == port, text
        # Logged before the answer: no wait needed.
        sent = reports()
        assert len(sent) == failures + message, text
        if message:
            record = sent[-1]
            assert record["UNIT_FILE"].endswith("/" + PORT_FILES[service]), record
            assert record["PORT_TEXT"] in text, record
            assert record["DEFAULT_PORT"] == str(port), record
            assert record["PRIORITY"] == "4", record


# --- rewrites that fail -------------------------------------------------

SOCKET = "[Socket]\nListenStream=22\nAccept=yes\n"


def test_read_only_directory_leaves_the_old_file(make_bmc, libtarvex, oem):
    bmc = make_bmc(providers=[libtarvex], unit_files={"dropbear.socket": SOCKET})
    # Root writes through file modes: only a read-only mount stops it.
    in_daemon_namespace(bmc, """
        mount -o remount,bind,ro /lib/systemd/system
        if touch /lib/systemd/system/probe 2>/dev/null; then exit 1; fi
    """)
    listing = sorted(p.name for p in bmc.sandbox.iterdir())
    # With drop-ins, the UBI and eMMC layouts: /lib read-only, /etc writable.
    assert raw(bmc, oem, SET_PROTOCOL_PORT, SSH, 0x3E, 0x03) == ((0, oem(0x00)) if DROP_IN
                                                         else (0xC1, b""))
    assert bmc.systemctl_calls() == ["daemon-reload"]
    assert state_and_port(bmc, oem, SSH)[1] == (830 if DROP_IN else 22)
    assert bmc.unit_file("dropbear.socket").read_text() == SOCKET
    assert sorted(p.name for p in bmc.sandbox.iterdir()) == listing


def test_read_only_etc_refuses_a_drop_in(make_bmc, libtarvex, oem):
    """/etc/systemd/system not writable: with drop-ins the change is
    refused and nothing is written; the unit-file setting never writes there
    and goes on."""
    bmc = make_bmc(providers=[libtarvex], unit_files={"dropbear.socket": SOCKET})
    in_daemon_namespace(bmc, """
        mount -o remount,bind,ro /etc/systemd/system
        if touch /etc/systemd/system/probe 2>/dev/null; then exit 1; fi
    """)
    cc = 0xC1 if DROP_IN else 0
    assert raw(bmc, oem, SET_PROTOCOL_PORT, SSH, 0x3E, 0x03)[0] == cc
    assert state_and_port(bmc, oem, SSH)[1] == (22 if DROP_IN else 830)
    assert drop_ins(bmc) == []
    assert bmc.systemctl_calls() == ["daemon-reload", "is-active dropbear.socket"]


# Exactly one tmpfs page: the rewrite of 22 as 830 needs a second one, so
# even a rewrite in place would run out of room half way.
PAGE_SOCKET = SOCKET + "#" * (4096 - len(SOCKET) - 1) + "\n"


def test_full_disk_leaves_the_old_file(make_bmc, libtarvex, oem):
    bmc = make_bmc(providers=[libtarvex],
                   unit_files={"dropbear.socket": PAGE_SOCKET})
    # A tiny tmpfs over the directory the change is written to, filled to
    # the last block: the new content cannot be written.
    directory = "/etc/systemd/system" if DROP_IN else "/lib/systemd/system"
    copy = "" if DROP_IN else f"cp {bmc.unit_file('dropbear.socket')} {directory}/"
    in_daemon_namespace(bmc, f"""
        mount -t tmpfs -o size=64k,mode=0755 tiny {directory}
        {copy}
        dd if=/dev/zero of={directory}/filler bs=4k 2>/dev/null || true
    """)
    assert raw(bmc, oem, SET_PROTOCOL_PORT, SSH, 0x3E, 0x03) == (0xC1, b"")
    assert in_daemon_namespace(
        bmc, "cat /lib/systemd/system/dropbear.socket") == PAGE_SOCKET
    assert in_daemon_namespace(bmc, f"ls -A {directory}").split() == (
        ["filler"] if DROP_IN else ["dropbear.socket", "filler"])
    assert bmc.systemctl_calls() == ["daemon-reload"]


# --- no request byte reaches a shell -------------------------------------

def test_only_fixed_unit_names_reach_the_shell(bmc, oem):
    allowed = {"daemon-reload"}
    for units in UNITS.values():
        for unit in units:
            allowed |= {f"is-active {unit}", f"start {unit}", f"stop {unit}"}
    for service in range(256):
        requests = [(GET_PROTOCOL_STATE, service), (SET_PROTOCOL_STATE, service, 0x01),
                    (SET_PROTOCOL_STATE, service, 0x00),
                    (SET_PROTOCOL_PORT, service, service, 0x10 + (service & 0x0F))]
        for request_bytes in requests:
            cc, _ = execute(bmc, oem, *request_bytes)
            refused = service > SNMP or (
                request_bytes[0] == SET_PROTOCOL_PORT and service in (HTTPS, KVM))
            assert cc == (0xC1 if refused else 0), request_bytes
    calls = bmc.systemctl_calls()
    assert set(calls) <= allowed
    assert calls.count("daemon-reload") == 3
