"""The simulated BMC's command line: brings one up, says how to reach it by
hand (the bridge's socket, the bus, the LAN door), then brings it down.

    python3 -m sim up [--stay] [--build-dir DIR] [--provider FILE]...
        [--service NAME]... [--lan [--count N]] [--real-user-manager]

`--lan` without `--service` brings up the demo's whole BMC (sim/demo_bmc.py);
`--count N` that many, reachable from one administrator namespace, with a
tarvexctl hosts file of them.
"""

import argparse
import signal
import sys
import tempfile
from pathlib import Path

from sim import lan as lan_door
from sim.build_config import oem_iana
from sim.demo_bmc import FIRMWARE_IMAGE, DemoLab
from sim.launcher import SimulatedBmc
from sim.protocol import IPMI_HOST_NAME, IPMI_IFACE, IPMI_PATH, iana_bytes


def describe(bmc):
    iana = iana_bytes(oem_iana(bmc.build_dir))
    oem = " ".join(f"0x{b:02x}" for b in iana)
    return "\n".join([
        "# The simulated BMC is up. In another shell:",
        f"export DBUS_SYSTEM_BUS_ADDRESS='{bmc.bus_address}'",
        f"export IPMI_DUMMY_SOCK='{bmc.socket_path}'",
        "ipmitool -I dummy mc info",
        f"ipmitool -I dummy raw 0x2e 0x05 {oem} 0x05 0x01",
        f"busctl --system call {IPMI_HOST_NAME} {IPMI_PATH} {IPMI_IFACE} "
        "execute yyyaya{sv} 6 0 1 0 0",
        f"# ipmid {bmc.ipmid_path} (pid {bmc.daemon_pid}); "
        f"stdout {bmc.stdout_path}; stderr {bmc.stderr_path}",
        f"# providers (the daemon's {bmc.stack_provider_dir}): {bmc.provider_dir}",
        f"# the daemon's /usr/share/ipmi-providers, /var/lib/ipmi, /run/ipmi: "
        f"{bmc.ipmi_config_dir}, {bmc.ipmi_state_dir}, {bmc.ipmi_volatile_dir}",
        f"# systemctl log {bmc.systemctl_log}; unit sandbox {bmc.sandbox}",
        f"# service call logs under {bmc.tmp / 'services'}",
    ] + (lan_lines(bmc) if bmc.lan else []))


def lan_lines(bmc):
    """How to reach the LAN door by hand: from the administrator's network
    namespace, with each account's password in a file of its own."""
    enter = f"nsenter --net=/proc/{bmc.lan_client.pid}/ns/net"
    lines = ["# IPMI over LAN (RMCP+ through the real netipmid, pid "
             f"{bmc.netipmid.proc.pid if bmc.netipmid.running() else 'none'}), "
             "from the administrator's network namespace:"]
    for name in ("admin", "operator", "user"):
        level = lan_door.SESSION_LEVEL[bmc.accounts[name].privilege]
        lines.append(f"{enter} ipmitool -I lanplus -H {bmc.lan_address} -U {name} "
                     f"-f {bmc.password_file(name)} -L {level} mc info")
    lines.append(f"{enter} ipmitool -I lanplus -H {bmc.lan_address} -U admin "
                 f"-f {bmc.password_file('admin')} raw 0x2e 0x05 "
                 + " ".join(f"0x{b:02x}" for b in iana_bytes(oem_iana(bmc.build_dir)))
                 + " 0x05 0x01")
    lines.append("# accounts: " + ", ".join(
        f"{a.name} ({a.privilege}{'' if a.enabled else ', disabled'}"
        f"{'' if a.in_ipmi else ', not in group ipmi'})" for a in bmc.accounts.values()))
    return lines


def tarvexctl_command(bmc):
    """How to run the admin tool: the build's zipapp, or the source package."""
    tool = (bmc.build_dir / "tools" / "tarvexctl").resolve()
    if not tool.exists():
        tool = Path(__file__).resolve().parent.parent / "tools" / "tarvexctl"
    return f"/usr/bin/python3 {tool}"


def image_revision(image):
    """The revision an image of the demo brings, as Get Device ID shows it."""
    return image.decode()[len("bmc-"):-len(".tar")]


