"""Set HardDish Status waits for the MCU on the host's coroutine: through
the real daemon, other requests sent during its waits are answered at once,
its own answers and MCU traffic are as before, and two disk-status requests
take turns. Each request goes over a bus connection of its own, from a
thread of its own, as separate clients do."""

import json
import threading
import time

import dbus
import dbus.bus

from sim.protocol import (APP, GET_HEART_BEAT_SIGNAL, IPMI_HOST_NAME, IPMI_IFACE, IPMI_PATH,
                          SET_HARD_DISH_STATUS)

GET_DEVICE_ID = 0x01
MCU_IFACE = "xyz.openbmc_project.State.mcu"

# Generous for a loaded machine; a request held behind a one-second wait
# would take ten times as long.
PROMPT = 0.1


class Sent:
    """One request sent on a connection of its own, answered in the
    background: .wait() gives (cc, data), .took its duration in seconds."""

    def __init__(self, bmc, netfn, cmd, data=b""):
        self.answer = None
        self.error = None
        self.took = None
        self.thread = threading.Thread(target=self._run, args=(bmc, netfn, cmd, data))
        self.start = time.monotonic()
        self.thread.start()

    def _run(self, bmc, netfn, cmd, data):
        conn = dbus.bus.BusConnection(bmc.bus_address)
        try:
            reply = conn.call_blocking(
                IPMI_HOST_NAME, IPMI_PATH, IPMI_IFACE, "execute",
                "yyyaya{sv}",
                [netfn, 0, cmd, dbus.ByteArray(bytes(data)),
                 dbus.Dictionary({}, signature="sv")],
                timeout=30, byte_arrays=True)
            self.took = time.monotonic() - self.start
            self.answer = (int(reply[3]), bytes(reply[4]))
        except Exception as e:  # pylint: disable=broad-except
            self.error = e
        finally:
            conn.close()

    def wait(self):
        self.thread.join(40)
        assert not self.thread.is_alive(), "no answer"
        assert self.error is None, self.error
        return self.answer


def mcu_bmc(make_bmc, libtarvex, tmp_path, absent=False, knobs=None, env=None,
            **parameters):
    log = tmp_path / "mcu-signals.jsonl"
    log.touch()
    parameters["signal_log"] = str(log)
    bmc = make_bmc(providers=[libtarvex], env=env or {}, services={
        "mcu": {"parameters": parameters, "absent": absent, "knobs": knobs or {}}})
    return bmc, log


def disk_changes(log):
    """(property, value) of the library's disk-status signals, in order."""
    out = []
    for line in log.read_text().splitlines():
        record = json.loads(line)
        if record["member"] == "PropertiesChanged":
            out += [(k, v) for k, v in record["args"][1].items() if k.startswith("hardDish")]
    return out


def operation_gets(bmc):
    return [c for c in bmc.service("mcu").calls(member="Get")
            if c["args"] == [MCU_IFACE, "hardDishOperationOk"]]


def test_others_are_answered_while_the_mcu_takes_2_5_s(make_bmc, libtarvex, tmp_path):
    bmc, log = mcu_bmc(make_bmc, libtarvex, tmp_path, confirm=True, confirm_after=2.5)
    disk = Sent(bmc, APP, SET_HARD_DISH_STATUS, b"\x03\x01")
    time.sleep(0.3)
    device_id = Sent(bmc, APP, GET_DEVICE_ID)
    assert device_id.wait()[0] == 0
    time.sleep(1.0)
    heart_beat = Sent(bmc, APP, GET_HEART_BEAT_SIGNAL)
    assert heart_beat.wait() == (0, b"\x07\x67")
    # As before: confirmed at the third read, three seconds in.
    assert disk.wait() == (0, b"\x07\x65")
    assert device_id.took < PROMPT
    assert heart_beat.took < PROMPT
    assert 2.9 < disk.took < 4.0
    assert len(operation_gets(bmc)) == 3
    assert disk_changes(log)[-2:] == [("hardDishId", 3), ("hardDishState", 1)]


