"""The emulated BMC: scripts/bmc-image's image booted in qemu-system-arm's
ast2600-evb, reached from the host's side by real clients.

`EmulatedBmc(image_dir, run_dir)` runs in a network namespace of the
caller's own (scripts/bmc-image --run and the test start one with
`unshare --net`; it refuses the machine's namespace): a tap device there,
192.0.2.1/30 (TEST-NET-1), is the board's first NIC, which the image
addresses 192.0.2.2. qemu runs on a copy of the image's flash in the run's
directory, so the flash's rwfs survives a reboot or a power cut of the
emulated board as on a BMC; qemu is ended by its pid. The serial console
(ttyS4) is a socket of the run with a root shell on it: `bmc.shell(cmd)`
runs a command inside whatever the network services do.

    python3 -m sim.emulated_bmc --run IMAGE_DIR   (in a namespace)
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

HOST_ADDRESS = "192.0.2.1"
BMC_ADDRESS = "192.0.2.2"
TAP = "tap0"
KERNEL_ARGS = ("console=ttyS4,115200n8 vmalloc=768M quiet loglevel=1 "
               "systemd.show_status=0 rd.udev.log_level=3")


MAPPER_GET_OBJECT = ("busctl call xyz.openbmc_project.ObjectMapper "
                     "/xyz/openbmc_project/object_mapper xyz.openbmc_project.ObjectMapper "
                     "GetObject sas")
# An object of each stand-in the provider looks up through the mapper.
MAPPED_PATHS = ("/xyz/openbmc_project/sensors/power/PSU0_Input_Power",
                "/xyz/openbmc_project/software", "/xyz/openbmc_project/state/bmc0",
                "/xyz/openbmc_project/state/mcu", "/xyz/openbmc_project/user")


class BmcImageError(RuntimeError):
    """The emulated BMC did not boot or answer as expected."""


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, **kwargs)


def own_network_namespace():
    """Whether this process's network namespace is one made for the board:
    nothing in it but the loopback and the board's tap."""
    links = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True,
                           check=True).stdout.splitlines()
    names = {line.split(":")[1].strip().split("@")[0] for line in links if line.strip()}
    return names <= {"lo", TAP}


