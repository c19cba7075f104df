#!/usr/bin/python3
"""Soak run: many mixed requests of every command through the real ipmid of
the OpenBMC stack with libtarvex loaded, watching the open file descriptors
and resident memory of the daemon and of the bridge in front of it.

    /usr/bin/python3 test/soak/soak.py --build-dir build            # 10,000
    /usr/bin/python3 test/soak/soak.py --build-dir build --short    # CI: 1,500

Requests go as frames to the bridge's dummy socket (mostly on one
connection, a new one every CONNECTION_EVERY requests), which forwards each
to the daemon's D-Bus execute, and, every IPMITOOL_EVERY requests, through
the real ipmitool. Every answer's completion code is checked against what
the simulated BMC makes the command answer; Get Device ID's bytes against
the simulated BMC's dev_id.json, and every OEM reply must start with the
IANA number, as the host puts it there. The fds and RSS are sampled at the
start (after a warm-up that lets lazily made state appear), the middle and
the end; the run fails on a wrong answer, a dead daemon, an exit status
other than the daemon's for SIGTERM (15), or growth from start to end, of
the daemon or of the bridge, beyond --fd-bound descriptors or
--rss-bound-kib KiB.
"""

import argparse
import json
import os
import random
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "sim"))

import bmc as simbmc  # noqa: E402  pylint: disable=wrong-import-position
import dummy  # noqa: E402  pylint: disable=wrong-import-position

OEM_NETFN, OEM_CMD = 0x2E, 0x05
APP_NETFN = 0x06
CONNECTION_EVERY = 50
IPMITOOL_EVERY = 100
JOURNAL_DRAIN_EVERY = 8
# Set HardDish Status sleeps a second before its first look at the MCU:
# a fixed few of them, not a share of the mix.
DISK_STATUS_COUNT = 3
# ipmid ends its loop on SIGTERM and exits with the signal's number, after
# the static destructors of the daemon and its providers have run.
SIGTERM_EXIT_STATUS = 15

SERVICES = {
    "object_mapper": {},
    "psu_sensors": {},
    "inband": {"parameters": {"power_thd": 300}},
    "bmc_state": {},
    "user_manager": {},
    # The software manager also serves the factory reset, as one program
    # does on a BMC (the software updater's template has the same name).
    "software_manager": {"parameters": {"delay": 0.05}},
    "download": {},
    "mcu": {"parameters": {"confirm": True, "voltageState": 3,
                           "powerButtonState": 0}},
}


def oem(*data):
    return ("oem", bytes(data))


def app(cmd, *data):
    return ("app", cmd, bytes(data))


# (weight, make request, completion codes the command answers here).
def mix(rng):
    ports = {0: 22, 1: 623, 4: 161}
    return [
        (6, lambda: oem(0x00, rng.randrange(256), rng.randrange(256)), {0x00}),
        (6, lambda: oem(0x01), {0x00}),
        (6, lambda: oem(0x02), {0x00}),
        (2, lambda: oem(0x03, rng.randrange(1, 256)), {0x00}),
        (1, lambda: oem(0x03, 0x00), {0x00}),
        (2, lambda: oem(0x04, 0x00, 127, 0, 0, 1, 6, *b"fw.tar"), {0x00}),
        (8, lambda: oem(0x05, rng.randrange(5)), {0x00}),
        (1, lambda: oem(0x05, rng.randrange(5, 256)), {0xC1}),
        (4, lambda: oem(0x06, rng.choice([0, 3, 4]), rng.randrange(2)), {0x00}),
        (4, lambda: oem(0x07, *port_request(rng, ports)), {0x00}),
        (1, lambda: oem(0x07, 0x02, 0xBB, 0x01), {0xC1}),
        (4, lambda: oem(0x08, rng.randrange(4), rng.randrange(8, 20)), {0x00}),
        (6, lambda: oem(0x09), {0x00}),
        (2, lambda: oem(0x0A + rng.randrange(0xF6)), {0xC1}),
        (1, lambda: oem(), {0xC1}),
        (6, lambda: app(0x67), {0x00}),
        (6, lambda: app(0x7A), {0x00}),
        (6, lambda: app(0x78), {0x00}),
        (2, lambda: app(0x01), {0x00}),
    ]


