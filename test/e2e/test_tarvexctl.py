"""tarvexctl against the simulated BMC through the real `ipmitool -I dummy`:
human and JSON output, a refused request, an unreachable BMC and a LAN
session below the privilege a command needs."""

import json
import os
import subprocess

import pytest

from sim.knobs import FAILURE
from sim.process import PYTHON


class Run:
    def __init__(self, done):
        self.status = done.returncode
        self.out = done.stdout
        self.err = done.stderr

    def json(self):
        return json.loads(self.out)


@pytest.fixture
def tarvexctl(tool_path):
    """Runs `tarvexctl -I dummy ARGS` against a BMC's socket."""

    def run(bmc_or_socket, *args, stdin=""):
        socket = getattr(bmc_or_socket, "socket_path", bmc_or_socket)
        env = {k: v for k, v in os.environ.items()
               if k not in ("TARVEX_IANA", "TARVEX_IPMITOOL")}
        env["IPMI_DUMMY_SOCK"] = str(socket)
        done = subprocess.run(
            [PYTHON, str(tool_path), "-I", "dummy"] + [str(a) for a in args],
            input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            universal_newlines=True, env=env, timeout=120,
        )
        return Run(done)

    return run


@pytest.fixture
def bmc(make_bmc, libtarvex):
    return make_bmc(providers=[libtarvex], units={
        "dropbear.socket": "active",
        "phosphor-ipmi-net@eth0.socket": "inactive",
        "phosphor-ipmi-net@eth1.socket": "active",
        "bmcweb.socket": "active",
        "start-ipkvm.service": "inactive",
        "snmpd.service": "active",
    })


def test_service_table(bmc, tarvexctl):
    result = tarvexctl(bmc, "service", "status")
    assert (result.status, result.err) == (0, "")
    assert result.out.splitlines() == [
        "SERVICE  NAME               STATE     PORT",
        "ssh      SSH server         enabled   22",
        "ipmi     IPMI over LAN      disabled  623",
        "https    HTTPS web server   enabled   443",
        "kvm      KVM                disabled  5900",
        "snmp     SNMP agent         enabled   161",
    ]


def test_service_table_in_json(bmc, tarvexctl):
    result = tarvexctl(bmc, "--json", "service", "status")
    assert result.status == 0
    got = result.json()
    assert got["ok"] is True
    assert [(s["service"], s["active"], s["state"], s["port"]) for s in got["services"]] == [
        ("ssh", True, "enabled", 22), ("ipmi", False, "disabled", 623),
        ("https", True, "enabled", 443), ("kvm", False, "disabled", 5900),
        ("snmp", True, "enabled", 161),
    ]


def test_disable_and_enable_switch_the_units(bmc, tarvexctl):
    result = tarvexctl(bmc, "service", "disable", "https")
    assert (result.status, result.out) == (0, "HTTPS web server (https) disabled\n")
    assert bmc.unit_state("bmcweb.socket") == "inactive"
    result = tarvexctl(bmc, "--json", "service", "enable", "kvm")
    assert result.status == 0
    assert result.json()["enabled"] is True and result.json()["service"] == "kvm"
    assert bmc.unit_state("start-ipkvm.service") == "active"
    assert "kvm      KVM                enabled   5900" in tarvexctl(bmc, "service", "status").out


@pytest.mark.parametrize("service,port,file_name,line", [
    ("ssh", 2222, "dropbear.socket", "ListenStream=2222"),
    ("ipmi", 6230, "phosphor-ipmi-net@.socket", "ListenDatagram=6230"),
    ("snmp", 1161, None, None),
])
def test_port_change_is_read_back(bmc, tarvexctl, service, port, file_name, line):
    result = tarvexctl(bmc, "--raw", "service", "port", service, port)
    assert result.status == 0
    assert "< cc 0x00 data: " in result.out
    if file_name is not None:
        assert line in bmc.unit_file(file_name).read_text().splitlines()
    got = tarvexctl(bmc, "--json", "service", "status", service).json()
    assert got["services"][0]["port"] == port


# What an administrator saw succeed before: a start that failed and a port
# change with the unit file missing or without a port line.
@pytest.mark.parametrize("argv, units, unit_files, fail, words", [
    (["service", "enable", "kvm"], {"start-ipkvm.service": "inactive"}, {},
     "start:start-ipkvm.service", ["units failed", "systemctl status"]),
    (["service", "port", "snmp", "1161"], {}, {"snmpd.service": None}, "",
     ["could not write the port", "exists"]),
    (["service", "port", "ssh", "2222"], {}, {"dropbear.socket": "[Socket]\nAccept=yes\n"}, "",
     ["could not write the port", "port line"]),
])
def test_a_failure_on_the_bmc_is_refused_with_what_to_check(
        make_bmc, libtarvex, tarvexctl, argv, units, unit_files, fail, words):
    bmc = make_bmc(providers=[libtarvex], units=units, unit_files=unit_files,
                   env={"SIM_SYSTEMCTL_FAIL": fail})
    files = {name: bmc.unit_file(name).read_bytes() if bmc.unit_file(name).exists() else None
             for name in ("dropbear.socket", "snmpd.service")}
    result = tarvexctl(bmc, *argv)
    assert (result.status, result.out) == (1, "")
    message = result.err.splitlines()
    assert len(message) == 1
    assert message[0].startswith(
        "tarvexctl: the BMC refused the request with completion code 0xC1 (invalid command): ")
    for word in words:
        assert word in message[0]
    assert bmc.unit_state("start-ipkvm.service") == units.get("start-ipkvm.service", "active")
    assert {name: bmc.unit_file(name).read_bytes() if bmc.unit_file(name).exists() else None
            for name in files} == files


