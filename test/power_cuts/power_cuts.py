#!/usr/bin/python3
"""Power cuts on the emulated BMC's real flash: the board of
scripts/bmc-image (provider built with -Dport-config=drop-in) is switched
off by a SIGKILL of qemu while a port change (07) or a service switch (06)
sent over real `ipmitool -I lanplus` is in flight, and booted again on the
same flash contents, round after round.

    BMC_IMAGE_DIR=DIR unshare --net --fork /usr/bin/python3 test/power_cuts/power_cuts.py N [--json FILE] [--seed S]

(`./scripts/test --power-cuts N` runs it so.) The flash is a copy of the
image's pristine flash, made once for the run; every round boots from
what the previous one left. First, with no cut: a port change, then
`systemctl reboot`, and the port must hold. Then each round:

- an SSH port change (07 00) to a port other than the one in force, half
  of them after the drop-in's directory was removed (so that the request
  makes a new directory), or an SSH switch off (06 00 00);
- qemu is sent SIGKILL, by its pid, after a delay drawn uniformly between
  ipmitool's start and a little after the answer time seen so far;
- the board boots again on the same flash, and the run checks that the
  drop-in holds the old or the new content in full (or is absent where it
  was absent), never a mix or an empty file; that no temporary of the
  provider's (".NAME.tarvex-XXXXXX") is left; that dropbear listens on the
  port the file says, seen from the host by its banner, and not on the
  other; that 05 00 reads that port; and that, when 0x00 reached the
  client before the cut, the new port is what survived.

Each cut is counted as "before" (no answer yet, the old content kept),
"during" (no answer yet, the new content already on flash) or "after"
(0x00 had reached the client). Exits 1 when any check fails.
"""

import argparse
import json
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO))

from sim.emulated_bmc import BmcImageError, EmulatedBmc, tcp_banner  # noqa: E402
from sim.protocol import iana_bytes, oem_request  # noqa: E402

IANA_NUMBER = 0x7FFF01
IANA = iana_bytes(IANA_NUMBER)
NETFN_OEM, CMD_OEM = 0x2E, 0x05
SSH = 0
UNIT = "dropbear.socket"
DEFAULT_PORT = 22
DROP_IN_DIR = f"/etc/systemd/system/{UNIT}.d"
DROP_IN = f"{DROP_IN_DIR}/tarvex-port.conf"
PORTS = (2222, 2223, 2224)
# Past the answer: cuts that land once the client has its 0x00.
AFTER_ANSWER = 1.5
ABSENT = None


def drop_in_content(port):
    """What 07 writes for dropbear.socket's single ListenStream=22."""
    return f"[Socket]\nListenStream=\nListenStream={port}\n"


def port_of(content):
    return DEFAULT_PORT if content is ABSENT else int(
        re.search(r"^ListenStream=(\d+)$", content, re.M).group(1))


def shown_port(content):
    try:
        return str(port_of(content))
    except AttributeError:
        return "none"


def oem(*body):
    return oem_request(IANA_NUMBER, *body)


def read_drop_in(bmc):
    """The drop-in's bytes (ABSENT when there is none), read on the console
    as hex so that an empty file or a stray byte shows."""
    status, out = bmc.shell(f"test -e {DROP_IN} && od -An -v -tx1 {DROP_IN} | tr -d ' \\n'")
    if status != 0:
        return ABSENT
    return bytes.fromhex(out.strip()).decode(errors="replace")


def leftovers(bmc):
    """Temporaries of the provider's atomic writes anywhere systemd reads
    drop-ins and units from /etc, and anything but our drop-in beside it."""
    out = bmc.shell("find /etc/systemd/system -name '.*.tarvex-*'; "
                    f"ls -A {DROP_IN_DIR} 2>/dev/null | grep -vx tarvex-port.conf")[1]
    return [line for line in out.splitlines() if line.strip()]


def listens(port):
    kind, data = tcp_banner(port)
    return data.startswith(b"SSH-2.0-dropbear"), f"{kind} {data[:20]!r}"


