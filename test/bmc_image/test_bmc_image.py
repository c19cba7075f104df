"""The provider on a real BMC image: scripts/bmc-image booted in the
emulated AST2600 (sim/emulated_bmc.py), systemd as PID 1, the layer's
units and daemons, reached from the host's side by real clients only:
ipmitool -I lanplus, ssh, snmpget, TCP connects.

Run by `./scripts/test --bmc-image` (which builds the image and starts
pytest in a network namespace of its own): BMC_IMAGE_DIR names the image,
TARVEX_BUILD_DIR the host build whose simulated BMC answers the same
requests for the byte comparison. One board is booted for the module;
the tests run in file order and each leaves the services as it found
them.
"""

import json
import os
import re
import time
from pathlib import Path

import pytest

from sim import emulated_bmc
from sim.emulated_bmc import BMC_ADDRESS, EmulatedBmc, snmpget, tcp_banner
from sim.launcher import SimulatedBmc
from sim.protocol import iana_bytes, oem_request

IMAGE = os.environ.get("BMC_IMAGE_DIR")
pytestmark = pytest.mark.skipif(not IMAGE, reason="BMC_IMAGE_DIR is not set "
                                "(run ./scripts/test --bmc-image)")
REPO = Path(__file__).resolve().parents[2]
# Both builds' default number (meson_options.txt), which the image's
# provider is built with.
IANA_NUMBER = 0x7FFF01
IANA = iana_bytes(IANA_NUMBER)
NETFN_OEM, CMD_OEM, NETFN_APP = 0x2E, 0x05, 0x06
SSH, IPMI, HTTPS, KVM, SNMP = range(5)
# Each service: its first unit (the one 05 reports), its port, and the
# host's probe of "answers": dropbear's banner, the IPMI session, bmcweb's
# (stand-in's) HTTP answer, the KVM's RFB greeting, an SNMP get.
SERVICES = {
    SSH: ("dropbear.socket", 22),
    IPMI: ("phosphor-ipmi-net@eth0.socket", 623),
    HTTPS: ("bmcweb.socket", 443),
    KVM: ("start-ipkvm.service", 5900),
    SNMP: ("snmpd.service", 161),
}
SERVICE_NAMES = {SSH: "ssh", IPMI: "ipmi", HTTPS: "https", KVM: "kvm", SNMP: "snmp"}
# Where the wire table is written for the report (scripts/test prints it).
RESULTS = Path(os.environ.get("BMC_IMAGE_RESULTS", "/tmp/bmc-image-results.json"))
results = {"wire": [], "state": {}, "bytes": []}


def oem(*body):
    return oem_request(IANA_NUMBER, *body)


def probe(bmc, service, port):
    """What the host's real client saw on the port: a short text for the
    table, and whether the service answered."""
    if service == SSH:
        kind, data = tcp_banner(port)
        return f"{kind} {data[:24]!r}", data.startswith(b"SSH-2.0-dropbear")
    if service == HTTPS:
        kind, data = tcp_banner(port, send=b"GET / HTTP/1.0\r\n\r\n")
        return f"{kind} {data[:17]!r}", data.startswith(b"HTTP/1.1 200")
    if service == KVM:
        kind, data = tcp_banner(port)
        return f"{kind} {data!r}", data.startswith(b"RFB ")
    if service == SNMP:
        status, out = snmpget(port)
        return out.splitlines()[0] if out else f"exit {status}", status == 0 and "STRING" in out
    cc, data = bmc.lanplus_raw(NETFN_APP, 0x01, b"", port=port, wait=2, timeout=20)
    return ("no session" if cc is None else f"Get Device ID cc {cc:#04x}"), cc == 0


def wait_probe(bmc, service, port, answering, timeout=30):
    """Probes until the port answers (or stops answering) as asked."""
    deadline = time.monotonic() + timeout
    while True:
        seen, answered = probe(bmc, service, port)
        if answered == answering or time.monotonic() > deadline:
            return seen, answered
        time.sleep(1)


def is_active(bmc, unit):
    return bmc.shell(f"systemctl is-active {unit}")[1].strip()


def service_state(bmc, service, port=623):
    """05 over lanplus: (cc, state, port)."""
    cc, data = bmc.lanplus_raw(NETFN_OEM, CMD_OEM, oem(0x05, service), port=port)
    assert cc == 0 and data[:3] == IANA, (cc, data)
    return data[3], data[4] | data[5] << 8


