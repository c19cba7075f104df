"""The LAN door, as administrators reach a BMC: real `ipmitool -I lanplus`
from a network namespace of its own, RMCP+ sessions (RAKP, HMAC-SHA256,
AES-128) with the real netipmid, which checks the account through the
host's user layer and PAM and forwards each request to the real ipmid with
libtarvex loaded. Every documented frame and the MCU commands answer as
through the bridge; the privilege of each account and each -L level is
the host's and netipmid's own; the service manager ends and starts
netipmid with its units."""

import time

import pytest

from sim.client import parse_ipmitool_raw, raw_command
from sim.errors import BmcError
from sim.protocol import (APP, GET_HEART_BEAT_SIGNAL, GET_POWER_BUTTON_STATUS, GET_POWER_STATUS,
                          OEM, OEM_CMD, SET_HARD_DISH_STATUS, iana_bytes)
from test_worked_frames import BACKENDS, DOCUMENTED_SERVICES, FRAMES

NO_SESSION = "Unable to establish IPMI v2 / RMCP+ session"
LAN_SERVICES = dict(DOCUMENTED_SERVICES,
                    mcu={"parameters": {"confirm": True, "voltageState": 3,
                                        "powerButtonState": 1}})
# The session privilege levels of ipmitool's -L, lowest first, and the
# highest each account may take.
LEVELS = ["USER", "OPERATOR", "ADMINISTRATOR"]
ACCOUNT_LEVEL = {"user": "USER", "operator": "OPERATOR", "admin": "ADMINISTRATOR"}


@pytest.fixture
def lan_bmc(make_bmc, libtarvex):
    def up(services=LAN_SERVICES, **kwargs):
        return make_bmc(providers=[libtarvex], services=services, lan=True, **kwargs)
    return up


def shown(cc, data):
    """What ipmitool raw shows of an answer: the data of a 0x00 only."""
    return (cc, data) if cc == 0 else (cc, b"")


@pytest.mark.parametrize("frame", FRAMES, ids=[f.name for f in FRAMES])
def test_worked_frame_over_lanplus_answers_as_through_the_bridge(lan_bmc, iana, frame):
    bmc = lan_bmc()
    data = iana_bytes(iana) + frame.request[3:] if frame.netfn == OEM \
        else frame.request
    expected = shown(frame.cc, iana_bytes(iana) + frame.answer[3:]
                     if frame.netfn == OEM else frame.answer)
    assert bmc.lanplus_raw(frame.netfn, frame.cmd, data) == expected
    assert bmc.ipmitool_raw(frame.netfn, frame.cmd, data) == expected


@pytest.mark.parametrize("cmd, data", [
    pytest.param(GET_HEART_BEAT_SIGNAL, b"", id="heart-beat"),
    pytest.param(SET_HARD_DISH_STATUS, b"\x03\x01", id="set-hard-dish"),
    pytest.param(GET_POWER_STATUS, b"", id="power-status"),
    pytest.param(GET_POWER_BUTTON_STATUS, b"", id="power-button"),
])
def test_mcu_command_over_lanplus_answers_as_through_the_bridge(lan_bmc, cmd, data):
    bmc = lan_bmc()
    # A fresh BMC each way: the heart beat counts and the disk state sticks.
    over_lan = bmc.lanplus_raw(APP, cmd, data)
    assert over_lan == bmc.ipmitool_raw(APP, cmd, data)
    assert over_lan[0] == 0x00


def test_every_oem_sub_command_over_lanplus(lan_bmc, oem):
    """The ten sub-commands, each once, on one BMC over one door: the
    frames above cover the documented values, this the whole range."""
    bmc = lan_bmc()
    answers = {sub: bmc.lanplus_raw(OEM, OEM_CMD, oem(*body))
               for sub, body in [(0x00, (0x00, 0x2C, 0x01)), (0x01, (0x01,)), (0x02, (0x02,)),
                                 (0x03, (0x03, 0x01)),
                                 (0x04, (0x04, 0, 192, 168, 1, 10, 1, 0x66)),
                                 (0x05, (0x05, 0x00)), (0x06, (0x06, 0x04, 0x01)),
                                 (0x07, (0x07, 0x04, 0xA1, 0x00)), (0x08, (0x08, 0x03, 0x0A)),
                                 (0x09, (0x09,))]}
    iana = oem()
    assert answers == {
        0x00: (0, iana), 0x01: (0, iana + b"\x2c\x01"), 0x02: (0, iana + b"\x7b\x02"),
        0x03: (0, iana), 0x04: (0, iana + b"\x00\x00"), 0x05: (0, iana + b"\x01\x16\x00"),
        0x06: (0, iana + b"\x00"), 0x07: (0, iana + b"\x00"), 0x08: (0, iana),
        0x09: (0, iana + b"\x03\x0a"),
    }


def test_ipmitool_chooses_a_cipher_suite_from_the_hosts_list(lan_bmc):
    bmc = lan_bmc()
    done = bmc.lanplus("mc", "info", cipher=None)
    assert done.returncode == 0, done.stderr
    assert "Device ID" in done.stdout