def test_raw_shows_what_went_over_the_wire(bmc, tarvexctl, iana):
    result = tarvexctl(bmc, "--raw", "service", "status", "ssh")
    prefix = " ".join("%02x" % b for b in (iana & 0xFF, (iana >> 8) & 0xFF, iana >> 16))
    assert result.out.splitlines()[1:3] == [
        "> netfn 0x2e cmd 0x05 data: %s 05 00" % prefix,
        "< cc 0x00 data: %s 01 16 00" % prefix,
    ]


def test_wrong_iana_is_refused_with_its_status_and_message(bmc, tarvexctl, iana):
    wrong = iana ^ 0x010101
    result = tarvexctl(bmc, "--iana", wrong, "service", "status", "ssh")
    assert result.status == 1
    assert result.err.splitlines() == [
        "tarvexctl: the BMC refused a service query: check that the IANA number "
        "(--iana or TARVEX_IANA, now 0x%06X) is the BMC's, then look at the "
        "BMC's journal" % wrong
    ]
    result = tarvexctl(bmc, "--iana", wrong, "--json", "service", "enable", "ssh")
    assert result.status == 1
    got = result.json()
    assert (got["ok"], got["error"], got["completion_code"]) == (False, "refused", 0xC1)


def test_unreachable_bmc(tarvexctl, tmp_path):
    result = tarvexctl(tmp_path / "no-bmc.sock", "power", "get")
    assert result.status == 3
    assert result.out == ""
    assert result.err.splitlines() == [
        "tarvexctl: no answer from the BMC: dummy failed on connect(): : No such "
        "file or directory; check the connection options (-I, -H, -U, -E or -f) "
        "and that the BMC is up"
    ]
    result = tarvexctl(tmp_path / "no-bmc.sock", "--json", "service", "status")
    assert result.status == 3 and result.json()["error"] == "transport"


@pytest.fixture
def oem_bmc(make_bmc, libtarvex):
    return make_bmc(providers=[libtarvex], services={
        "object_mapper": {},
        "psu_sensors": {},
        "inband": {"parameters": {"power_thd": 300}},
        "user_manager": {"parameters": {"complexity": 3, "min_length": 8}},
        "software_updater": {},
        "bmc_state": {},
        "download": {"parameters": {"notify": False}},
    })


def test_power_reading(oem_bmc, tarvexctl):
    result = tarvexctl(oem_bmc, "power", "get")
    assert (result.status, result.out, result.err) == (0, "Power input: 635 W\n", "")
    got = tarvexctl(oem_bmc, "--json", "power", "get").json()
    assert (got["ok"], got["power_watts"], got["completion_code"]) == (True, 635, 0)


def test_threshold_set_then_get(oem_bmc, tarvexctl):
    assert tarvexctl(oem_bmc, "threshold", "get").out == "Power threshold: 300 W\n"
    result = tarvexctl(oem_bmc, "threshold", "set", 450)
    assert (result.status, result.out) == (0, "Power threshold set to 450 W\n")
    assert [c["args"] for c in oem_bmc.service("inband").calls("SetPower")] == [[450]]
    got = tarvexctl(oem_bmc, "--json", "threshold", "get").json()
    assert got["threshold_watts"] == 450


def test_password_policy_set_then_get(oem_bmc, tarvexctl):
    result = tarvexctl(oem_bmc, "password-policy", "get")
    assert result.out == "Password complexity level: 3\nMinimum password length: 8\n"
    result = tarvexctl(oem_bmc, "password-policy", "set", 9, 0)
    assert result.status == 0
    assert "warning: the BMC stores level 4, minimum length 6" in result.err
    got = tarvexctl(oem_bmc, "--json", "password-policy", "get").json()
    assert (got["level"], got["min_length"]) == (4, 6)


def test_factory_reset_asks_then_resets(oem_bmc, tarvexctl):
    updater = oem_bmc.service("software_updater")
    result = tarvexctl(oem_bmc, "factory-reset", stdin="no\n")
    assert result.status == 5 and updater.calls("Reset") == []
    result = tarvexctl(oem_bmc, "factory-reset", stdin="yes\n")
    assert result.status == 0
    assert "Factory reset requested" in result.out
    assert len(updater.calls("Reset")) == 1
    sets = oem_bmc.service("bmc_state").calls("Set")
    assert sets and sets[-1]["args"][1] == "RequestedBMCTransition"


