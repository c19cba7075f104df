"""The MCU status commands and the MCU response object, through the real
daemon, real ipmitool and busctl: the simulated MCU service records every
signal of the library's object from before loading on, and every Get it
answers."""

import json
import signal
import subprocess
import time

import dbus.bus
import dbus.lowlevel
import pytest

from sim.daemon_words import escaped_exceptions
from sim.knobs import FAILURE
from sim.protocol import (APP, GET_HEART_BEAT_SIGNAL, GET_POWER_BUTTON_STATUS, GET_POWER_STATUS,
                          IPMI_HOST_NAME, PRIV_CALLBACK, PRIV_USER, SET_HARD_DISH_STATUS,
                          iana_bytes)

MCU_COMMANDS = [SET_HARD_DISH_STATUS, GET_HEART_BEAT_SIGNAL, GET_POWER_BUTTON_STATUS,
                GET_POWER_STATUS]
RESPONSE_NAME = "xyz.openbmc_project.MCU.response"
MCU_PATH = "/xyz/openbmc_project/state/mcu"
MCU_IFACE = "xyz.openbmc_project.State.mcu"
PROPERTIES_IFACE = "org.freedesktop.DBus.Properties"
BUTTON_MESSAGE = "===============ipmiGetPowerButtonStatus {}==============="
BUTTON_PREFIX = BUTTON_MESSAGE.split("{", 1)[0]

# ipmid ends with the number of the signal that stopped it.
SIGTERM_STATUS = int(signal.SIGTERM)

# Request flags and replies of the bus's RequestName.
ALLOW_REPLACEMENT, REPLACE_EXISTING, DO_NOT_QUEUE = 1, 2, 4
PRIMARY_OWNER, EXISTS = 1, 3

# A peer that owns the library's bus name, with the flags of its
# parameters, before the daemon loads the library.
NAME_SQUATTER = f'''
BUS_NAME = "org.tarvex.Test.McuNameSquatter"
MAIN_OBJ = "/squatter"
MAIN_IFACE = "xyz.openbmc_project.Sim.Squatter"
SYSTEM_BUS = True


def load(mock, parameters):
    reply = mock.connection.request_name("{RESPONSE_NAME}", parameters["flags"])
    if reply != {PRIMARY_OWNER}:
        raise RuntimeError(f"squatter: RequestName answered {{reply}}")
'''


class Mcu:
    """A BMC with libtarvex and the simulated MCU service."""

    def __init__(self, bmc, signal_log):
        self.bmc = bmc
        self.signal_log = signal_log

    def signals(self):
        """The library object's signals the MCU service saw, in order."""
        lines = self.signal_log.read_text().splitlines()
        return [json.loads(line) for line in lines if line]

    def wait_signals(self, count, timeout=5.0):
        deadline = time.monotonic() + timeout
        while len(self.signals()) < count:
            assert time.monotonic() < deadline, f"want {count} signals: {self.signals()}"
            time.sleep(0.02)
        return self.signals()

    def changes(self, since=0):
        """(property, value) of each PropertiesChanged since an index."""
        out = []
        for s in self.signals()[since:]:
            if s["member"] == "PropertiesChanged":
                out += list(s["args"][1].items())
        return out

    def gets(self, prop):
        """The Properties.Get calls of one MCU property, in order."""
        return [c for c in self.bmc.service("mcu").calls(member="Get")
                if c["args"] == [MCU_IFACE, prop]]

    def busctl(self, *args):
        done = subprocess.run(
            ["busctl", f"--address={self.bmc.bus_address}", *map(str, args)],
            stdin=subprocess.DEVNULL, capture_output=True, text=True,
            timeout=30, check=False,
        )
        assert done.returncode == 0, done.stderr
        return done.stdout.strip()

    def get_property(self, prop):
        return self.busctl("get-property", RESPONSE_NAME, MCU_PATH, MCU_IFACE, prop)

    def set_property(self, prop, signature, value):
        self.busctl("set-property", RESPONSE_NAME, MCU_PATH, MCU_IFACE, prop,
                    signature, value)

    def owner(self):
        return str(self.bmc.client_bus().get_name_owner(RESPONSE_NAME))

    def heart_beat(self):
        return self.bmc.ipmitool_raw(APP, GET_HEART_BEAT_SIGNAL)

    def set_hard_dish(self, disk_id, state):
        return self.bmc.ipmitool_raw(APP, SET_HARD_DISH_STATUS, bytes([disk_id, state]))

    def button_records(self):
        """The button records sent so far. The handler logs before it
        answers, so once the answer is in, its record is queued ahead of
        the capture's barrier: no wait that a slow machine could outrun."""
        return [r for r in self.bmc.journal_records_sent()
                if r.get("MESSAGE", "").startswith(BUTTON_PREFIX)]