# What the LAN door itself asks, as (destination, member): netipmid looks up
# each session's channel through the mapper, its user layer reads the
# accounts, and the mapper stand-in introspects the services it is asked
# about. The provider's calls for the commands here are none of these.
MAPPER, USERS = "xyz.openbmc_project.ObjectMapper", "xyz.openbmc_project.User.Manager"
# ipmid's own Get Device ID, which ipmitool sends with every session,
# reads the BMC state manager's CurrentBMCState (found with the mapper's
# GetSubTree), which the provider only ever sets.
DOOR_CALLS = {(MAPPER, "GetSubTree"), (MAPPER, "GetObject"), (USERS, "GetManagedObjects"),
              (USERS, "GetAll"), ("xyz.openbmc_project.State.BMC", "Get")}


def provider_calls(calls):
    """The calls the bus routed to the back-ends, without the door's own."""
    return [c for c in calls if (c[0], c[2]) not in DOOR_CALLS and c[2] != "Introspect"]


def test_privilege_matrix_over_real_sessions(lan_bmc, oem, bus_monitor):
    """Each account at each -L level: a level above the account's own gets
    no session; below Administrator the OEM command is refused by the host
    with nothing reaching a service or systemctl; the MCU commands answer
    at User and above."""
    bmc = lan_bmc()
    mon = bus_monitor(bmc, BACKENDS)
    # One sub-command that asks systemctl, one that reads a D-Bus property.
    state, policy = oem(0x05, 0x01), oem(0x09)
    results = {}
    for account, own in ACCOUNT_LEVEL.items():
        for level in LEVELS:
            if (account, level) == ("admin", "ADMINISTRATOR"):
                continue
            done = bmc.lanplus(*raw_command(OEM, OEM_CMD, state),
                               user=account, privilege=level)
            if LEVELS.index(level) > LEVELS.index(own):
                assert done.returncode != 0
                assert NO_SESSION in done.stderr, (account, level, done.stderr)
                results[account, level] = "no session"
                continue
            results[account, level] = parse_ipmitool_raw(
                done.returncode, done.stdout, done.stderr)[0]
            assert bmc.lanplus_raw(OEM, OEM_CMD, policy, user=account,
                                   privilege=level)[0] == results[account, level]
            assert bmc.lanplus_raw(APP, GET_HEART_BEAT_SIGNAL, user=account, privilege=level) == (
                0, b"\x07\x67"), (account, level)
    assert results == {
        ("user", "USER"): 0xD4, ("user", "OPERATOR"): "no session",
        ("user", "ADMINISTRATOR"): "no session",
        ("operator", "USER"): 0xD4, ("operator", "OPERATOR"): 0xD4,
        ("operator", "ADMINISTRATOR"): "no session",
        ("admin", "USER"): 0xD4, ("admin", "OPERATOR"): 0xD4,
    }
    assert provider_calls(mon.calls()) == []
    assert bmc.systemctl_calls() == []
    # The same requests at Administrator reach systemctl and the user manager.
    assert bmc.lanplus_raw(OEM, OEM_CMD, state, privilege="ADMINISTRATOR") == (
        0, oem(0x01, 0x6F, 0x02))
    assert bmc.lanplus_raw(OEM, OEM_CMD, policy, privilege="ADMINISTRATOR") == (
        0, oem(0x03, 0x08))
    assert bmc.systemctl_calls() == ["is-active phosphor-ipmi-net@eth0.socket"]
    assert provider_calls(mon.calls()) == [
        (USERS, "org.freedesktop.DBus.Properties", "Get")] * 2


@pytest.mark.parametrize("user, password", [
    pytest.param("admin", "not-the-password", id="wrong-password"),
    pytest.param("nosuchuser", "whatever", id="unknown-user"),
    pytest.param("disabled", None, id="disabled-account"),
    pytest.param("outsider", None, id="not-in-the-ipmi-group"),
])
def test_accounts_the_host_refuses_get_no_session(lan_bmc, oem, user, password):
    bmc = lan_bmc()
    started = time.monotonic()
    done = bmc.lanplus(*raw_command(OEM, OEM_CMD, oem(0x05, 0x01)),
                       user=user, password=password)
    assert done.returncode != 0
    assert NO_SESSION in done.stderr
    assert bmc.systemctl_calls() == []
    # PAM's nodelay: a failed check does not hold the door for seconds.
    assert time.monotonic() - started < 10
    assert bmc.lanplus_raw(APP, GET_HEART_BEAT_SIGNAL) == (0, b"\x07\x67")


def test_the_service_manager_ends_and_starts_netipmid_with_its_unit(lan_bmc):
    bmc = lan_bmc()
    first = bmc.netipmid.proc.pid
    done = subprocess_systemctl(bmc, "stop", "phosphor-ipmi-net@eth0.service")
    assert done == 0
    assert not bmc.netipmid.running()
    assert NO_SESSION in bmc.lanplus("mc", "info", extra=["-N", "1", "-R", "1"]).stderr
    assert subprocess_systemctl(bmc, "start", "phosphor-ipmi-net@eth0.socket") == 0
    assert bmc.netipmid.running() and bmc.netipmid.proc.pid != first
    assert bmc.lanplus("mc", "info").returncode == 0