def demo_lines(lab, image=FIRMWARE_IMAGE, before="1.02"):
    """The demo's extras by hand: the TFTP server, the firmware update (of
    image, from the firmware `before`), and for a fleet its hosts file."""
    bmc = lab.bmcs[0]
    tool = tarvexctl_command(bmc)
    enter = f"nsenter --net=/proc/{bmc.lan_client.pid}/ns/net" if lab.lan else None
    held = " and ".join(name.decode() for name in sorted(lab.tftp.files))
    after = image_revision(image)
    image = image.decode()
    lines = [f"# TFTP server {lab.tftp_address} port {lab.tftp.port}, holding {held}; "
             "the download service fetches from it, the software manager applies the "
             f"image and the BMC restarts on it (firmware {before} -> {after}):",
             f"TARVEX_TFTP_PORT={lab.tftp.port} IPMI_DUMMY_SOCK='{bmc.socket_path}' {tool} "
             f"-I dummy firmware update --wait {lab.tftp_address} {image}"]
    if enter:
        lines += ["# tarvexctl over the LAN, from the administrator's namespace (which "
                  "does not reach the TFTP server's loopback: a firmware update from there "
                  "needs --no-tftp-check):",
                  f"{enter} {tool} -I lanplus -H {bmc.lan_address} -U admin "
                  f"-f {bmc.password_file('admin')} -C 17 service status"]
    if len(lab.bmcs) > 1:
        lines += [f"# {len(lab.bmcs)} LAN BMCs; their hosts file {lab.hosts_path}:"]
        lines += ["#   " + line for line in lab.hosts_file_text().splitlines()
                  if not line.startswith("#")]
        lines += [f"{enter} {tool} -I lanplus -C 17 --hosts {lab.hosts_path} service status",
                  f"{enter} {tool} -I lanplus -C 17 --hosts {lab.hosts_path} --csv "
                  "service status"]
    return lines


def stay_until_interrupted():
    """Waits for Ctrl-C or SIGTERM, for trying the BMC by hand."""
    print("# Ctrl-C brings it down.", flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        signal.pause()
    except KeyboardInterrupt:
        pass
    # A second Ctrl-C must not cut the shut-down short.
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m sim", description="The simulated BMC.")
    sub = parser.add_subparsers(dest="command", required=True)
    up = sub.add_parser("up", help="bring the BMC up (and down again)")
    up.add_argument("--stay", action="store_true",
                    help="stay up until Ctrl-C, for trying it by hand")
    up.add_argument("--build-dir", type=Path, default=None)
    up.add_argument("--provider", action="append", default=None,
                    help="provider to load (default: the build's libtarvex)")
    up.add_argument("--service", action="append", default=[],
                    help="service template of sim/services/ to start")
    up.add_argument("--lan", action="store_true",
                    help="also run the real netipmid on eth0, with accounts")
    up.add_argument("--count", type=int, default=1,
                    help="with --lan: this many BMCs, reachable from one administrator "
                         "namespace, with a tarvexctl hosts file of them")
    up.add_argument("--real-user-manager", action="store_true",
                    help="run the stack's phosphor-user-manager, not the stand-in")
    args = parser.parse_args(argv)
    if not 1 <= args.count <= lan_door.MAX_BMCS:
        parser.error(f"--count takes 1 to {lan_door.MAX_BMCS}")
    if args.count != 1 and not args.lan:
        parser.error("--count is for LAN BMCs: give --lan too")
    if args.lan and not args.service and args.provider is None \
            and not args.real_user_manager:
        return demo_up(args)
    if args.count != 1:
        parser.error("--count brings up the demo's BMCs: not with --service, "
                     "--provider or --real-user-manager")

    services = {name: {} for name in args.service}
    if args.real_user_manager:
        services["user_manager"] = {"real": True}
    bmc = SimulatedBmc(build_dir=args.build_dir, services=services, lan=args.lan)
    if args.provider is None:
        args.provider = [bmc.libtarvex_path] if bmc.libtarvex_path.exists() else []
    bmc.providers = [str(p) for p in args.provider]
    with bmc:
        print(describe(bmc), flush=True)
        if args.stay:
            stay_until_interrupted()
            return 0
        done = bmc.ipmitool("mc", "info")
        print(done.stdout + done.stderr, end="")
    print(f"# daemon exit status {bmc.exit_status}")
    return done.returncode


def demo_up(args):
    """The demo's whole BMC, or --count of them."""
    with DemoLab(build_dir=args.build_dir, count=args.count, lan=True) as lab:
        with tempfile.TemporaryDirectory(prefix="sim-hosts-") as hosts_dir:
            lab.hosts_path = lab.write_hosts_file(Path(hosts_dir) / "hosts")
            for number, bmc in enumerate(lab.bmcs, 1):
                if len(lab.bmcs) > 1:
                    print(f"# BMC {number} of {len(lab.bmcs)}: {bmc.lan_address}")
                print(describe(bmc), flush=True)
            print("\n".join(demo_lines(lab)), flush=True)
            if args.stay:
                stay_until_interrupted()
                return 0
            done = lab.bmcs[0].ipmitool("mc", "info")
            print(done.stdout + done.stderr, end="")
    return done.returncode