def test_without_the_mcu_service_others_are_answered(make_bmc, libtarvex, tmp_path):
    bmc, _ = mcu_bmc(make_bmc, libtarvex, tmp_path, absent=True)
    disk = Sent(bmc, APP, SET_HARD_DISH_STATUS, b"\x01\x01")
    device_id = Sent(bmc, APP, GET_DEVICE_ID)
    assert device_id.wait()[0] == 0
    assert disk.wait() == (0xFF, b"")
    assert device_id.took < PROMPT
    # The confirmation cannot be cleared: answered without waiting.
    assert disk.took < 1.0


def test_two_disk_requests_take_turns(make_bmc, libtarvex, tmp_path):
    # The MCU confirms at once: each sequence ends at its first read.
    bmc, log = mcu_bmc(make_bmc, libtarvex, tmp_path, confirm=True)
    first = Sent(bmc, APP, SET_HARD_DISH_STATUS, b"\x03\x01")
    time.sleep(0.2)
    second = Sent(bmc, APP, SET_HARD_DISH_STATUS, b"\x04\x02")
    time.sleep(0.2)
    heart_beat = Sent(bmc, APP, GET_HEART_BEAT_SIGNAL)
    assert heart_beat.wait() == (0, b"\x07\x67")
    assert first.wait() == (0, b"\x07\x65")
    assert second.wait() == (0, b"\x07\x65")
    assert heart_beat.took < PROMPT
    assert 0.9 < first.took < 1.6
    # The second began once the first was answered: one second more.
    assert 1.7 < second.took < 2.6
    # Its values came after the first's, none in between.
    assert disk_changes(log)[-4:] == [("hardDishId", 3), ("hardDishState", 1),
                                      ("hardDishId", 4), ("hardDishState", 2)]
    assert len(operation_gets(bmc)) == 2


def test_three_unconfirmed_requests_queue_and_the_daemon_answers(make_bmc, libtarvex,
                                                                 tmp_path):
    # One under way and two waiting: as many as the line holds.
    bmc, log = mcu_bmc(make_bmc, libtarvex, tmp_path, hardDishOperationOk=0)
    disks = []
    for n in range(3):
        disks.append(Sent(bmc, APP, SET_HARD_DISH_STATUS, bytes([n, 1])))
        time.sleep(0.05)
    beats = []
    for _ in range(5):
        beats.append(Sent(bmc, APP, GET_HEART_BEAT_SIGNAL))
        beats[-1].wait()
        time.sleep(0.5)
    assert [d.wait() for d in disks] == [(0xFF, b"")] * 3
    assert all(b.took < PROMPT for b in beats), [b.took for b in beats]
    # One after the other, three seconds each.
    tooks = [d.took for d in disks]
    for n, took in enumerate(tooks):
        assert 3 * (n + 1) - 0.3 < took < 3 * (n + 1) + 1.5, tooks
    changes = disk_changes(log)
    assert [v for k, v in changes if k == "hardDishId"][-3:] == [0, 1, 2]
    assert len(operation_gets(bmc)) == 9


def test_one_beyond_the_line_is_answered_busy_at_once(make_bmc, libtarvex, tmp_path):
    """One under way and two waiting: a fourth answers 0xC0 (node busy) at
    once and publishes nothing; the line goes on."""
    bmc, log = mcu_bmc(make_bmc, libtarvex, tmp_path, confirm=True)
    line = []
    for n in range(3):
        line.append(Sent(bmc, APP, SET_HARD_DISH_STATUS, bytes([n, 1])))
        time.sleep(0.05)
    beyond = Sent(bmc, APP, SET_HARD_DISH_STATUS, b"\x09\x09")
    assert beyond.wait() == (0xC0, b"")
    assert beyond.took < PROMPT * 5
    assert line[0].wait() == (0, b"\x07\x65")
    # Once the first is answered, there is room again.
    again = Sent(bmc, APP, SET_HARD_DISH_STATUS, b"\x0A\x01")
    assert again.wait()[0] == 0
    for sent in line[1:]:
        assert sent.wait()[0] == 0
    ids = [v for k, v in disk_changes(log) if k == "hardDishId"]
    assert 9 not in ids
    assert ids[-4:] == [0, 1, 2, 10]