def not_registered(bmc):
    """The journal records of an MCU set-up that failed at load."""
    return [r for r in bmc.journal_records_sent()
            if r.get("MESSAGE", "").startswith("MCU commands not registered")]


@pytest.fixture
def start_mcu(make_bmc, libtarvex, tmp_path):
    """start_mcu(absent=False, knobs=None, **parameters) -> Mcu."""
    def start(absent=False, knobs=None, **parameters):
        log = tmp_path / "mcu-signals.jsonl"
        log.touch()
        parameters.setdefault("signal_log", str(log))
        setup = {"parameters": parameters, "knobs": knobs or {}, "absent": absent}
        bmc = make_bmc(providers=[libtarvex], services={"mcu": setup})
        return Mcu(bmc, log)
    return start


def test_loading_announces_the_object_with_three_zeros(start_mcu):
    mcu = start_mcu()
    signals = mcu.wait_signals(4)
    owner = mcu.owner()
    assert [s["sender"] for s in signals] == [owner] * 4
    added = signals[0]
    assert (added["member"], added["path"]) == ("InterfacesAdded", "/")
    assert added["args"][0] == MCU_PATH
    assert MCU_IFACE in added["args"][1]
    assert [(s["member"], s["path"], s["args"][0]) for s in signals[1:]] == [
        ("PropertiesChanged", MCU_PATH, MCU_IFACE)] * 3
    # One signal per property, in registration order.
    assert mcu.changes() == [("hardDishState", 0), ("hardDishId", 0),
                             ("heartBeatSignal", 0)]
    assert not_registered(mcu.bmc) == []
    # The daemon's own processing of the default bus serves the object.
    assert mcu.get_property("heartBeatSignal") == "u 0"
    assert mcu.get_property("hardDishId") == "y 0"
    assert mcu.bmc.stop_daemon() == SIGTERM_STATUS


def test_busctl_set_property_stores_and_signals_a_change(start_mcu):
    mcu = start_mcu()
    mcu.wait_signals(4)
    mcu.set_property("hardDishId", "y", 9)
    assert mcu.get_property("hardDishId") == "y 9"
    assert mcu.wait_signals(5)[4]["args"][1] == {"hardDishId": 9}
    # The same value again stores it but is no change.
    mcu.set_property("hardDishId", "y", 9)
    mcu.set_property("hardDishState", "y", 3)
    mcu.wait_signals(6)
    assert mcu.changes(since=5) == [("hardDishState", 3)]


def test_heart_beat_answers_and_counts_from_one(start_mcu):
    mcu = start_mcu()
    mcu.wait_signals(4)
    for _ in range(3):
        assert mcu.heart_beat() == (0, b"\x07\x67")
    mcu.wait_signals(7)
    assert mcu.changes(since=4) == [("heartBeatSignal", n) for n in (1, 2, 3)]
    assert mcu.get_property("heartBeatSignal") == "u 3"


def test_a_client_set_does_not_move_the_counter(start_mcu):
    mcu = start_mcu()
    mcu.wait_signals(4)
    assert mcu.heart_beat() == (0, b"\x07\x67")
    mcu.set_property("heartBeatSignal", "u", 100)
    assert mcu.get_property("heartBeatSignal") == "u 100"
    assert mcu.bmc.execute(APP, GET_HEART_BEAT_SIGNAL) == (0, b"\x07\x67")
    mcu.wait_signals(7)
    assert mcu.changes(since=4) == [("heartBeatSignal", 1), ("heartBeatSignal", 100),
                                    ("heartBeatSignal", 2)]