class Console:
    """The root shell on the BMC's serial console: each command's output up
    to a marker with its exit status."""

    def __init__(self, path, timeout=120):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(str(path))
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise BmcImageError(f"no console socket at {path}")
                time.sleep(0.1)
        self.buffer = b""
        self.count = 0

    def _read_until(self, pattern, deadline):
        regex = re.compile(pattern.encode(), re.S)
        while True:
            found = regex.search(self.buffer)
            if found:
                self.buffer = self.buffer[found.end():]
                return found
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(min(left, 1.0))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                raise BmcImageError("the console closed")
            self.buffer += chunk

    def command(self, cmd, timeout=60):
        """(exit status, output) of cmd in the console's shell."""
        self.count += 1
        marker = f"@@{self.count}@@"
        start = f"@@<{self.count}>@@"
        self.buffer = b""
        line = (f"printf '%s\\n' '{start[:3]}''{start[3:]}'; {cmd}; "
                f"printf '\\n%s %d\\n' '{marker[:3]}''{marker[3:]}' $?\n")
        self.sock.sendall(line.encode())
        deadline = time.monotonic() + timeout
        found = self._read_until(re.escape(start) + r"\r?\n(.*?)\r?\n" + re.escape(marker)
                                 + r" (\d+)\r?\n", deadline)
        if found is None:
            raise BmcImageError(f"no answer on the console to {cmd!r} in {timeout} s")
        return int(found.group(2)), found.group(1).decode(errors="replace").replace("\r", "")

    def ready(self, timeout):
        """Waits until the console's shell answers."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                status, out = self.command("stty -echo 2>/dev/null; echo up", timeout=3)
            except BmcImageError:
                continue
            if status == 0 and "up" in out:
                return
        raise BmcImageError(f"the console's shell did not answer in {timeout} s")

    def close(self):
        self.sock.close()


class EmulatedBmc:
    """One emulated AST2600 booted from the image, on the caller's tap."""

    def __init__(self, image_dir, run_dir, fresh_flash=True):
        if not own_network_namespace():
            raise BmcImageError("run the emulated BMC in a network namespace of its own "
                                "(unshare --net)")
        self.image = Path(image_dir)
        self.run_dir = Path(run_dir)
        self.run_dir.mkdir(parents=True, exist_ok=True)
        self.flash = self.run_dir / "flash.img"
        if fresh_flash or not self.flash.exists():
            shutil.copyfile(self.image / "flash.img", self.flash)
        self.accounts = json.loads((self.image / "secrets/accounts.json").read_text())
        self.key = self.image / "secrets/id_ed25519"
        self.proc = None
        self.console = None
        self.boots = 0
        self._network()

    @staticmethod
    def _network():
        run(["ip", "link", "set", "lo", "up"])
        if subprocess.run(["ip", "link", "show", TAP], capture_output=True).returncode != 0:
            run(["ip", "tuntap", "add", "dev", TAP, "mode", "tap"])
            run(["ip", "addr", "add", f"{HOST_ADDRESS}/30", "dev", TAP])
        run(["ip", "link", "set", TAP, "up"])

    def qemu_argv(self):
        return ["qemu-system-arm", "-M", "ast2600-evb", "-m", "1G", "-smp", "2",
                "-kernel", str(self.image / "vmlinuz"),
                "-dtb", str(self.image / "aspeed-ast2600-evb.dtb"),
                "-initrd", str(self.image / "initrd.img"),
                "-append", KERNEL_ARGS,
                "-drive", f"file={self.flash},format=raw,if=mtd",
                "-nic", f"tap,ifname={TAP},script=no,downscript=no",
                "-chardev", f"socket,id=console,path={self.console_path},server=on,wait=off",
                "-serial", "chardev:console",
                "-display", "none", "-monitor", "none"]

    @property
    def console_path(self):
        return self.run_dir / "console.sock"

    def boot(self, timeout=240):
        """Powers the board on and waits until ipmid answers over the LAN."""
        if self.console_path.exists():
            self.console_path.unlink()
        log = open(self.run_dir / f"qemu.{self.boots}.log", "wb")
        self.proc = subprocess.Popen(self.qemu_argv(), stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        self.boots += 1
        started = time.monotonic()
        self.console = Console(self.console_path)
        self.console.ready(timeout)
        self.wait_services(timeout - (time.monotonic() - started))
        self.boot_seconds = time.monotonic() - started
        return self.boot_seconds

    def wait_services(self, timeout):
        """Until boot is done (no job left) and Get Device ID answers."""
        status, out = self.shell("systemctl is-system-running --wait", timeout=max(timeout, 5))
        self.system_state = out.strip()
        deadline = time.monotonic() + max(timeout, 30)
        # The mapper scans each service as it appears, slowly on this CPU:
        # the provider finds the stand-ins' objects through it.
        for path in MAPPED_PATHS:
            while self.shell(f"{MAPPER_GET_OBJECT} {path} 0 >/dev/null 2>&1")[0] != 0:
                if time.monotonic() > deadline:
                    raise BmcImageError(f"the mapper does not know {path}")
                time.sleep(0.5)
        while time.monotonic() < deadline:
            if self.lanplus_raw(0x06, 0x01, b"", wait=2, timeout=10)[0] == 0:
                return
            time.sleep(0.5)
        raise BmcImageError("ipmid did not answer Get Device ID over the LAN")

    def shell(self, cmd, timeout=60):
        """(status, output) of a command run by root on the BMC."""
        return self.console.command(cmd, timeout=timeout)

    def check_shell(self, cmd, timeout=60):
        status, out = self.shell(cmd, timeout)
        if status != 0:
            raise BmcImageError(f"{cmd!r} on the BMC exited {status}: {out}")
        return out

    def power_off(self, hard=True):
        """Ends qemu by its pid: SIGKILL is a power cut to the board."""
        if self.console is not None:
            self.console.close()
            self.console = None
        if self.proc is not None and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL if hard else signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc = None

    def boot_id(self):
        return self.check_shell("cat /proc/sys/kernel/random/boot_id").strip()

    def wait_reboot(self, previous_boot_id, timeout=240):
        """After a reboot asked inside: qemu stays up (the board resets) and
        so does the console socket; waits until the console's shell is a
        new boot's and ipmid answers again. Returns the seconds it took."""
        started = time.monotonic()
        deadline = started + timeout
        while True:
            try:
                status, out = self.shell("cat /proc/sys/kernel/random/boot_id", timeout=5)
                if status == 0 and out.strip() and out.strip() != previous_boot_id:
                    break
            except BmcImageError:
                pass
            if time.monotonic() > deadline:
                raise BmcImageError(f"the board did not come back in {timeout} s")
            time.sleep(1)
        self.console.command("stty -echo 2>/dev/null; true", timeout=10)
        self.wait_services(deadline - time.monotonic())
        return time.monotonic() - started

    def password(self, user):
        return self.accounts[user]["password"]

    def lanplus_argv(self, *args, user="admin", port=623, level=None, cipher=17, wait=15):
        # One try, waited for long: a command that takes seconds on the
        # emulated CPU must not be sent twice by ipmitool's retries.
        argv = ["ipmitool", "-I", "lanplus", "-H", BMC_ADDRESS, "-p", str(port),
                "-U", user, "-E", "-C", str(cipher), "-N", str(wait), "-R", "1"]
        if level:
            argv += ["-L", level]
        return argv + list(args)

    def lanplus(self, *args, user="admin", port=623, level=None, wait=15, timeout=60):
        env = dict(os.environ, IPMI_PASSWORD=self.password(user))
        try:
            return subprocess.run(self.lanplus_argv(*args, user=user, port=port, level=level,
                                                    wait=wait),
                                  capture_output=True, text=True, env=env, timeout=timeout)
        except subprocess.TimeoutExpired:
            return subprocess.CompletedProcess(args, 124, "", "timed out")

    def lanplus_raw(self, netfn, cmd, data=b"", timeout=60, **kwargs):
        """(completion code, data) of one raw request over lanplus; cc None
        when no answer came."""
        done = self.lanplus("raw", f"0x{netfn:02x}", f"0x{cmd:02x}",
                            *[f"0x{b:02x}" for b in data], timeout=timeout, **kwargs)
        return parse_raw(done)

    def ssh_argv(self, port=22):
        return ["ssh", "-i", str(self.key), "-p", str(port), "-o", "StrictHostKeyChecking=no",
                "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
                "-o", "ConnectTimeout=10", "-o", "LogLevel=ERROR", f"root@{BMC_ADDRESS}"]

    def ssh(self, command, port=22, timeout=60):
        return subprocess.run(self.ssh_argv(port) + [command], capture_output=True, text=True,
                              timeout=timeout)

    def ssh_input(self, command, text, port=22, timeout=60):
        """ssh with text on the remote command's standard input."""
        return subprocess.run(self.ssh_argv(port) + [command], input=text, capture_output=True,
                              text=True, timeout=timeout)

    def close(self):
        self.power_off()
        subprocess.run(["ip", "link", "del", TAP], capture_output=True)


RAW_ERROR = re.compile(r"rsp=0x([0-9a-fA-F]{2})")


def parse_raw(done):
    """ipmitool raw's (cc, bytes): 0 and the hex bytes it printed, the code
    of its "rsp=0xNN" error, or None when nothing answered."""
    if done.returncode == 0:
        return 0, bytes(int(x, 16) for x in done.stdout.split())
    found = RAW_ERROR.search(done.stderr)
    if found:
        return int(found.group(1), 16), b""
    return None, b""


def tcp_banner(port, address=BMC_ADDRESS, send=b"", timeout=5):
    """What a TCP client on the host gets from the port: ("refused", b""),
    ("timeout", b"") or ("open", the first bytes it read)."""
    try:
        with socket.create_connection((address, port), timeout=timeout) as conn:
            if send:
                conn.sendall(send)
            conn.settimeout(timeout)
            data = b""
            try:
                data = conn.recv(256)
            except (socket.timeout, ConnectionResetError):
                pass
            return "open", data
    except ConnectionRefusedError:
        return "refused", b""
    except (socket.timeout, OSError):
        return "timeout", b""


def snmpget(port, address=BMC_ADDRESS, oid="1.3.6.1.2.1.1.5.0"):
    """The host's net-snmp snmpget of sysName: (exit status, output)."""
    done = subprocess.run(["snmpget", "-v2c", "-c", "public", "-t", "2", "-r", "1",
                           f"udp:{address}:{port}", oid],
                          capture_output=True, text=True, timeout=30)
    return done.returncode, (done.stdout + done.stderr).strip()


def main():
    if len(sys.argv) != 3 or sys.argv[1] != "--run":
        sys.exit("usage: python3 -m sim.emulated_bmc --run IMAGE_DIR")
    # Ctrl-C or SIGTERM ends the wait below, not the program: the board is
    # then powered off by its pid.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
    image = Path(sys.argv[2])
    run_dir = Path(os.environ.get("BMC_RUN_DIR", f"/tmp/bmc-image-run.{os.getpid()}"))
    bmc = EmulatedBmc(image, run_dir)
    try:
        seconds = bmc.boot()
        ns = f"nsenter --net=/proc/{os.getpid()}/ns/net"
        print(f"bmc-image: booted in {seconds:.1f} s ({bmc.system_state}); from the host:")
        print(f"  {ns} env IPMI_PASSWORD=$(python3 -c \"import json; print(json.load(open("
              f"'{image}/secrets/accounts.json'))['admin']['password'])\") "
              f"{' '.join(bmc.lanplus_argv('mc', 'info'))}")
        print(f"  {ns} {' '.join(bmc.ssh_argv())}")
        print(f"  console: socat - UNIX-CONNECT:{bmc.console_path} (a root shell; "
              f"the run's files in {run_dir})")
        print(f"bmc-image: Ctrl-C (or SIGINT or SIGTERM to pid {os.getpid()}) "
              "powers it off", flush=True)
        bmc.console.close()
        bmc.console = None
        signal.sigwait({signal.SIGINT, signal.SIGTERM})
    finally:
        bmc.close()
        if "BMC_RUN_DIR" not in os.environ:
            shutil.rmtree(run_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
