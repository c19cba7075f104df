#!/usr/bin/python3
"""Soak run: many mixed requests of every command through the real ipmid of
the OpenBMC stack with libtarvex loaded, checking every answer's bytes and
watching the open file descriptors and memory of the daemon and of the
bridge in front of it.

    /usr/bin/python3 test/soak/soak.py --build-dir build            # 10,000 mixed
    /usr/bin/python3 test/soak/soak.py --build-dir build --short    # CI: 2,800 mixed

each followed by every command alone (500 requests each, 8,000 in all).

Requests go as frames to the bridge's dummy socket (mostly on one
connection, a new one every CONNECTION_EVERY requests), which forwards each
to the daemon's D-Bus execute, and, every IPMITOOL_EVERY requests, through
the real ipmitool. A model of the commands (Model) knows what the
simulated BMC starts with (SERVICES, UNITS, DEFAULT_PORTS, dev_id.json) and
what each request changes (threshold, service state, port, password
policy), and gives the completion code and every data byte each answer
must carry: the IANA number and the sub-command's bytes for the OEM
command, the whole data for the Application commands (Get Device ID's
availability bit aside). Through ipmitool a non-zero code comes without
data. Apart from the model, every answer must lie in what its command may
answer at all (ANSWER_RANGES): a fault the model shared with the code
would still show.

The fds, VmRSS and private dirty memory (/proc/PID/smaps) are
sampled at the start, after a warm-up of WARMUP_REQUESTS requests (and the
few Set HardDish Status) in which the daemon's heap reaches its working
size, then at the middle and the end. The run fails on a wrong answer, a
dead daemon, an exit status other than the daemon's for SIGTERM (15), or
growth from start to end, of the daemon or of the bridge, beyond
--fd-bound descriptors or --dirty-bound-kib KiB of private dirty memory.
On an ASan build (b_sanitize of the build directory) the memory bound is
off, as ASan's quarantine and shadow grow with every allocation of the
daemon (the runtimes preloaded) and of the bridge (linked with them);
there the leak check is LeakSanitizer's at each one's exit: a leak in the
daemon turns its exit status into 23 (the sanitize stage's ASAN_OPTIONS
exitcode), which fails the run, and every report goes to ASAN_OPTIONS'
log_path. Run it there with the sanitize stage's environment.

After the mixed run each command runs alone (PHASE_WARMUP, then
--phase-requests), so that a leak in one command is not lost among the
others: a phase fails when the bytes the daemon's heap holds in use, read
every PHASE_EVERY requests by heap_probe.c (preloaded into the daemon; not
on an ASan build), grow faster than --phase-bound-per-request in both
halves of the phase, or when the fds of the daemon or of the bridge grew.

On a target's build run under qemu-user (scripts/test --arch) every
process of the target's is the emulator and the target's program in one:
the warm-up is EMULATED_WARMUP_REQUESTS (the measured stretch after it as
long as natively), and the memory bound applies to the target's private
dirty memory, without the emulator's own (its heap, its translation cache,
its program file: dirty_kib), which is shown beside it.
"""

import argparse
import errno
import json
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# Run by hand as a program: the repository root is where sim is.
REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO))

from sim import dummy  # noqa: E402
from sim.build_config import default_build_dir, oem_iana, stack_prefix  # noqa: E402
from sim.launcher import IPMI_CONFIG_DIR, SimulatedBmc  # noqa: E402
from sim.protocol import APP, OEM, OEM_CMD, iana_bytes  # noqa: E402