def wait_listens(port, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        ok, seen = listens(port)
        if ok or time.monotonic() > deadline:
            return ok, seen
        time.sleep(1)


def check_board(bmc, allowed, answered_new):
    """The checks after a boot. allowed: the contents the drop-in may hold;
    answered_new: the content that must have survived (0x00 seen), or None.
    Returns (content, failures)."""
    failures = []
    content = read_drop_in(bmc)
    if content not in allowed:
        failures.append(f"torn drop-in: {content!r}, expected one of {allowed!r}")
    if answered_new is not None and content != answered_new:
        failures.append(f"0x00 was answered but the drop-in holds {content!r}")
    left = leftovers(bmc)
    if left:
        failures.append(f"left beside the drop-in: {left}")
    unit_copy = bmc.shell(f"test -e /etc/systemd/system/{UNIT}")[0] == 0
    if unit_copy:
        failures.append(f"a unit file {UNIT} appeared under /etc")
    try:
        port = port_of(content)
    except AttributeError:
        failures.append(f"no port in {content!r}")
        return content, failures
    ok, seen = wait_listens(port)
    if not ok:
        failures.append(f"dropbear does not answer on {port}: {seen}; "
                        + bmc.shell(f"systemctl status --no-pager {UNIT} | tail -5")[1])
    for other in (DEFAULT_PORT, *PORTS):
        if other != port and listens(other)[0]:
            failures.append(f"dropbear answers on {other} too, the file says {port}")
    cc, data = bmc.lanplus_raw(NETFN_OEM, CMD_OEM, oem(0x05, SSH))
    if cc != 0 or data[:3] != IANA or data[3] != 1 or (data[4] | data[5] << 8) != port:
        failures.append(f"05 00 answered {cc} {data.hex(' ')}, the file says {port}")
    return content, failures


def cut_request(bmc, request, delay, at_answer=None):
    """Sends the request with ipmitool and powers the board off after
    delay seconds from ipmitool's start, or at_answer seconds after the
    answer came. (answer, seconds to the answer, the cut's time) where
    answer is ipmitool's (cc, data) when it came before the cut."""
    env = dict(os.environ, IPMI_PASSWORD=bmc.password("admin"))
    argv = bmc.lanplus_argv("raw", f"0x{NETFN_OEM:02x}", f"0x{CMD_OEM:02x}",
                            *[f"0x{b:02x}" for b in request])
    started = time.monotonic()
    client = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=env)
    answered_at = None
    if at_answer is not None:
        # The cut as soon as the client has its answer, plus at_answer.
        try:
            client.wait(timeout=60)
        except subprocess.TimeoutExpired:
            pass
        delay = time.monotonic() - started + at_answer
    while time.monotonic() - started < delay:
        if answered_at is None and client.poll() is not None:
            answered_at = time.monotonic() - started
        time.sleep(0.01)
    if answered_at is None and client.poll() is not None:
        answered_at = time.monotonic() - started
    bmc.power_off()
    if client.poll() is None:
        client.kill()
    out, err = client.communicate()
    if answered_at is None:
        return None, None, delay
    if client.returncode == 0:
        return (0, bytes(int(x, 16) for x in out.split())), answered_at, delay
    return (client.returncode, err.strip()), answered_at, delay