def inside_oem(bmc, *body):
    """The OEM request sent from inside the BMC through ipmid's D-Bus
    execute (busctl over SSH): the way back in once IPMI over LAN is off.
    (cc, data)."""
    request = list(IANA) + list(body)
    done = bmc.ssh("busctl --json=short call xyz.openbmc_project.Ipmi.Host "
                   "/xyz/openbmc_project/Ipmi xyz.openbmc_project.Ipmi.Server execute "
                   f"yyyaya{{sv}} {NETFN_OEM} 0 {CMD_OEM} {len(request)} "
                   + " ".join(str(b) for b in request) + " 0")
    assert done.returncode == 0, done.stderr
    answer = json.loads(done.stdout)["data"][0]
    return answer[3], bytes(answer[4])


@pytest.fixture(scope="module")
def bmc(tmp_path_factory):
    board = EmulatedBmc(IMAGE, tmp_path_factory.mktemp("emulated-bmc"))
    try:
        seconds = board.boot()
        results["boot_seconds"] = round(seconds, 1)
        yield board
    finally:
        board.close()
        RESULTS.write_text(json.dumps(results, indent=1))


ALL_UNITS_ON = ("dropbear.socket phosphor-ipmi-net@eth0.socket phosphor-ipmi-net@eth1.socket "
                "bmcweb.socket start-ipkvm.service snmpd.service")


@pytest.fixture(autouse=True)
def services_back_on(bmc):
    """After each test, whatever it left: the provider's drop-ins gone and
    every service on again, from the console."""
    yield
    bmc.shell("rm -f /etc/systemd/system/*.d/tarvex-port.conf; systemctl daemon-reload; systemctl reset-failed; systemctl start " + ALL_UNITS_ON,
              timeout=120)


# ---------------------------------------------------------------------------
# Bytes: each request over real lanplus to the image and to the simulated
# BMC in the same unit states; the answers must be equal byte for byte.

BYTE_REQUESTS = [
    ("set power threshold", NETFN_OEM, CMD_OEM, oem(0x00, 0x58, 0x02)),
    ("get power threshold", NETFN_OEM, CMD_OEM, oem(0x01)),
    ("get power", NETFN_OEM, CMD_OEM, oem(0x02)),
    ("factory reset, selector 1 (no-op)", NETFN_OEM, CMD_OEM, oem(0x03, 0x01)),
    ("factory reset without selector", NETFN_OEM, CMD_OEM, oem(0x03)),
    ("firmware update", NETFN_OEM, CMD_OEM,
     oem(0x04, 0x00, 192, 0, 2, 1, 6) + b"fw.tar"),
    ("firmware update, name cut short", NETFN_OEM, CMD_OEM, oem(0x04, 0x00, 192, 0, 2, 1, 9, 0x41)),
    *[(f"service state {SERVICE_NAMES[s]}", NETFN_OEM, CMD_OEM, oem(0x05, s)) for s in SERVICES],
    ("service state, no such service", NETFN_OEM, CMD_OEM, oem(0x05, 0x05)),
    ("switch, no such service", NETFN_OEM, CMD_OEM, oem(0x06, 0x05, 0x01)),
    ("switch, no state byte", NETFN_OEM, CMD_OEM, oem(0x06, 0x00)),
    ("port of https (fixed)", NETFN_OEM, CMD_OEM, oem(0x07, HTTPS, 0xBB, 0x01)),
    ("port of kvm (fixed)", NETFN_OEM, CMD_OEM, oem(0x07, KVM, 0x0C, 0x17)),
    ("port of ssh, unchanged", NETFN_OEM, CMD_OEM, oem(0x07, SSH, 22, 0)),
    ("set password policy", NETFN_OEM, CMD_OEM, oem(0x08, 0x01, 0x0C)),
    ("get password policy", NETFN_OEM, CMD_OEM, oem(0x09)),
    ("unknown sub-command", NETFN_OEM, CMD_OEM, oem(0x0A)),
    ("short OEM request", NETFN_OEM, CMD_OEM, IANA[:2]),
    ("wrong IANA", NETFN_OEM, CMD_OEM, bytes([0x02, 0x00, 0x00, 0x05, 0x00])),
    ("MCU heartbeat", NETFN_APP, 0x67, b""),
    ("MCU set disk status", NETFN_APP, 0x65, b"\x01\x01"),
    ("MCU set disk status, one byte", NETFN_APP, 0x65, b"\x01"),
    ("MCU power status", NETFN_APP, 0x7A, b""),
    ("MCU power button", NETFN_APP, 0x78, b""),
    ("MCU power button, extra byte", NETFN_APP, 0x78, b"\x00"),
]