CONNECTION_EVERY = 50
IPMITOOL_EVERY = 100
JOURNAL_DRAIN_EVERY = 8
# Set HardDish Status sleeps a second before its first look at the MCU:
# a fixed few of them, not a share of the mix.
DISK_STATUS_COUNT = 3
# ipmid ends its loop on SIGTERM and exits with the signal's number, after
# the static destructors of the daemon and its providers have run.
SIGTERM_EXIT_STATUS = 15
# The daemon's heap reaches its working size within the first several
# hundred requests; after WARMUP_REQUESTS the unchanged tree grew 0-20 KiB
# over the short run's remaining 1,797 requests, while a leak of 64 bytes
# per OEM request (about 1,300 of them there) grew it 140-176 KiB.
SHORT_REQUESTS = 2800
WARMUP_REQUESTS = 1000
DIRTY_BOUND_KIB = 48
# After the mixed run, each command alone: PHASE_WARMUP requests to settle
# its own allocations, then PHASE_REQUESTS, the bytes the daemon's heap
# holds in use read every PHASE_EVERY (heap_probe.c, preloaded). A phase
# fails when the heap's growth, fitted over each half of those readings,
# is above PHASE_BOUND_PER_REQUEST bytes a request in both: a leak of 64
# bytes per request in any one command grows it by 80 (malloc's header
# included) at every request (80.3 fitted; 120-232 with the firmware
# update's own growth). A robust fit and two halves, not two readings: the
# firmware update of the unchanged tree grows in bursts around a slow rise
# (-0.1 to 34.6 bytes a request over 450 in nine phases on loaded cores,
# 62.1 once; 35 KiB over 1,400, with the software manager publishing each
# image); every other command fits at 0.0. Dirty pages would not do here:
# a leak's small chunks first fill the heap's free ones, and a busy
# command leaves many.
PHASE_WARMUP = 50
PHASE_REQUESTS = 450
PHASE_EVERY = 25
PHASE_BOUND_PER_REQUEST = 48
# Under qemu-user (a target's build, scripts/test --arch) the target's heap
# takes longer to reach its working size: over 10,000 requests on armhf it
# grew 24 KiB between requests 1,000 and 5,500 and not at all after, and a
# short run grew 4-76 KiB after 1,000 requests. The warm-up is longer
# there, the measured stretch after it as long as natively, and the bound
# is the target's memory alone, without the emulator's own (dirty_kib).
EMULATED_WARMUP_REQUESTS = 4000

SERVICES = {
    "object_mapper": {},
    "psu_sensors": {"parameters": {"sensors": [["PSU0_Input_Power", 300.6],
                                               ["PSU1_Input_Power", 334.7]]}},
    "inband": {"parameters": {"power_thd": 300}},
    "bmc_state": {},
    # A policy the provider itself could have stored, so that every answer
    # of Get password policy lies in the range the clamping allows.
    "user_manager": {"parameters": {"complexity": 2, "min_length": 8}},
    # The software manager also serves the factory reset, as one program
    # does on a BMC (the software updater's template has the same name).
    "software_manager": {"parameters": {"delay": 0.05}},
    "download": {},
    "mcu": {"parameters": {"confirm": True, "voltageState": 3,
                           "powerButtonState": 0}},
}
# The service bytes of 0x05-0x07 and the units whose first one gives the
# service's state; the mix switches ssh, kvm and snmp.
SERVICE_UNITS = {
    0: ["dropbear.socket", "system-dropbear.slice"],
    1: ["phosphor-ipmi-net@eth0.socket", "phosphor-ipmi-net@eth0.service",
        "phosphor-ipmi-net@eth1.socket", "phosphor-ipmi-net@eth1.service"],
    2: ["bmcweb.socket", "bmcweb.service"],
    3: ["start-ipkvm.service"],
    4: ["snmpd.service"],
}
UNITS = {
    "dropbear.socket": "active", "system-dropbear.slice": "inactive",
    "phosphor-ipmi-net@eth0.socket": "active",
    "phosphor-ipmi-net@eth0.service": "active",
    "phosphor-ipmi-net@eth1.socket": "inactive",
    "phosphor-ipmi-net@eth1.service": "inactive",
    "bmcweb.socket": "active", "bmcweb.service": "active",
    "start-ipkvm.service": "active", "snmpd.service": "inactive",
}
# The ports the simulated BMC's unit files give (sim/unit-files: ssh's
# ListenStream=22, ipmi's ListenDatagram=623, snmpd's OPTIONS without a
# port: its default 161) and the fixed ones of https and kvm.
DEFAULT_PORTS = {0: 22, 1: 623, 2: 443, 3: 5900, 4: 161}
SETTABLE_PORTS = [0, 1, 4]