def test_firmware_update_reaches_the_download_service(oem_bmc, tarvexctl):
    result = tarvexctl(oem_bmc, "--json", "--no-tftp-check", "firmware", "update",
                       "192.168.1.10", "fw.tar")
    assert result.status == 0
    got = result.json()
    assert (got["server"], got["file"], got["download"]) == ("192.168.1.10", "fw.tar", "requested")
    calls = oem_bmc.service("download").calls("DownloadViaTFTP")
    assert [c["args"] for c in calls] == [["fw.tar", "192.168.1.10"]]


def test_refused_by_a_failing_service(oem_bmc, tarvexctl):
    oem_bmc.service("inband").set_knobs({"errors": [
        {"member": "GetAll", "name": FAILURE}]})
    result = tarvexctl(oem_bmc, "threshold", "get")
    assert result.status == 1 and result.out == ""
    assert result.err.startswith(
        "tarvexctl: the BMC refused the request with completion code 0xC1 (invalid command)")
    got = tarvexctl(oem_bmc, "--json", "--raw", "threshold", "get").json()
    assert got["error"] == "refused"
    assert got["exchanges"][0]["completion_code"] == 0xC1


@pytest.fixture
def mcu_bmc(make_bmc, libtarvex):
    return make_bmc(providers=[libtarvex], services={
        "mcu": {"parameters": {"voltageState": 5, "powerButtonState": 1, "confirm": True}},
    })


def test_mcu_reads(mcu_bmc, tarvexctl):
    result = tarvexctl(mcu_bmc, "mcu", "heartbeat")
    assert (result.status, result.err) == (0, "")
    assert "MCU heartbeat acknowledged" in result.out
    result = tarvexctl(mcu_bmc, "mcu", "power-status")
    assert result.out.startswith("MCU power (voltage) state: 0x05")
    got = tarvexctl(mcu_bmc, "--json", "mcu", "power-button").json()
    assert (got["ok"], got["power_button_status"]) == (True, 0x00)


def test_mcu_disk_status_confirmed(mcu_bmc, tarvexctl):
    result = tarvexctl(mcu_bmc, "--json", "mcu", "disk-status", 2, 1)
    assert result.status == 0
    assert result.json()["confirmed"] is True


def test_mcu_disk_status_unconfirmed_is_refused(make_bmc, libtarvex, tarvexctl):
    bmc = make_bmc(providers=[libtarvex], services={"mcu": {}})
    result = tarvexctl(bmc, "mcu", "disk-status", 2, 1)
    assert result.status == 1 and result.out == ""
    assert result.err.splitlines() == [
        "tarvexctl: the BMC refused the request with completion code 0xFF "
        "(unspecified error): the MCU did not confirm within 3 seconds: check "
        "the MCU service, then retry"
    ]


# The bridge speaks for the LAN channel eth0 at a session's privilege; the
# real host enforces the OEM command's Administrator and the MCU commands'
# User there (from inside the BMC every request runs at Administrator).
D4_POWER = ("tarvexctl: the BMC refused the request with completion code 0xD4 "
            "(insufficient privilege level): this command needs Administrator "
            "privilege: over LAN, an Administrator account (-L ADMINISTRATOR); in-band, "
            "the host's RestrictionMode may be on and the BMC's ipmid allowlist without "
            "this command")


@pytest.mark.parametrize("privilege, power, heartbeat", [
    pytest.param(1, (1, "", D4_POWER), 1, id="callback"),
    pytest.param(2, (1, "", D4_POWER), 0, id="user"),
    pytest.param(3, (1, "", D4_POWER), 0, id="operator"),
    pytest.param(4, (0, "Power input: 635 W\n", ""), 0, id="administrator"),
])
def test_a_lan_session_below_administrator_is_told_to_raise_it(
        make_bmc, libtarvex, tarvexctl, privilege, power, heartbeat):
    bmc = make_bmc(providers=[libtarvex],
                   bridge_channel={"name": "eth0", "privilege": privilege},
                   services={"object_mapper": {}, "psu_sensors": {}, "mcu": {}})
    result = tarvexctl(bmc, "power", "get")
    assert (result.status, result.out, result.err.rstrip("\n")) == power
    if power[0]:
        # Refused by the host's router: the sensors were never read.
        assert bmc.service("psu_sensors").calls("Get") == []
    assert tarvexctl(bmc, "mcu", "heartbeat").status == heartbeat


def test_switching_ipmi_off_reads_back_after_the_stops_that_follow_the_answer(
        make_bmc, libtarvex, tarvexctl):
    # In-band: the units of IPMI over LAN stop a second after the answer;
    # the read-back waits for them instead of calling the switch failed.
    bmc = make_bmc(providers=[libtarvex], units={
        "phosphor-ipmi-net@eth0.socket": "active", "phosphor-ipmi-net@eth0.service": "active",
        "phosphor-ipmi-net@eth1.socket": "active", "phosphor-ipmi-net@eth1.service": "active"})
    result = tarvexctl(bmc, "--json", "service", "disable", "ipmi")
    assert result.status == 0, result.err
    got = result.json()
    assert (got["enabled"], got["changed"], got["read_back"]) == \
        (False, True, {"active": False, "port": 623})
    assert bmc.unit_state("phosphor-ipmi-net@eth0.socket") == "inactive"