def image_unit_states(bmc):
    units = ["dropbear.socket", "system-dropbear.slice", "phosphor-ipmi-net@eth0.socket",
             "phosphor-ipmi-net@eth0.service", "phosphor-ipmi-net@eth1.socket",
             "phosphor-ipmi-net@eth1.service", "bmcweb.socket", "bmcweb.service",
             "start-ipkvm.service", "snmpd.service"]
    out = bmc.shell("systemctl is-active " + " ".join(units))[1].split()
    return dict(zip(units, out))


def test_every_command_answers_as_on_the_simulated_bmc(bmc):
    stand_ins = json.loads((REPO / "stack/bmc-image/stand-ins.json").read_text())
    stand_ins.pop("bmc_state")
    services = {name: {"parameters": parameters} for name, parameters in stand_ins.items()}
    services["bmc_state"] = {}
    services["user_manager"] = {"real": True}
    states = image_unit_states(bmc)
    build = Path(os.environ["TARVEX_BUILD_DIR"])
    image_answers = [bmc.lanplus_raw(netfn, cmd, data) for _, netfn, cmd, data in BYTE_REQUESTS]
    with SimulatedBmc(build_dir=build, providers=[build / "src/libtarvex.so.0"], lan=True,
                      services=services, units=states) as sim:
        sim_answers = [sim.lanplus_raw(netfn, cmd, data) for _, netfn, cmd, data in BYTE_REQUESTS]
    rows = []
    for (name, netfn, cmd, data), got, want in zip(BYTE_REQUESTS, image_answers, sim_answers):
        row = {"request": name, "bytes": f"{netfn:02x} {cmd:02x} {data.hex(' ')}",
               "image": [got[0], got[1].hex(" ")], "simulated": [want[0], want[1].hex(" ")]}
        rows.append(row)
    results["bytes"] = rows
    differ = [r for r in rows if r["image"] != r["simulated"]]
    assert all(r["image"][0] is not None for r in rows), rows
    assert not differ, json.dumps(differ, indent=1)


# ---------------------------------------------------------------------------
# Effects on the wire of 06 off and on, for every service.

@pytest.mark.parametrize("service", [SSH, HTTPS, KVM, SNMP], ids=lambda s: SERVICE_NAMES[s])
def test_switching_off_and_on_is_seen_on_the_wire(bmc, service):
    unit, port = SERVICES[service]
    before, answered = wait_probe(bmc, service, port, True)
    assert answered, before
    cc, data = bmc.lanplus_raw(NETFN_OEM, CMD_OEM, oem(0x06, service, 0x00))
    assert (cc, data) == (0, IANA + b"\x00")
    off, answered = wait_probe(bmc, service, port, False, timeout=15)
    off_state = is_active(bmc, unit)
    reported_off = service_state(bmc, service)
    cc_on, data_on = bmc.lanplus_raw(NETFN_OEM, CMD_OEM, oem(0x06, service, 0x01))
    on, answered_on = wait_probe(bmc, service, port, True)
    on_state = is_active(bmc, unit)
    results["wire"].append({"service": SERVICE_NAMES[service], "port": port, "before": before,
                            "06 off": off, "is-active after off": off_state,
                            "05 after off": list(reported_off),
                            "06 on": on, "is-active after on": on_state})
    assert not answered, off
    assert off_state in ("inactive", "failed"), off_state
    assert reported_off == (0, port)
    assert (cc_on, data_on) == (0, IANA + b"\x00")
    assert answered_on, on
    assert on_state == "active"
    assert service_state(bmc, service) == (1, port)