def oem(*data):
    return ("oem", bytes(data))


def app(cmd, *data):
    return ("app", cmd, bytes(data))


def le16(value):
    return bytes([value & 0xFF, value >> 8])


def clamped_policy(level, length):
    """The password policy the BMC stores for a request (docs/commands.md,
    0x08): levels 0 and 1 become level 0 with length 1; above that the
    length is held to 6-20 and the level to at most 4."""
    if level <= 1:
        return 0, 1
    return min(level, 4), min(max(length, 6), 20)


class Model:
    """What each request of the mix answers on this simulated BMC: the
    completion code and the data bytes after the IANA number (OEM) or the
    whole data (Application), from the state the services and units start
    in (SERVICES, UNITS) and what the requests so far changed."""

    def __init__(self):
        self.threshold = SERVICES["inband"]["parameters"]["power_thd"]
        # Truncated to whole watts after the sum.
        self.power = int(sum(v for _, v in SERVICES["psu_sensors"]["parameters"]["sensors"]))
        user = SERVICES["user_manager"]["parameters"]
        self.policy = (user["complexity"], user["min_length"])
        self.active = {service: UNITS[units[0]] == "active"
                       for service, units in SERVICE_UNITS.items()}
        self.ports = dict(DEFAULT_PORTS)
        mcu = SERVICES["mcu"]["parameters"]
        self.voltage = mcu["voltageState"]
        self.button = 0x00 if mcu["powerButtonState"] else 0x02

    def answer(self, request):
        """(completion code, data) the request must get; applies what it
        changes."""
        if request[0] == "app":
            return self.app_answer(request[1], request[2])
        data = request[1]
        if not data:
            return 0xC1, b""
        sub, args = data[0], data[1:]
        if sub == 0x00:
            self.threshold = args[0] | args[1] << 8
            return 0x00, b""
        if sub == 0x01:
            return 0x00, le16(self.threshold)
        if sub == 0x02:
            return 0x00, le16(self.power)
        if sub == 0x03:
            # The simulated updater and state manager reset nothing.
            return 0x00, b""
        if sub == 0x04:
            return 0x00, b"\x00\x00"
        if sub == 0x05:
            service = args[0]
            if service not in self.ports:
                return 0xC1, b"\x00\x00\x00"
            return 0x00, bytes([int(self.active[service])]) + le16(self.ports[service])
        if sub == 0x06:
            self.active[args[0]] = args[1] != 0
            return 0x00, b"\x00"
        if sub == 0x07:
            if args[0] not in SETTABLE_PORTS:
                return 0xC1, b"\xc1"
            self.ports[args[0]] = args[1] | args[2] << 8
            return 0x00, b"\x00"
        if sub == 0x08:
            if tuple(args[:2]) != self.policy:
                self.policy = clamped_policy(args[0], args[1])
            return 0x00, b""
        if sub == 0x09:
            return 0x00, bytes(self.policy)
        # An unknown sub-command is refused: its code and the IANA bytes
        # alone.
        return 0xC1, b""

    def app_answer(self, cmd, _data):
        if cmd == 0x67:
            return 0x00, b"\x07\x67"
        if cmd == 0x65:
            return 0x00, b"\x07\x65"
        if cmd == 0x7A:
            return 0x00, bytes([self.voltage])
        if cmd == 0x78:
            return 0x00, bytes([self.button])
        if cmd == 0x01:
            return 0x00, device_id_reply()
        raise ValueError(f"no model of app {cmd:#04x}")


