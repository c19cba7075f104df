"""Runs on the emulated BMC (its python3 and dbus-python), sent by
bench/bmc_image_hold.py over SSH: what each command takes on the board's
Cortex-A7 and how long it holds ipmid's one thread.

For each command, a request of it goes to ipmid's execute on a bus
connection of its own, and 1 ms later a Get Device ID on another: how
long that probe waits is how long the command held the daemon from 1 ms
on. The probe 1 ms after nothing, by the same code, is the baseline; the
row "nothing" is that measurement once more in the same rounds, the
method's self-comparison, which must read 1.00. Every round runs the
baseline once and every row once, in an order shuffled anew each round.
Prints one JSON object."""

import json
import random
import statistics
import sys
import threading
import time

import dbus

IANA = [0x01, 0xFF, 0x7F]
ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 20
PROBE_DELAY = 0.001
# name, netfn, cmd, data; commands that change nothing on the board (a
# switch or a port the service already has; a factory reset's no-op
# selector), so every round meets the same state.
ROWS = [
    ("nothing", None, None, None),
    ("00 set power threshold", 0x2E, 0x05, IANA + [0x00, 0x58, 0x02]),
    ("01 get power threshold", 0x2E, 0x05, IANA + [0x01]),
    ("02 get power", 0x2E, 0x05, IANA + [0x02]),
    ("03 factory reset, selector 1", 0x2E, 0x05, IANA + [0x03, 0x01]),
    ("04 firmware update", 0x2E, 0x05, IANA + [0x04, 0, 192, 0, 2, 1, 6] + list(b"fw.tar")),
    ("05 ssh", 0x2E, 0x05, IANA + [0x05, 0]),
    ("05 ipmi", 0x2E, 0x05, IANA + [0x05, 1]),
    ("05 https", 0x2E, 0x05, IANA + [0x05, 2]),
    ("05 kvm", 0x2E, 0x05, IANA + [0x05, 3]),
    ("05 snmp", 0x2E, 0x05, IANA + [0x05, 4]),
    ("06 ssh on (already on)", 0x2E, 0x05, IANA + [0x06, 0, 1]),
    ("06 ipmi on (already on)", 0x2E, 0x05, IANA + [0x06, 1, 1]),
    ("06 snmp on (already on)", 0x2E, 0x05, IANA + [0x06, 4, 1]),
    ("07 ssh port 22 (unchanged)", 0x2E, 0x05, IANA + [0x07, 0, 22, 0]),
    ("07 snmp port 161 (unchanged)", 0x2E, 0x05, IANA + [0x07, 4, 0xA1, 0]),
    ("08 set password policy", 0x2E, 0x05, IANA + [0x08, 0x01, 0x0C]),
    ("09 get password policy", 0x2E, 0x05, IANA + [0x09]),
    ("MCU 67 heartbeat", 0x06, 0x67, []),
    ("MCU 65 set disk status", 0x06, 0x65, [1, 1]),
    ("MCU 7A power status", 0x06, 0x7A, []),
    ("MCU 78 power button", 0x06, 0x78, []),
]


def execute(conn, netfn, cmd, data):
    reply = conn.call_blocking(
        "xyz.openbmc_project.Ipmi.Host", "/xyz/openbmc_project/Ipmi",
        "xyz.openbmc_project.Ipmi.Server", "execute", "yyyaya{sv}",
        [netfn, 0, cmd, dbus.ByteArray(bytes(data)), dbus.Dictionary({}, signature="sv")],
        timeout=60, byte_arrays=True)
    return int(reply[3])


def timed(conn, netfn, cmd, data):
    start = time.perf_counter()
    cc = execute(conn, netfn, cmd, data)
    return time.perf_counter() - start, cc


def head_of_line(command_conn, probe_conn, row):
    _, netfn, cmd, data = row
    began = threading.Event()
    result = {}

    def send():
        began.set()
        if netfn is None:
            result["took"], result["cc"] = 0.0, 0
            return
        result["took"], result["cc"] = timed(command_conn, netfn, cmd, data)

    worker = threading.Thread(target=send)
    worker.start()
    began.wait()
    time.sleep(PROBE_DELAY)
    probe, cc = timed(probe_conn, 0x06, 0x01, b"")
    assert cc == 0, f"Get Device ID answered {cc:#x}"
    worker.join()
    return result["took"], probe, result["cc"]


def main():
    address = "unix:path=/run/dbus/system_bus_socket"
    command_conn = dbus.bus.BusConnection(address)
    probe_conn = dbus.bus.BusConnection(address)
    baseline = ROWS[0]
    samples = {"alone": [], **{row[0]: [] for row in ROWS}}
    codes = {row[0]: set() for row in ROWS}
    for row in ROWS:  # one unrecorded round: first use of everything
        head_of_line(command_conn, probe_conn, row)
    rng = random.Random()
    for _ in range(ROUNDS):
        jobs = [None] + ROWS
        rng.shuffle(jobs)
        for row in jobs:
            if row is None:
                samples["alone"].append(head_of_line(command_conn, probe_conn, baseline)[1])
                continue
            took, probe, cc = head_of_line(command_conn, probe_conn, row)
            samples[row[0]].append((took, probe))
            codes[row[0]].add(cc)
    alone = statistics.median(samples["alone"])
    out = {"rounds": ROUNDS, "get_device_id_ms": alone * 1000, "rows": {}}
    for row in ROWS:
        pairs = samples[row[0]]
        probe = statistics.median(p[1] for p in pairs)
        out["rows"][row[0]] = {
            "command_ms": statistics.median(p[0] for p in pairs) * 1000,
            "probe_ms": probe * 1000, "probe_max_ms": max(p[1] for p in pairs) * 1000,
            "ratio": probe / alone, "codes": sorted(codes[row[0]])}
    print(json.dumps(out))


if __name__ == "__main__":
    main()