def test_set_hard_dish_confirmed_at_the_first_read(start_mcu):
    mcu = start_mcu(confirm=True)
    mcu.wait_signals(4)
    assert mcu.set_hard_dish(0x03, 0x01) == (0, b"\x07\x65")
    assert len(mcu.gets("hardDishOperationOk")) == 1
    # The confirmation was cleared first, then both values were published
    # before it was read.
    assert [c["args"] for c in mcu.bmc.service("mcu").calls(member="Set")] == [
        [MCU_IFACE, "hardDishOperationOk", 0]]
    assert mcu.changes(since=4) == [("hardDishId", 3), ("hardDishState", 1)]


def test_a_spoofed_disk_status_signal_is_not_the_providers(start_mcu):
    # Any peer may send a PropertiesChanged of the provider's path and
    # interface; the MCU matches the provider's bus name as sender.
    mcu = start_mcu(confirm=True)
    mcu.wait_signals(4)
    # Confirmed the values of loading; cleared, as the provider would.
    mcu.busctl("set-property", "xyz.openbmc_project.MCU.request", MCU_PATH, MCU_IFACE,
               "hardDishOperationOk", "y", 0)
    spoofer = dbus.bus.BusConnection(mcu.bmc.bus_address)
    try:
        spoof = dbus.lowlevel.SignalMessage(MCU_PATH, "org.freedesktop.DBus.Properties",
                                            "PropertiesChanged")
        spoof.append(MCU_IFACE, dbus.Dictionary({"hardDishId": dbus.Byte(9),
                                                 "hardDishState": dbus.Byte(9)},
                                                signature="sv"),
                     dbus.Array([], signature="s"), signature="sa{sv}as")
        spoofer.send_message(spoof)
        spoofer.flush()
    finally:
        spoofer.close()
    # The provider's next signal comes after the spoof on the bus.
    assert mcu.heart_beat() == (0, b"\x07\x67")
    mcu.wait_signals(5)
    assert mcu.changes(since=4) == [("heartBeatSignal", 1)]
    assert mcu.busctl("get-property", "xyz.openbmc_project.MCU.request", MCU_PATH,
                      MCU_IFACE, "hardDishOperationOk") == "y 0"
    # The provider's own request is still seen and confirmed.
    assert mcu.set_hard_dish(0x02, 0x01) == (0, b"\x07\x65")


def test_a_confirmation_left_from_before_does_not_count(start_mcu):
    # The MCU confirmed some earlier request and never sees this one.
    mcu = start_mcu(hardDishOperationOk=1)
    mcu.wait_signals(4)
    assert mcu.set_hard_dish(0x03, 0x01) == (0xFF, b"")
    assert len(mcu.gets("hardDishOperationOk")) == 3
    assert mcu.get_property("hardDishId") == "y 3"


def test_set_hard_dish_publishes_nothing_when_the_confirmation_cannot_be_cleared(start_mcu):
    mcu = start_mcu(hardDishOperationOk=1, knobs={"errors": [
        {"member": "Set", "args": [MCU_IFACE, "hardDishOperationOk"], "name": FAILURE}]})
    mcu.wait_signals(4)
    assert mcu.set_hard_dish(0x03, 0x01) == (0xFF, b"")
    assert mcu.gets("hardDishOperationOk") == []
    assert mcu.heart_beat() == (0, b"\x07\x67")
    mcu.wait_signals(5)
    assert mcu.changes(since=4) == [("heartBeatSignal", 1)]


@pytest.mark.parametrize("setup", [
    pytest.param({"parameters": {"hardDishOperationOk": 0}}, id="zero"),
    pytest.param({"parameters": {"hardDishOperationOk": 2}}, id="two"),
    pytest.param({"parameters": {"hardDishOperationOk": 1,
                                 "signatures": {"hardDishOperationOk": "q"}}},
                 id="uint16-one"),
    pytest.param({"parameters": {"hardDishOperationOk": 1},
                  "knobs": {"errors": [{"member": "Get",
                                        "args": [MCU_IFACE, "hardDishOperationOk"],
                                        "name": FAILURE}]}},
                 id="error-reply"),
])
def test_set_hard_dish_unconfirmed_after_three_reads(start_mcu, setup):
    mcu = start_mcu(knobs=setup.get("knobs"), **setup["parameters"])
    mcu.wait_signals(4)
    assert mcu.set_hard_dish(0x07, 0x02) == (0xFF, b"")
    assert len(mcu.gets("hardDishOperationOk")) == 3
    # The published values stay.
    assert mcu.get_property("hardDishId") == "y 7"
    assert mcu.get_property("hardDishState") == "y 2"