# (weight, make request); the model says what each answers.
def mix(rng, model):
    return [
        (6, lambda: oem(0x00, rng.randrange(256), rng.randrange(256))),
        (6, lambda: oem(0x01)),
        (6, lambda: oem(0x02)),
        (2, lambda: oem(0x03, rng.randrange(1, 256))),
        (1, lambda: oem(0x03, 0x00)),
        (2, lambda: oem(0x04, 0x00, 127, 0, 0, 1, 6, *b"fw.tar")),
        (8, lambda: oem(0x05, rng.randrange(5))),
        (1, lambda: oem(0x05, rng.randrange(5, 256))),
        (4, lambda: oem(0x06, rng.choice([0, 3, 4]), rng.randrange(2))),
        (4, lambda: oem(0x07, *port_request(rng, model.ports))),
        (1, lambda: oem(0x07, 0x02, 0xBB, 0x01)),
        (4, lambda: oem(0x08, *policy_request(rng))),
        (6, lambda: oem(0x09)),
        (2, lambda: oem(0x0A + rng.randrange(0xF6))),
        (1, lambda: oem()),
        (6, lambda: app(0x67)),
        (6, lambda: app(0x7A)),
        (6, lambda: app(0x78)),
        (2, lambda: app(0x01)),
    ]


def device_id_reply(path=IPMI_CONFIG_DIR / "dev_id.json"):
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


def policy_request(rng):
    """A level and length for Set password policy: half of them at the
    clamping's edges (levels 0-6, lengths 4-22), the rest anywhere in
    0-255."""
    level = rng.randrange(7) if rng.randrange(2) else rng.randrange(256)
    length = rng.randrange(4, 23) if rng.randrange(2) else rng.randrange(256)
    return level, length


def in_policy_range(data):
    """What Get password policy may answer on a BMC whose policy only the
    provider writes: level 0 with length 1, or level 2-4 with length
    6-20."""
    return len(data) == 2 and (tuple(data) == (0, 1)
                               or (2 <= data[0] <= 4 and 6 <= data[1] <= 20))


# What each command may answer at all, whatever the state: the completion
# codes it has and the shape of its data (after the IANA number for the
# OEM command). Checked apart from the model, so that a fault the model
# shares with the code (a wrong clamping, say) still fails the run.
# Through ipmitool a non-zero code comes without data.
ANSWER_RANGES = {
    "oem 00": lambda cc, d: cc in (0x00, 0xC1) and d == b"",
    "oem 01": lambda cc, d: (cc, len(d)) in ((0x00, 2), (0xC1, 0)),
    "oem 02": lambda cc, d: (cc, len(d)) in ((0x00, 2), (0xC1, 0)),
    "oem 03": lambda cc, d: cc in (0x00, 0xC1) and d == b"",
    "oem 04": lambda cc, d: cc in (0x00, 0xC1) and d == b"\x00\x00",
    "oem 05": lambda cc, d: (cc == 0x00 and len(d) == 3 and d[0] in (0, 1))
              or (cc == 0xC1 and d == b"\x00\x00\x00"),
    "oem 06": lambda cc, d: cc in (0x00, 0xC1) and d == bytes([cc]),
    "oem 07": lambda cc, d: cc in (0x00, 0xC1) and d == bytes([cc]),
    "oem 08": lambda cc, d: cc in (0x00, 0xC1) and d == b"",
    "oem 09": lambda cc, d: (cc == 0x00 and in_policy_range(d)) or (cc == 0xC1 and d == b""),
    "oem 0a-ff": lambda cc, d: cc == 0xC1 and d == b"",
    "oem empty": lambda cc, d: cc == 0xC1 and d == b"",
    "app 01": lambda cc, d: cc == 0x00 and len(d) == 15,
    "app 65": lambda cc, d: cc == 0x00 and len(d) == 2 and d[0] == 0x07,
    "app 67": lambda cc, d: cc == 0x00 and len(d) == 2 and d[0] == 0x07,
    "app 78": lambda cc, d: cc == 0x00 and d in (b"\x00", b"\x02"),
    "app 7a": lambda cc, d: cc == 0x00 and len(d) == 1,
}


def in_range(name, cc, data, use_ipmitool):
    if use_ipmitool and cc != 0:
        return data == b""
    return ANSWER_RANGES[name](cc, data)


def port_request(rng, ports):
    """A port for ssh, ipmi or snmp: half of them the one it has now."""
    service = rng.choice(SETTABLE_PORTS)
    port = ports[service] if rng.randrange(2) else rng.randrange(1024, 65536)
    return service, port & 0xFF, port >> 8