def device_id_reply(path=simbmc.IPMI_CONFIG_DIR / "dev_id.json"):
    """Get Device ID's data as ipmid builds it from the simulated BMC's
    dev_id.json: device id, revision, firmware major (bit 7 set while the
    BMC is not ready: masked off here) and minor, IPMI version 2.0, the
    additional device support, the manufacturer (3 bytes), product (2) and
    auxiliary revision (4), least significant first."""
    dev = json.loads(Path(path).read_text())
    firmware = dev.get("firmware_revision", {})
    return (bytes([dev.get("id", 0), dev.get("revision", 0),
                   firmware.get("major", 0) & 0x7F, firmware.get("minor", 0),
                   0x02, dev.get("addn_dev_support", 0)])
            + dev.get("manuf_id", 0).to_bytes(3, "little")
            + dev.get("prod_id", 0).to_bytes(2, "little")
            + dev.get("aux", 0).to_bytes(4, "little"))


def without_availability(device_id):
    """Get Device ID's data with the availability bit (bit 7 of the
    firmware major revision) cleared."""
    if len(device_id) < 3:
        return device_id
    return device_id[:2] + bytes([device_id[2] & 0x7F]) + device_id[3:]


def port_request(rng, ports):
    service = rng.choice(sorted(ports))
    port = ports[service] if rng.randrange(2) else rng.randrange(1024, 65536)
    return service, port & 0xFF, port >> 8


def samples_of(bmc):
    """(fds, RSS KiB) of the daemon and of the bridge."""
    return (*sample(bmc.daemon_pid), *sample(bmc.bridge_proc.pid))


def sample(pid):
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    rss = 0
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return fds, rss