def test_set_hard_dish_without_the_mcu_service(start_mcu):
    mcu = start_mcu(absent=True)
    assert mcu.bmc.execute(APP, SET_HARD_DISH_STATUS, b"\x01\x01") == (0xFF, b"")
    # Nothing to clear the confirmation on: nothing published.
    assert mcu.get_property("hardDishId") == "y 0"


@pytest.mark.parametrize("data", [b"\x01", b"\x01\x02\x03"])
def test_set_hard_dish_wrong_length_publishes_nothing(start_mcu, data):
    mcu = start_mcu(hardDishOperationOk=1)
    mcu.wait_signals(4)
    assert mcu.bmc.ipmitool_raw(APP, SET_HARD_DISH_STATUS, data) == (0xC7, b"")
    # A heart beat afterwards is the next signal: nothing came in between.
    assert mcu.heart_beat() == (0, b"\x07\x67")
    mcu.wait_signals(5)
    assert mcu.changes(since=4) == [("heartBeatSignal", 1)]
    assert mcu.gets("hardDishOperationOk") == []


def test_every_set_hard_dish_announces_its_values(start_mcu):
    # The MCU learns of each request from the signals, so a request that
    # repeats the last values is announced too, and confirmed.
    mcu = start_mcu(confirm=True)
    mcu.wait_signals(4)
    assert mcu.set_hard_dish(5, 1) == (0, b"\x07\x65")
    mcu.wait_signals(6)
    assert mcu.set_hard_dish(5, 1) == (0, b"\x07\x65")
    mcu.wait_signals(8)
    assert mcu.set_hard_dish(5, 2) == (0, b"\x07\x65")
    mcu.wait_signals(10)
    # Marks the end: whatever the three requests sent came before it.
    assert mcu.heart_beat() == (0, b"\x07\x67")
    mcu.wait_signals(11)
    assert mcu.changes(since=4) == [("hardDishId", 5), ("hardDishState", 1),
                                    ("hardDishId", 5), ("hardDishState", 1),
                                    ("hardDishId", 5), ("hardDishState", 2),
                                    ("heartBeatSignal", 1)]


WRONG_TYPE_KNOB = {"wrong_types": [{"interface": MCU_IFACE, "property": "voltageState",
                                    "signature": "s", "value": "12"}]}


@pytest.mark.parametrize("setup, answer", [
    pytest.param({"parameters": {"voltageState": 0}}, 0x00, id="zero"),
    pytest.param({"parameters": {"voltageState": 1}}, 0x01, id="one"),
    pytest.param({"parameters": {"voltageState": 0x5A}}, 0x5A, id="5A"),
    pytest.param({"parameters": {"voltageState": 0xFF}}, 0xFF, id="FF"),
    pytest.param({"absent": True}, 0x00, id="absent"),
    pytest.param({"parameters": {"voltageState": 7, "signatures": {"voltageState": "q"}}},
                 0x00, id="uint16"),
    pytest.param({"parameters": {"voltageState": 7}, "knobs": WRONG_TYPE_KNOB},
                 0x00, id="string-reply"),
])
def test_get_power_status(start_mcu, setup, answer):
    mcu = start_mcu(absent=setup.get("absent", False), knobs=setup.get("knobs"),
                    **setup.get("parameters", {}))
    assert mcu.bmc.ipmitool_raw(APP, GET_POWER_STATUS) == (0, bytes([answer]))
    if not setup.get("absent"):
        assert len(mcu.gets("voltageState")) == 1


BUTTON_WRONG_TYPE = {"wrong_types": [{"interface": MCU_IFACE, "property": "powerButtonState",
                                      "signature": "u", "value": 1}]}