def samples_of(bmc):
    """(fds, RSS KiB, private dirty KiB, the emulator's part of it) of the
    daemon and of the bridge."""
    return (*sample(bmc.daemon_pid), *sample(bmc.bridge_proc.pid))


def sample(pid):
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    dirty, emulator = dirty_kib(Path(f"/proc/{pid}/smaps").read_text(),
                                os.path.realpath(f"/proc/{pid}/exe"))
    return fds, kib_of(f"/proc/{pid}/status", "VmRSS:"), dirty, emulator


def dirty_kib(smaps, exe):
    """(all, the emulator's) private dirty KiB of a process from its smaps.
    Under qemu-user the process is the emulator (exe) and the target's
    program in one: qemu's own memory is its program file's mappings, its
    malloc heap ("[heap]": the guest's brk is emulated inside the guest's
    mappings) and its translation cache (anonymous and executable: the
    target's code is mapped from its files). Natively the same mappings
    are the program's own heap and file, and the caller ignores the part."""
    total = emulator = 0
    own = False
    for line in smaps.splitlines():
        fields = line.split(None, 5)
        if len(fields) >= 5 and "-" in fields[0] and len(fields[1]) == 4:
            path = fields[5].strip() if len(fields) == 6 else ""
            own = path in (exe, "[heap]") or (path == "" and "x" in fields[1])
        elif line.startswith("Private_Dirty:"):
            kib = int(line.split()[1])
            total += kib
            emulator += kib if own else 0
    return total, emulator


def elf_machine(path):
    """e_machine of an ELF file (little-endian: every target here)."""
    with open(path, "rb") as elf:
        return int.from_bytes(elf.read(20)[18:20], "little")


def emulated(program):
    """Whether the program is for another CPU than this host's, so that the
    kernel runs it under qemu-user (scripts/test --arch)."""
    return elf_machine(program) != elf_machine("/proc/self/exe")


def kib_of(path, key):
    with open(path, encoding="ascii") as lines:
        for line in lines:
            if line.startswith(key):
                return int(line.split()[1])
    raise RuntimeError(f"no {key} in {path}")