def subprocess_systemctl(bmc, *args):
    """Runs the systemctl stand-in as the daemon does, with its environment."""
    import subprocess  # pylint: disable=import-outside-toplevel
    return subprocess.run([str(bmc.bin_dir / "systemctl"), *args], env=bmc.daemon_env(),
                          capture_output=True, check=False, timeout=60).returncode


def test_no_helper_may_take_netipmids_channel_name(lan_bmc):
    bmc = lan_bmc()
    with pytest.raises(BmcError):
        bmc.session_client("eth0")


def test_switching_ipmi_over_lan_off_over_lan_gets_its_answer(lan_bmc, oem):
    """The answer leaves before netipmid goes: the requester has it within
    2 s, then IPMI over LAN is off (read back through the bridge), and it
    can be switched on again from there."""
    bmc = lan_bmc()
    started = time.monotonic()
    answer = bmc.lanplus_raw(OEM, OEM_CMD, oem(0x06, 0x01, 0x00))
    took = time.monotonic() - started
    assert answer == (0, oem(0x00))
    assert took < 2.0
    deadline = time.monotonic() + 10
    while bmc.netipmid.running() and time.monotonic() < deadline:
        time.sleep(0.02)
    assert not bmc.netipmid.running()
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(0x05, 0x01)) == (0, oem(0x00, 0x6F, 0x02))
    assert NO_SESSION in bmc.lanplus("mc", "info", extra=["-N", "1", "-R", "1"]).stderr
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(0x06, 0x01, 0x01)) == (0, oem(0x00))
    assert bmc.lanplus_raw(OEM, OEM_CMD, oem(0x05, 0x01)) == (0, oem(0x01, 0x6F, 0x02))


IPMI_UNITS = ["phosphor-ipmi-net@eth0.socket", "phosphor-ipmi-net@eth0.service",
              "phosphor-ipmi-net@eth1.socket", "phosphor-ipmi-net@eth1.service"]


def test_a_switch_on_right_after_a_switch_off_over_lan_stays(lan_bmc, oem):
    """Off over lanplus, then on through the bridge before the stops that
    follow the first answer have run: both answer 0x00, and the later one is
    the state that stays. Nothing is stopped, netipmid keeps running and
    answers."""
    bmc = lan_bmc()
    assert bmc.lanplus_raw(OEM, OEM_CMD, oem(0x06, 0x01, 0x00)) == (0, oem(0x00))
    off_answered = time.monotonic()
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(0x06, 0x01, 0x01)) == (0, oem(0x00))
    # Within the second the stops wait for after the first answer.
    assert time.monotonic() - off_answered < 1.0
    time.sleep(2.5)
    assert {bmc.unit_state(u) for u in IPMI_UNITS} == {"active"}
    assert not [c for c in bmc.systemctl_calls() if c.startswith("stop")]
    assert bmc.netipmid.running()
    assert bmc.lanplus_raw(OEM, OEM_CMD, oem(0x05, 0x01)) == (0, oem(0x01, 0x6F, 0x02))


@pytest.mark.parametrize("user, level", [("user", "USER"), ("operator", "OPERATOR")])
def test_below_administrator_every_frame_is_refused_unseen_over_lanplus(
        lan_bmc, iana, bus_monitor, user, level):
    """Every documented OEM frame from a real session below Administrator:
    0xD4 from the host, nothing read or written behind it. (Callback, which
    no account here has, is covered through execute in
    test_worked_frames.)"""
    bmc = lan_bmc()
    mon = bus_monitor(bmc, BACKENDS)
    for frame in FRAMES:
        if frame.netfn != OEM:
            continue
        data = iana_bytes(iana) + frame.request[3:]
        assert bmc.lanplus_raw(frame.netfn, frame.cmd, data, user=user,
                               privilege=level) == (0xD4, b""), frame.name
    assert provider_calls(mon.calls()) == []
    assert bmc.systemctl_calls() == []
    assert bmc.service("download").calls(member="DownloadViaTFTP") == []


def test_the_power_reading_survives_switching_ipmi_over_lan_off_and_on(lan_bmc, oem):
    """The real mapper drops every path no service is listed on whenever any
    peer leaves the bus, netipmid included: the power sensors' parent
    node with them, though its sensors stay. The reading does not depend on
    that node."""
    bmc = lan_bmc()
    power = (0, oem(0x7B, 0x02))
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(0x02)) == power
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(0x06, 0x01, 0x00)) == (0, oem(0x00))
    deadline = time.monotonic() + 10
    while bmc.netipmid.running() and time.monotonic() < deadline:
        time.sleep(0.02)
    assert not bmc.netipmid.running()
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(0x02)) == power
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(0x06, 0x01, 0x01)) == (0, oem(0x00))
    assert bmc.lanplus_raw(OEM, OEM_CMD, oem(0x02)) == power
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(0x02)) == power