@pytest.mark.parametrize("setup, answer, logged", [
    pytest.param({"parameters": {"powerButtonState": 0}}, 0x02, 0, id="zero"),
    pytest.param({"parameters": {"powerButtonState": 1}}, 0x00, 1, id="one"),
    pytest.param({"parameters": {"powerButtonState": 0x80}}, 0x00, 128, id="80"),
    pytest.param({"parameters": {"powerButtonState": 0xFF}}, 0x00, 255, id="FF"),
    pytest.param({"absent": True}, 0x02, None, id="absent"),
    # Read without failure as 0: reported like a 0, and logged.
    pytest.param({"parameters": {"powerButtonState": 1}, "knobs": BUTTON_WRONG_TYPE},
                 0x02, 0, id="uint32-reply"),
    pytest.param({"parameters": {"powerButtonState": 1,
                                 "signatures": {"powerButtonState": "s"}}},
                 0x02, 0, id="string"),
])
def test_get_power_button_status(start_mcu, setup, answer, logged):
    mcu = start_mcu(absent=setup.get("absent", False), knobs=setup.get("knobs"),
                    **setup.get("parameters", {}))
    assert mcu.bmc.ipmitool_raw(APP, GET_POWER_BUTTON_STATUS) == (0, bytes([answer]))
    if logged is None:
        # A failed read is not logged.
        assert [r for r in mcu.bmc.journal_records_sent()
                if r.get("MESSAGE", "").startswith(BUTTON_PREFIX)] == []
        return
    records = mcu.button_records()
    assert len(records) == 1
    record = records[0]
    assert record["MESSAGE"] == BUTTON_MESSAGE.format(logged)
    assert record["PRIORITY"] == "6"
    assert record["BUF0"] == str(logged)
    assert record["POWER_BUTTON_STATUS"] == str(logged)


# What each MCU command answers once it runs, with the MCU confirming at
# once and every other MCU property 0.
ANSWERED = {
    SET_HARD_DISH_STATUS: (b"\x00\x00", (0, b"\x07\x65")),
    GET_HEART_BEAT_SIGNAL: (b"", (0, b"\x07\x67")),
    GET_POWER_BUTTON_STATUS: (b"", (0, b"\x02")),
    GET_POWER_STATUS: (b"", (0, b"\x00")),
}


# Registered at User: the host refuses a session below it before the
# handler runs. (The intra-BMC channel always runs at Admin.)
@pytest.mark.parametrize("cmd", MCU_COMMANDS)
@pytest.mark.parametrize("privilege, refused", [
    pytest.param(PRIV_CALLBACK, True, id="callback"),
    pytest.param(PRIV_USER, False, id="user"),
])
def test_mcu_commands_need_user_privilege(start_mcu, cmd, privilege, refused):
    mcu = start_mcu(confirm=True)
    mcu.wait_signals(4)
    data, answer = ANSWERED[cmd]
    got = mcu.bmc.session_execute(APP, cmd, data, privilege=privilege)
    assert got == ((0xD4, b"") if refused else answer)
    if refused:
        # Nothing of the handler ran: no MCU read, and a heart beat
        # afterwards is the next signal.
        assert mcu.bmc.service("mcu").calls(member="Get") == []
        assert mcu.bmc.execute(APP, GET_HEART_BEAT_SIGNAL) == (0, b"\x07\x67")
        mcu.wait_signals(5)
        assert mcu.changes(since=4) == [("heartBeatSignal", 1)]


@pytest.mark.parametrize("flags", [
    pytest.param(DO_NOT_QUEUE, id="no-replacement"),
    pytest.param(ALLOW_REPLACEMENT, id="allows-replacement"),
])
def test_name_owned_by_another_peer(make_bmc, libtarvex, iana, tmp_path, flags):
    # The library asks for the name without replacing anyone, also an owner
    # that would allow it, and without queueing.
    template = tmp_path / "squatter.py"
    template.write_text(NAME_SQUATTER)
    bmc = make_bmc(providers=[libtarvex], services={
        "squatter": {"template": str(template), "parameters": {"flags": flags}}})
    records = not_registered(bmc)
    assert len(records) == 1, records
    assert "sd_bus_request_name" in records[0]["ERROR"]
    assert records[0]["MESSAGE"].endswith(records[0]["ERROR"])
    # The OEM command registered before the MCU set-up still answers.
    prefix = iana_bytes(iana)
    cc, data = bmc.execute(0x2E, 0x05, prefix + b"\x05\x00")
    assert (cc, data[:3]) == (0, prefix)
    assert len(data) == 6
    for cmd in MCU_COMMANDS:
        data = b"\x00\x00" if cmd == SET_HARD_DISH_STATUS else b""
        assert bmc.ipmitool_raw(APP, cmd, data) == (0xC1, b"")
    # The other peer keeps the name, and the daemon waits in no queue for it.
    client = bmc.client_bus()
    driver = client.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
    owner = str(client.get_name_owner(RESPONSE_NAME))
    assert owner != str(client.get_name_owner(IPMI_HOST_NAME))
    assert [str(n) for n in driver.ListQueuedOwners(
        RESPONSE_NAME, dbus_interface="org.freedesktop.DBus")] == [owner]
    assert bmc.stop_daemon() == SIGTERM_STATUS