def reboot_check(bmc, content, report):
    """A port change answered 0x00, then `systemctl reboot`, no cut: the
    new port holds."""
    port = next(p for p in PORTS if p != port_of(content))
    started = time.monotonic()
    answer = bmc.lanplus_raw(NETFN_OEM, CMD_OEM, oem(0x07, SSH, port & 0xFF, port >> 8))
    answer_seconds = time.monotonic() - started
    failures = []
    if answer != (0, IANA + b"\x00"):
        failures.append(f"07 answered {answer}")
    written = read_drop_in(bmc)
    if written != drop_in_content(port):
        failures.append(f"07 wrote {written!r}, expected {drop_in_content(port)!r}")
    boot_id = bmc.boot_id()
    try:
        bmc.shell("systemctl reboot", timeout=10)
    except BmcImageError:
        pass  # the console may go down before the command's marker
    reboot_seconds = bmc.wait_reboot(previous_boot_id=boot_id)
    after, more = check_board(bmc, {drop_in_content(port)}, drop_in_content(port))
    failures += more
    report["reboot"] = {"port": port, "answer_seconds": round(answer_seconds, 2),
                        "reboot_seconds": round(reboot_seconds, 1), "after": after,
                        "failures": failures}
    print(f"power-cuts: 07 to {port} answered in {answer_seconds:.1f} s, systemctl reboot, "
          f"back in {reboot_seconds:.0f} s: {'ok' if not failures else failures}", flush=True)
    return after, answer_seconds, failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("rounds", type=int)
    parser.add_argument("--json", type=Path)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--requests", default="07,07 new directory,06",
                        help="the kinds of request drawn from, comma-separated")
    parser.add_argument("--at-answer", type=float, default=None, metavar="SECONDS",
                        help="cut at most SECONDS after the answer instead of at a random "
                        "delay from the send (the window between the answer and what "
                        "follows it)")
    parser.add_argument("--no-reboot", action="store_true",
                        help="leave out the port change and reboot with no cut")
    args = parser.parse_args()
    image = os.environ.get("BMC_IMAGE_DIR")
    if not image:
        sys.exit("power-cuts: set BMC_IMAGE_DIR (scripts/bmc-image's folder)")
    kinds = args.requests.split(",")
    if not kinds or not set(kinds) <= {"07", "07 new directory", "06"}:
        sys.exit(f"power-cuts: --requests takes 07, '07 new directory', 06; not {args.requests!r}")
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    report = {"image": image, "seed": seed, "rounds": []}
    failed = 0
    # SIGTERM (a CI timeout) ends the run through the finally below, which
    # powers the board off by its pid.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    run_started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="power-cuts.") as run_dir:
        bmc = EmulatedBmc(image, run_dir)
        try:
            boot_seconds = bmc.boot()
            print(f"power-cuts: seed {seed}; first boot from the pristine flash in "
                  f"{boot_seconds:.0f} s", flush=True)
            content, answer_seconds = read_drop_in(bmc), 6.0
            if not args.no_reboot:
                content, answer_seconds, failures = reboot_check(bmc, content, report)
                failed += bool(failures)
            for number in range(1, args.rounds + 1):
                round_started = time.monotonic()
                kind = rng.choice(kinds)
                if kind == "07 new directory":
                    bmc.check_shell(f"rm -rf {DROP_IN_DIR} && sync && systemctl daemon-reload")
                    content = ABSENT
                if kind == "06":
                    request, new = oem(0x06, SSH, 0x00), content
                else:
                    port = rng.choice([p for p in PORTS if p != port_of(content)])
                    request, new = oem(0x07, SSH, port & 0xFF, port >> 8), drop_in_content(port)
                delay = rng.uniform(0.0, answer_seconds + AFTER_ANSWER)
                at_answer = None if args.at_answer is None else rng.uniform(0.0, args.at_answer)
                answer, answered_at, delay = cut_request(bmc, request, delay, at_answer)
                if answered_at is not None and answer[0] == 0 and kind != "06":
                    answer_seconds = max(answer_seconds, answered_at)
                bmc.boot()
                answered_new = new if answer == (0, IANA + b"\x00") else None
                after, failures = check_board(bmc, {content, new}, answered_new)
                if answer is not None and answer != (0, IANA + b"\x00"):
                    failures.append(f"the request was answered {answer}")
                if answer is not None:
                    when = "after"
                elif after == new and new != content:
                    when = "during"
                else:
                    when = "before"
                row = {"round": number, "request": kind, "old": content, "new": new,
                       "cut_at": round(delay, 2), "answered_at": answered_at, "cut": when,
                       "survived": ("unchanged" if new == content else
                                    "new" if after == new else "old"),
                       "boot_seconds": round(bmc.boot_seconds, 1),
                       "round_seconds": round(time.monotonic() - round_started, 1),
                       "failures": failures}
                report["rounds"].append(row)
                failed += bool(failures)
                print(f"power-cuts: round {number} {kind}: cut at {delay:.2f} s "
                      f"({when} the answer{'' if answered_at is None else f', answered at {answered_at:.2f} s'})"
                      f", {row['survived']} survived (port {shown_port(after)})"
                      f", boot {bmc.boot_seconds:.0f} s, round {row['round_seconds']:.0f} s: "
                      f"{'ok' if not failures else failures}", flush=True)
                content = after
                if shown_port(content) == "none":
                    break  # no port to change from: the next round has no old state
        finally:
            bmc.close()
    rows = report["rounds"]
    total = time.monotonic() - run_started
    report["seconds"] = round(total, 1)
    summary = {
        "rounds": len(rows),
        "cut before the answer": sum(r["cut"] == "before" for r in rows),
        "cut during (new on flash, no answer yet)": sum(r["cut"] == "during" for r in rows),
        "cut after the answer": sum(r["cut"] == "after" for r in rows),
        "old survived": sum(r["survived"] == "old" for r in rows),
        "new survived": sum(r["survived"] == "new" for r in rows),
        "unchanged (06)": sum(r["survived"] == "unchanged" for r in rows),
        "torn": sum(any(f.startswith("torn") for f in r["failures"]) for r in rows),
        "failed rounds": sum(bool(r["failures"]) for r in rows),
    }
    report["summary"] = summary
    if args.json:
        args.json.write_text(json.dumps(report, indent=1))
    per_round = (sum(r["round_seconds"] for r in rows) / len(rows)) if rows else 0
    print(f"power-cuts: {len(rows)} rounds in {total:.0f} s ({per_round:.0f} s per round)")
    for name, value in summary.items():
        print(f"power-cuts:   {name}: {value}")
    if failed:
        print(f"power-cuts: {failed} checks FAILED", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