def test_switching_ipmi_off_over_its_own_session_is_answered(bmc):
    """The answer reaches the client, then the LAN door closes; the way
    back in is SSH with the image's test key."""
    before, answered = probe(bmc, IPMI, 623)
    assert answered, before
    cc, data = bmc.lanplus_raw(NETFN_OEM, CMD_OEM, oem(0x06, IPMI, 0x00))
    assert (cc, data) == (0, IANA + b"\x00")
    off, answered = wait_probe(bmc, IPMI, 623, False, timeout=20)
    off_state = is_active(bmc, "phosphor-ipmi-net@eth0.socket")
    assert not answered, off
    assert off_state == "inactive"
    assert inside_oem(bmc, 0x05, IPMI) == (0, IANA + b"\x00\x6f\x02")
    assert inside_oem(bmc, 0x06, IPMI, 0x01) == (0, IANA + b"\x00")
    on, answered = wait_probe(bmc, IPMI, 623, True)
    results["wire"].append({"service": "ipmi", "port": 623, "before": before,
                            "06 off": off, "is-active after off": off_state,
                            "06 on": on + " (06 on sent over SSH, ipmid's execute)",
                            "is-active after on": is_active(bmc, "phosphor-ipmi-net@eth0.socket")})
    assert answered, on


# ---------------------------------------------------------------------------
# 07: the new port takes effect when the service starts again.

def restart_over_lan(bmc, service):
    for state in (0x00, 0x01):
        answer = bmc.lanplus_raw(NETFN_OEM, CMD_OEM, oem(0x06, service, state))
        unit = SERVICES[service][0]
        assert answer == (0, IANA + b"\x00"), (state, answer, bmc.shell(
            f"systemctl status --no-pager {unit} | tail -12")[1])


@pytest.mark.parametrize("service,new_port", [(SSH, 2222), (SNMP, 1161)],
                         ids=["ssh", "snmp"])
def test_a_new_port_answers_after_the_restart(bmc, service, new_port):
    unit, port = SERVICES[service]
    request = oem(0x07, service, new_port & 0xFF, new_port >> 8)
    assert bmc.lanplus_raw(NETFN_OEM, CMD_OEM, request) == (0, IANA + b"\x00")
    drop_in = bmc.shell(f"cat /etc/systemd/system/{unit}.d/*.conf")[1]
    restart_over_lan(bmc, service)
    new, new_answers = wait_probe(bmc, service, new_port, True)
    old, old_answers = probe(bmc, service, port)
    reported = service_state(bmc, service)
    # Back to the old port, and the service with it.
    back = oem(0x07, service, port & 0xFF, port >> 8)
    assert bmc.lanplus_raw(NETFN_OEM, CMD_OEM, back) == (0, IANA + b"\x00")
    restart_over_lan(bmc, service)
    again, again_answers = wait_probe(bmc, service, port, True)
    results["wire"].append({"service": SERVICE_NAMES[service], "07 to": new_port,
                            "drop-in": drop_in.strip(), "new port": new, "old port": old,
                            "05": list(reported), "back on the old port": again})
    assert str(new_port) in drop_in
    assert new_answers, new
    assert not old_answers, old
    assert reported == (1, new_port)
    assert again_answers, again


def test_a_new_ipmi_port_answers_lanplus_there_and_not_on_623(bmc):
    assert bmc.lanplus_raw(NETFN_OEM, CMD_OEM, oem(0x07, IPMI, 0x5E, 0x18)) == (0, IANA + b"\x00")
    # Off over the LAN (answered), on again from inside: the socket comes
    # back on the new port.
    assert bmc.lanplus_raw(NETFN_OEM, CMD_OEM, oem(0x06, IPMI, 0x00)) == (0, IANA + b"\x00")
    wait_probe(bmc, IPMI, 623, False, timeout=20)
    assert inside_oem(bmc, 0x06, IPMI, 0x01) == (0, IANA + b"\x00")
    new, new_answers = wait_probe(bmc, IPMI, 6238, True)
    old, old_answers = probe(bmc, IPMI, 623)
    reported = service_state(bmc, IPMI, port=6238)
    # Back to 623 over the new port's session.
    assert bmc.lanplus_raw(NETFN_OEM, CMD_OEM, oem(0x07, IPMI, 0x6F, 0x02), port=6238) == \
        (0, IANA + b"\x00")
    assert bmc.lanplus_raw(NETFN_OEM, CMD_OEM, oem(0x06, IPMI, 0x00), port=6238) == \
        (0, IANA + b"\x00")
    wait_probe(bmc, IPMI, 6238, False, timeout=20)
    assert inside_oem(bmc, 0x06, IPMI, 0x01) == (0, IANA + b"\x00")
    again, again_answers = wait_probe(bmc, IPMI, 623, True)
    results["wire"].append({"service": "ipmi", "07 to": 6238, "new port": new,
                            "old port": old, "05": list(reported),
                            "back on the old port": again})
    assert new_answers, new
    assert not old_answers, old
    assert reported == (1, 6238)
    assert again_answers, again