class Soak:
    def __init__(self, bmc, iana, seed):
        self.bmc = bmc
        self.iana = simbmc.iana_bytes(iana)
        self.rng = random.Random(seed)
        self.table = mix(self.rng)
        self.weights = [w for w, _, _ in self.table]
        self.sock = None
        self.sent = 0
        self.by_command = {}
        self.wrong = []
        self.journal_records = 0
        self.device_id = device_id_reply()

    def frame_of(self, request):
        if request[0] == "oem":
            return OEM_NETFN, OEM_CMD, self.iana + request[1]
        return APP_NETFN, request[1], request[2]

    def send(self, request, use_ipmitool):
        netfn, cmd, data = self.frame_of(request)
        if use_ipmitool:
            return self.bmc.ipmitool_raw(netfn, cmd, data)
        if self.sock is None or self.sent % CONNECTION_EVERY == 0:
            self.close()
            self.sock = self.bmc.connect(timeout=30)
        reply = dummy.transact(self.sock, netfn, cmd, data)
        return reply.cc, reply.data

    def close(self):
        if self.sock is not None:
            dummy.goodbye(self.sock)
            self.sock.close()
            self.sock = None

    def one(self, request, expected):
        # The capture receives every record by itself; reading them now and
        # then only counts them and keeps the list short.
        if self.sent % JOURNAL_DRAIN_EVERY == 0:
            self.journal_records += len(self.bmc.journal_records())
            self.bmc.journal.records.clear()
        use_ipmitool = self.sent % IPMITOOL_EVERY == IPMITOOL_EVERY - 1
        cc, data = self.send(request, use_ipmitool)
        self.sent += 1
        name = self.name_of(request)
        counts = self.by_command.setdefault(name, {})
        counts[cc] = counts.get(cc, 0) + 1
        if cc not in expected:
            self.wrong.append((name, request, f"answered {cc:#04x}"))
        elif request[0] == "oem" and not (use_ipmitool and cc != 0) \
                and data[:3] != self.iana:
            # ipmitool shows no data for a non-zero completion code.
            self.wrong.append((name, request, f"reply {data.hex()} without the IANA"))
        elif request == app(0x01) and cc == 0 and \
                without_availability(data) != self.device_id:
            self.wrong.append((name, request, f"device id {data.hex()}, "
                               f"dev_id.json gives {self.device_id.hex()}"))

    @staticmethod
    def name_of(request):
        if request[0] == "oem":
            if not request[1]:
                return "oem empty"
            sub = request[1][0]
            sub = f"{sub:02x}" if sub <= 0x09 else "0a-ff"
            return f"oem {sub}"
        return f"app {request[1]:02x}"

    def run(self, count):
        _, make, expected = self.rng.choices(self.table, self.weights)[0]
        self.one(make(), expected)
        for _ in range(count - 1):
            _, make, expected = self.rng.choices(self.table, self.weights)[0]
            self.one(make(), expected)

    def disk_status(self):
        self.one(app(0x65, self.rng.randrange(8), self.rng.randrange(2)), {0x00})


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", type=Path, default=simbmc.default_build_dir())
    parser.add_argument("--requests", type=int, default=10000)
    parser.add_argument("--short", action="store_true", help="1,500 requests (CI)")
    parser.add_argument("--fd-bound", type=int, default=2)
    parser.add_argument("--rss-bound-kib", type=int, default=1024)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args(argv)
    total = 1500 if args.short else args.requests
    warmup = max(total // 10, 50)
    half = (total - warmup) // 2
    rest = total - warmup - half - DISK_STATUS_COUNT

    libtarvex = args.build_dir / "src/libtarvex.so.0"
    started = time.monotonic()
    with simbmc.SimulatedBmc(build_dir=args.build_dir, providers=[libtarvex],
                             services=SERVICES) as bmc:
        soak = Soak(bmc, simbmc.oem_iana(args.build_dir), args.seed)
        soak.run(warmup)
        samples = [("start", soak.sent, *samples_of(bmc))]
        soak.run(half)
        for _ in range(DISK_STATUS_COUNT):
            soak.disk_status()
        samples.append(("middle", soak.sent, *samples_of(bmc)))
        soak.run(rest)
        samples.append(("end", soak.sent, *samples_of(bmc)))
        soak.close()
        soak.journal_records += len(bmc.journal_records())
        alive = bmc.daemon_proc.poll() is None
        status = bmc.stop_daemon()
    elapsed = time.monotonic() - started

    print(f"soak: {soak.sent} requests in {elapsed:.1f} s "
          f"(every {IPMITOOL_EVERY}th through ipmitool)")
    for name in sorted(soak.by_command):
        counts = ", ".join(f"{cc:#04x} x{n}" for cc, n in sorted(soak.by_command[name].items()))
        print(f"soak:   {name}: {counts}")
    print(f"soak: journal records received: {soak.journal_records}")
    print("soak:                   daemon            bridge")
    print("soak: point   requests  fds  rss KiB  fds  rss KiB")
    for point, sent, fds, rss, bridge_fds, bridge_rss in samples:
        print(f"soak: {point:<7} {sent:>8} {fds:>4} {rss:>8} {bridge_fds:>4} {bridge_rss:>8}")

    failures = []
    growth = {}
    for who, column in (("daemon", 2), ("bridge", 4)):
        fd_growth = samples[-1][column] - samples[0][column]
        rss_growth = samples[-1][column + 1] - samples[0][column + 1]
        growth[who] = f"fds {fd_growth:+d}, RSS {rss_growth:+d} KiB"
        if fd_growth > args.fd_bound:
            failures.append(f"the {who}'s fds grew by {fd_growth} (bound {args.fd_bound})")
        if rss_growth > args.rss_bound_kib:
            failures.append(f"the {who}'s RSS grew by {rss_growth} KiB "
                            f"(bound {args.rss_bound_kib})")
    if not alive:
        failures.append("the daemon died during the run")
    if status != SIGTERM_EXIT_STATUS:
        failures.append(f"the daemon exited with {status} on SIGTERM, "
                        f"not {SIGTERM_EXIT_STATUS}")
    for name, request, what in soak.wrong[:10]:
        failures.append(f"{name} {request!r}: {what}")
    if len(soak.wrong) > 10:
        failures.append(f"... {len(soak.wrong)} wrong answers in all")
    for failure in failures:
        print(f"soak: FAIL: {failure}")
    print(f"soak: daemon {growth['daemon']}, bridge {growth['bridge']} from start to end: "
          + ("FAILED" if failures else "ok"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