def test_name_owned_by_the_library_is_not_taken_by_a_later_peer(start_mcu):
    mcu = start_mcu()
    mcu.wait_signals(4)
    client = mcu.bmc.client_bus()
    daemon = str(client.get_name_owner(IPMI_HOST_NAME))
    assert mcu.owner() == daemon
    peer = dbus.bus.BusConnection(mcu.bmc.bus_address)
    try:
        # The library owns it without allowing replacement.
        assert peer.request_name(RESPONSE_NAME, REPLACE_EXISTING | DO_NOT_QUEUE) == EXISTS
    finally:
        peer.close()
    assert mcu.owner() == daemon
    # The object still answers under the name, and its signals still come.
    assert mcu.heart_beat() == (0, b"\x07\x67")
    assert mcu.wait_signals(5)[4]["sender"] == daemon
    assert mcu.get_property("heartBeatSignal") == "u 1"


def test_bus_error_while_the_object_is_added(make_bmc, libtarvex, build_dir, iana):
    squatter = build_dir / "test/mcu/vtable_squatter.so"
    assert squatter.exists(), f"no {squatter}"
    bmc = make_bmc(providers=[squatter, libtarvex], services={"mcu": {}})
    bmc.wait_for_output("vtable squatter: serving", "stdout")
    records = not_registered(bmc)
    assert len(records) == 1, records
    assert "sd_bus_add_object_vtable" in records[0]["ERROR"]
    prefix = iana_bytes(iana)
    cc, data = bmc.execute(0x2E, 0x05, prefix + b"\x05\x00")
    assert (cc, data[:3]) == (0, prefix)
    for cmd in MCU_COMMANDS:
        data = b"\x00\x00" if cmd == SET_HARD_DISH_STATUS else b""
        assert bmc.ipmitool_raw(APP, cmd, data) == (0xC1, b"")
    assert bmc.stop_daemon() == SIGTERM_STATUS


# The reads open a system bus connection per request; one that cannot be
# made throws while the call is built, out of the handler: the host logs it
# and answers 0xFF.
@pytest.mark.parametrize("cmd", [GET_POWER_STATUS, GET_POWER_BUTTON_STATUS])
def test_exception_out_of_an_mcu_read_is_answered_ff(make_bmc, libtarvex, build_dir, cmd):
    breaker = build_dir / "test/mcu/lost_system_bus.so"
    assert breaker.exists(), f"no {breaker}"
    bmc = make_bmc(providers=[libtarvex, breaker],
                   services={"mcu": {"parameters": {"voltageState": 3, "powerButtonState": 1}}})
    bmc.wait_for_output("lost system bus: done", "stdout")
    assert bmc.ipmitool_raw(APP, cmd) == (0xFF, b"")
    # Logged before the answer went out.
    records = escaped_exceptions(bmc.journal_records_sent())
    assert len(records) == 1, records
    record = records[0]
    assert record["PRIORITY"] == "3"
    assert record["EXCEPTION"].startswith("sd_bus_message_new_method_call")
    assert (record["NETFN"], record["CMD"]) == ("6", f"{cmd:x}")
    assert bmc.service("mcu").calls(member="Get") == []
    # The daemon goes on serving, on its own connection.
    assert bmc.ipmitool_raw(APP, GET_HEART_BEAT_SIGNAL) == (0, b"\x07\x67")