# ---------------------------------------------------------------------------
# 05 under real systemd.

def test_state_of_a_socket_with_a_running_accept_instance(bmc):
    """dropbear.socket with a connection's dropbear@ instance running:
    the socket stays active and 05 reads active."""
    session = bmc.ssh("sleep 1; systemctl list-units --no-legend 'dropbear@*.service'; "
                      "systemctl is-active dropbear.socket")
    assert session.returncode == 0, session.stderr
    instances, socket_state = session.stdout.strip().rsplit("\n", 1)
    state, port = service_state(bmc, SSH)
    results["state"]["socket with an Accept=yes instance"] = {
        "instances": instances.strip(), "is-active": socket_state, "05": [state, port]}
    assert "running" in instances
    assert socket_state == "active"
    assert (state, port) == (1, 22)


def test_state_of_a_failed_unit(bmc):
    """snmpd.service made to fail at its start (a runtime drop-in whose
    daemon exits 1): systemd says failed, 05 reads inactive; the unit
    starts again once the drop-in is gone."""
    bmc.check_shell("mkdir -p /run/systemd/system/snmpd.service.d && printf "
                    "'[Service]\\nExecStart=\\nExecStart=/bin/false\\nType=simple\\n"
                    "Restart=no\\n' >/run/systemd/system/snmpd.service.d/fail.conf && "
                    "systemctl daemon-reload")
    bmc.shell("systemctl restart snmpd.service; sleep 2")
    failed = is_active(bmc, "snmpd.service")
    state, port = service_state(bmc, SNMP)
    # 06 on of a failed unit: is-active is not "active", so it is started;
    # systemctl's start of a simple service succeeds once the process is
    # forked (0x00), and the daemon's exit fails the unit again after.
    cc, data = bmc.lanplus_raw(NETFN_OEM, CMD_OEM, oem(0x06, SNMP, 0x01))
    time.sleep(2)
    failed_again = is_active(bmc, "snmpd.service")
    bmc.check_shell("rm -r /run/systemd/system/snmpd.service.d && systemctl daemon-reload && "
                    "systemctl reset-failed snmpd.service && systemctl start snmpd.service")
    results["state"]["failed unit"] = {"is-active": failed, "05": [state, port],
                                       "06 on": [cc, data.hex(" ")],
                                       "is-active after 06 on": failed_again}
    assert failed == "failed"
    assert (state, port) == (0, 161)
    assert (cc, data) == (0, IANA + b"\x00")
    assert failed_again == "failed"
    assert is_active(bmc, "snmpd.service") == "active"


# ---------------------------------------------------------------------------
# Factory reset: the state manager stand-in's `systemctl reboot`.

def test_factory_reset_reboots_the_board_and_it_comes_back(bmc):
    boot_id = bmc.check_shell("cat /proc/sys/kernel/random/boot_id").strip()
    started = time.monotonic()
    cc, data = bmc.lanplus_raw(NETFN_OEM, CMD_OEM, oem(0x03, 0x00))
    assert (cc, data) == (0, IANA)
    seconds = bmc.wait_reboot(previous_boot_id=boot_id)
    new_id = bmc.check_shell("cat /proc/sys/kernel/random/boot_id").strip()
    results["factory_reset"] = {"seconds_to_answering_again": round(time.monotonic() - started, 1),
                                "boot": round(seconds, 1)}
    assert new_id != boot_id
    assert bmc.lanplus_raw(NETFN_APP, 0x01)[0] == 0


# ---------------------------------------------------------------------------
# Alignment: no fix-up of user space in the whole run.

def test_no_unaligned_access_was_fixed_up(bmc):
    alignment = bmc.check_shell("cat /proc/cpu/alignment")
    results["alignment"] = alignment
    found = re.search(r"^User:\s+(\d+)$", alignment, re.M)
    assert found, alignment
    assert found.group(1) == "0", alignment