class HeapProbe:
    """heap_probe.c built into a directory of its own and preloaded into
    the daemon (TARVEX_DAEMON_PRELOAD), and the FIFO it is asked through."""

    def __init__(self, directory):
        self.dir = Path(directory)
        self.library = self.dir / "heap_probe.so"
        subprocess.run(["gcc", "-shared", "-fPIC", "-O2", "-Wall", "-Wextra", "-Werror",
                        "-pthread", "-o", str(self.library),
                        str(Path(__file__).with_name("heap_probe.c"))], check=True)
        os.mkfifo(self.dir / "ask")
        self.sequence = 0

    def environment(self):
        return {"SOAK_HEAP_DIR": str(self.dir), "TARVEX_DAEMON_PRELOAD": str(self.library)}

    def in_use(self, timeout=10.0):
        """The bytes the daemon's heap holds in use now."""
        self.sequence += 1
        deadline = time.monotonic() + timeout
        while True:
            try:
                fd = os.open(self.dir / "ask", os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError as e:
                # No reader yet: the probe is between two questions.
                if e.errno != errno.ENXIO or time.monotonic() > deadline:
                    raise
                time.sleep(0.001)
        with os.fdopen(fd, "w") as ask:
            ask.write(f"{self.sequence}\n")
        while time.monotonic() < deadline:
            try:
                sequence, in_use = (self.dir / "answer").read_text().split()
                if int(sequence) == self.sequence:
                    return int(in_use)
            except (FileNotFoundError, ValueError):
                pass
            time.sleep(0.001)
        raise RuntimeError("the daemon's heap probe did not answer")


def growth_per_request(heap):
    """The heap's growth in bytes a request, from readings taken every
    PHASE_EVERY requests: the median of the slopes between every two
    readings (Theil-Sen), which a short-lived block (a reading taken while
    a session through ipmitool holds one) does not move."""
    slopes = sorted((heap[j] - heap[i]) / (j - i)
                    for i in range(len(heap)) for j in range(i + 1, len(heap)))
    middle = len(slopes) // 2
    median = slopes[middle] if len(slopes) % 2 else (slopes[middle - 1] + slopes[middle]) / 2
    return median / PHASE_EVERY


def phase_failures(phase, before, after, heap, args):
    """What is wrong over a phase of one command: fds of the daemon or the
    bridge that grew, or the daemon's heap growing as a leak grows it."""
    failures = []
    # samples_of: (fds, rss, dirty, emulator) of the daemon, then the bridge.
    for who, column in (("daemon", 0), ("bridge", 4)):
        fd_growth = after[column] - before[column]
        if fd_growth > args.fd_bound:
            failures.append(f"{phase}: the {who}'s fds grew by {fd_growth} "
                            f"(bound {args.fd_bound})")
    if len(heap) > 4:
        # Both halves, each fitted by itself: a leak grows the heap in
        # each, the firmware update's bursts seldom twice in a row.
        middle = len(heap) // 2
        slopes = [growth_per_request(heap[:middle + 1]), growth_per_request(heap[middle:])]
        if min(slopes) > args.phase_bound_per_request:
            failures.append(f"{phase}: the daemon's heap grew by "
                            + " and ".join(f"{x:.1f}" for x in slopes)
                            + f" bytes a request in the two halves, {heap[-1] - heap[0]:+,} in all "
                            f"(bound {args.phase_bound_per_request} a request)")
    return failures


def asan_build(build_dir):
    """Whether the build directory's provider is built with ASan."""
    options = json.loads((build_dir / "meson-info/intro-buildoptions.json").read_text())
    sanitize = next((o["value"] for o in options if o["name"] == "b_sanitize"), "none")
    return "address" in str(sanitize)


class Soak:
    def __init__(self, bmc, iana, seed):
        self.bmc = bmc
        self.iana = iana_bytes(iana)
        self.rng = random.Random(seed)
        self.model = Model()
        self.table = mix(self.rng, self.model)
        self.weights = [w for w, _ in self.table]
        self.sock = None
        self.sent = 0
        self.by_command = {}
        self.wrong = []
        self.out_of_range = []
        self.journal_records = 0

    def frame_of(self, request):
        if request[0] == "oem":
            return OEM, OEM_CMD, self.iana + request[1]
        return APP, request[1], request[2]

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

    def expected(self, request, use_ipmitool):
        """The completion code and every data byte the request must get."""
        cc, data = self.model.answer(request)
        if request[0] == "oem":
            data = self.iana + data
        if use_ipmitool and cc != 0:
            # ipmitool shows no data for a non-zero completion code.
            data = b""
        return cc, data

    def one(self, request):
        # The capture receives every record by itself; reading them now and
        # then only counts them and keeps the list short.
        if self.sent % JOURNAL_DRAIN_EVERY == 0:
            self.journal_records += len(self.bmc.journal_records())
            self.bmc.journal.records.clear()
        use_ipmitool = self.sent % IPMITOOL_EVERY == IPMITOOL_EVERY - 1
        want_cc, want = self.expected(request, use_ipmitool)
        cc, data = self.send(request, use_ipmitool)
        self.sent += 1
        name = self.name_of(request)
        counts = self.by_command.setdefault(name, {})
        counts[cc] = counts.get(cc, 0) + 1
        if request == app(0x01):
            # The availability bit (7 of the firmware major) is the
            # daemon's to set.
            data = without_availability(data)
        if not self.answer_in_range(name, request, cc, data, use_ipmitool):
            self.out_of_range.append((name, request, f"answered {cc:#04x} {data.hex(' ')}, "
                                      "outside what the command may answer"))
        if (cc, data) != (want_cc, want):
            self.wrong.append((name, request, f"answered {cc:#04x} {data.hex(' ')}, "
                               f"expected {want_cc:#04x} {want.hex(' ')}"))

    def answer_in_range(self, name, request, cc, data, use_ipmitool):
        if request[0] == "oem" and not (use_ipmitool and cc != 0):
            if not data.startswith(self.iana):
                return False
            data = data[len(self.iana):]
        return in_range(name, cc, data, use_ipmitool)

    @staticmethod
    def name_of(request):
        if request[0] == "oem":
            if not request[1]:
                return "oem empty"
            sub = request[1][0]
            sub = f"{sub:02x}" if sub <= 0x09 else "0a-ff"
            return f"oem {sub}"
        return f"app {request[1]:02x}"

    def run(self, count, table=None):
        table = table or self.table
        weights = [w for w, _ in table]
        for _ in range(count):
            make = self.rng.choices(table, weights)[0][1]
            self.one(make())

    def by_command_table(self):
        """The mix's entries grouped by the command they send."""
        groups = {}
        for weight, make in self.table:
            groups.setdefault(self.name_of(make()), []).append((weight, make))
        return dict(sorted(groups.items()))

    def disk_status(self):
        self.one(app(0x65, self.rng.randrange(8), self.rng.randrange(2)))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", type=Path, default=default_build_dir())
    parser.add_argument("--requests", type=int, default=10000)
    parser.add_argument("--short", action="store_true", help=f"{SHORT_REQUESTS:,} requests (CI)")
    parser.add_argument("--fd-bound", type=int, default=2)
    parser.add_argument("--dirty-bound-kib", type=int, default=DIRTY_BOUND_KIB)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--phase-requests", type=int, default=PHASE_REQUESTS,
                        help="requests of each command alone after the mix (0: none)")
    parser.add_argument("--phase-bound-per-request", type=float,
                        default=PHASE_BOUND_PER_REQUEST)
    args = parser.parse_args(argv)
    emulation = emulated(stack_prefix(args.build_dir) / "bin/ipmid")
    if emulation:
        # The heap probe is built for the host, and each command's phase
        # under the emulator would take minutes: the per-command leak check
        # is the native run's; the mixed run's bound holds here too.
        args.phase_requests = 0
    warmup = EMULATED_WARMUP_REQUESTS if emulation else WARMUP_REQUESTS
    total = SHORT_REQUESTS if args.short else args.requests
    if emulation:
        total += warmup - WARMUP_REQUESTS
    if total < warmup + 2 * DISK_STATUS_COUNT + 100:
        parser.error(f"--requests: at least {warmup + 2 * DISK_STATUS_COUNT + 100}")
    half = (total - warmup) // 2
    rest = total - warmup - half - DISK_STATUS_COUNT
    asan = asan_build(args.build_dir)

    libtarvex = args.build_dir / "src/libtarvex.so.0"
    # The sanitizers keep their own heap, and their leak check is
    # LeakSanitizer's at exit: no probe there.
    probe_dir = tempfile.TemporaryDirectory(prefix="soak-heap-")
    probe = None if asan or not args.phase_requests else HeapProbe(probe_dir.name)
    if probe:
        os.environ.update(probe.environment())
    started = time.monotonic()
    with probe_dir, SimulatedBmc(build_dir=args.build_dir, providers=[libtarvex],
                             services=SERVICES, units=UNITS) as bmc:
        soak = Soak(bmc, oem_iana(args.build_dir), args.seed)
        soak.run(warmup)
        for _ in range(DISK_STATUS_COUNT):
            soak.disk_status()
        samples = [("start", soak.sent, *samples_of(bmc))]
        soak.run(half)
        samples.append(("middle", soak.sent, *samples_of(bmc)))
        soak.run(rest)
        samples.append(("end", soak.sent, *samples_of(bmc)))
        phases = []
        for name, table in soak.by_command_table().items() if args.phase_requests else ():
            soak.run(PHASE_WARMUP, table)
            before = samples_of(bmc)
            heap = [probe.in_use()] if probe else []
            for _ in range(0, args.phase_requests, PHASE_EVERY):
                soak.run(PHASE_EVERY, table)
                if probe:
                    heap.append(probe.in_use())
            phases.append((name, before, samples_of(bmc), heap))
        soak.close()
        soak.journal_records += len(bmc.journal_records())
        alive = bmc.daemon_proc.poll() is None
        status = bmc.stop_daemon()
    elapsed = time.monotonic() - started

    print(f"soak: {soak.sent} requests in {elapsed:.1f} s "
          f"(every {IPMITOOL_EVERY}th through ipmitool)"
          + (", ASan build" if asan else "")
          + (", under qemu-user (emu: the emulator's own part of dirty)" if emulation else ""))
    for name in sorted(soak.by_command):
        counts = ", ".join(f"{cc:#04x} x{n}" for cc, n in sorted(soak.by_command[name].items()))
        print(f"soak:   {name}: {counts}")
    print(f"soak: journal records received: {soak.journal_records}")
    print("soak:                   daemon                            bridge")
    print("soak: point   requests  fds  rss KiB dirty KiB emu KiB  fds  rss KiB dirty KiB emu KiB")
    for point, sent, fds, rss, dirty, emu, b_fds, b_rss, b_dirty, b_emu in samples:
        if not emulation:
            emu = b_emu = "-"
        print(f"soak: {point:<7} {sent:>8} {fds:>4} {rss:>8} {dirty:>9} {emu:>7} "
              f"{b_fds:>4} {b_rss:>8} {b_dirty:>9} {b_emu:>7}")

    failures = []
    if phases:
        print(f"soak: each command alone, {args.phase_requests} requests after {PHASE_WARMUP}: "
              "the daemon's heap in use, growth in all (bytes) and fitted (bytes a request)"
              + (" (not probed on an ASan build)" if not probe else ""))
    for line in range(0, len(phases), 4):
        print("soak:   " + "; ".join(
            f"{name} " + (f"{heap[-1] - heap[0]:+d} {growth_per_request(heap):+.1f}"
                          if len(heap) > 1 else "-")
            for name, _, _, heap in phases[line:line + 4]))
    for name, before, after, heap in phases:
        failures += phase_failures(f"{name} alone", before, after, heap, args)
    growth = {}
    for who, column in (("daemon", 2), ("bridge", 6)):
        fd_growth = samples[-1][column] - samples[0][column]
        rss_growth = samples[-1][column + 1] - samples[0][column + 1]
        dirty_growth = samples[-1][column + 2] - samples[0][column + 2]
        growth[who] = (f"fds {fd_growth:+d}, RSS {rss_growth:+d} KiB, "
                       f"private dirty {dirty_growth:+d} KiB")
        if emulation:
            emulator_growth = samples[-1][column + 3] - samples[0][column + 3]
            dirty_growth -= emulator_growth
            growth[who] += (f" (the target's {dirty_growth:+d}, "
                            f"the emulator's {emulator_growth:+d})")
        if fd_growth > args.fd_bound:
            failures.append(f"the {who}'s fds grew by {fd_growth} (bound {args.fd_bound})")
        # ASan's quarantine holds freed memory back, and its shadow grows
        # with it, in the daemon (the runtimes preloaded) and in the bridge
        # (linked with them): there the leak check is LeakSanitizer's, at
        # each one's exit (the daemon's exit status, a report in log_path).
        if dirty_growth > args.dirty_bound_kib and not asan:
            failures.append(f"the {who}'s private dirty memory grew by {dirty_growth} KiB "
                            f"(bound {args.dirty_bound_kib})")
    if not alive:
        failures.append("the daemon died during the run")
    if status != SIGTERM_EXIT_STATUS:
        failures.append(f"the daemon exited with {status} on SIGTERM, "
                        f"not {SIGTERM_EXIT_STATUS}"
                        + (" (23: LeakSanitizer found a leak, see its log_path)"
                           if asan and status == 23 else ""))
    for found, kind in ((soak.out_of_range, "answers out of range"),
                        (soak.wrong, "wrong answers")):
        for name, request, what in found[:10]:
            failures.append(f"{name} {request!r}: {what}")
        if len(found) > 10:
            failures.append(f"... {len(found)} {kind} in all")
    for failure in failures:
        print(f"soak: FAIL: {failure}")
    print(f"soak: daemon {growth['daemon']}; bridge {growth['bridge']}; from start to end"
          + (" (no memory bound on an ASan build)" if asan else "")
          + ": " + ("FAILED" if failures else "ok"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
