"""The simulated BMC's LAN door: the real netipmid next to ipmid, the
accounts it authenticates, and the administrator's side of the LAN.

On a BMC, `ipmitool -I lanplus` speaks RMCP+ (UDP 623) to netipmid, which
checks the user through the host's user layer (the accounts the user
manager publishes on D-Bus, the IPMI passwords in the encrypted
/etc/ipmi_pass, PAM) and forwards each request to ipmid's execute as the
owner of xyz.openbmc_project.Ipmi.Channel.eth0. Here:

- `Account`, `DEFAULT_ACCOUNTS`: the accounts of a LAN BMC, published by
  the user-manager service of the simulation; the passwords are made per
  run and never leave the run's directory except through
  `password_file()` (mode 0600);
- `write_etc(upper, accounts, word_size)`: the files the daemon's
  namespace lays over /etc (passwd, shadow, group, pam.d/dropbear with
  pam_unix's nodelay, ipmi_pass, key_file);
- `LanClient`: a network namespace of the tests' own, the administrator's
  side: each LAN BMC's eth0 has its veth peer there, on a /30 of its own
  in 192.0.2.0/24 (TEST-NET-1, documentation only), so nothing of it is
  reachable from the host's network or from another namespace;
- `NetIpmid`: netipmid started by nsenter in the daemon's mount and
  network namespaces, ready once it owns its channel's bus name, ended by
  its pid;
- `UnitControl`: the service manager's side of the systemctl stand-in for
  the units netipmid runs as: stopping phosphor-ipmi-net@eth0.service
  ends netipmid and waits for it, as systemd does; starting or restarting
  the service or its socket starts it (the socket would start it at the
  first datagram).
"""

import hashlib
import hmac
import os
import secrets
import socket
import struct
import subprocess
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

from sim.process import end_process

CHANNEL = "eth0"
CHANNEL_BUS_NAME = "xyz.openbmc_project.Ipmi.Channel." + CHANNEL
NETIPMID_UNITS = {f"phosphor-ipmi-net@{CHANNEL}.service", f"phosphor-ipmi-net@{CHANNEL}.socket"}
NETIPMID_SERVICE = f"phosphor-ipmi-net@{CHANNEL}.service"
# TEST-NET-1 (RFC 5737): addresses for documentation, never routed.
TEST_NET = (192, 0, 2)
MAX_BMCS = 63
# The highest session level (ipmitool's -L) of each account privilege.
SESSION_LEVEL = {"priv-admin": "ADMINISTRATOR", "priv-operator": "OPERATOR",
                 "priv-user": "USER"}
IPMI_GROUP_GID = 900
FIRST_UID = 1100


@dataclass
class Account:
    """One account of the BMC as the user manager publishes it."""
    name: str
    privilege: str
    groups: tuple = ("ipmi",)
    enabled: bool = True
    password: str = field(default_factory=lambda: secrets.token_urlsafe(12)[:16])

    @property
    def in_ipmi(self):
        return "ipmi" in self.groups

    def user_manager_entry(self):
        return {"name": self.name, "privilege": self.privilege,
                "groups": list(self.groups), "enabled": self.enabled}


def default_accounts():
    """Administrator, Operator, User, a disabled account and one outside the
    ipmi group, each with a password made for this run."""
    return [
        Account("admin", "priv-admin", ("ipmi", "ssh", "web", "redfish")),
        Account("operator", "priv-operator"),
        Account("user", "priv-user"),
        Account("disabled", "priv-admin", enabled=False),
        Account("outsider", "priv-admin", ("ssh", "web", "redfish")),
    ]


def elf_word_size(path):
    """4 or 8: the size of size_t in the program at path (its ELF class)."""
    with open(path, "rb") as f:
        ident = f.read(5)
    if ident[:4] != b"\x7fELF" or ident[4] not in (1, 2):
        raise ValueError(f"{path} is not an ELF program")
    return 4 if ident[4] == 1 else 8


def aes_128_cbc(key, iv, plaintext):
    """PKCS#7-padded AES-128-CBC, by the openssl tool (the secret goes in
    through a pipe, the key as hex on the command line of a short-lived
    process inside the test machine)."""
    done = subprocess.run(
        ["openssl", "enc", "-aes-128-cbc", "-K", key.hex(), "-iv", iv.hex()],
        input=plaintext, capture_output=True, check=True)
    return done.stdout


def ipmi_pass_bytes(key_file, passwords, word_size):
    """The encrypted password file the host's user layer reads: a header of
    the C struct's layout (signature "=OPENBMC=", two reserved bytes, then
    five size_t: salt, IV, data, padding and MAC sizes), a random salt,
    the IV, the AES-128-CBC ciphertext of "user:password" lines and an
    HMAC-SHA256 of the ciphertext. The key is HMAC-SHA256 of the salt with
    the key file's first 8 bytes; AES takes its first 16 bytes."""
    plaintext = b"".join(f"{user}:{pw}\n".encode() for user, pw in passwords.items())
    salt = secrets.token_bytes(64)
    iv = secrets.token_bytes(16)
    key = hmac.new(key_file[:8], salt, hashlib.sha256).digest()
    ciphertext = aes_128_cbc(key[:16], iv, plaintext)
    mac = hmac.new(key, ciphertext, hashlib.sha256).digest()
    sizes = (len(salt), len(iv), len(plaintext), len(ciphertext) - len(plaintext), len(mac))
    if word_size == 8:
        header = struct.pack("<10s2x4x5Q", b"=OPENBMC=", *sizes)
    else:
        header = struct.pack("<10s2x5I", b"=OPENBMC=", *sizes)
    return header + salt + iv + ciphertext + mac


def sha512_crypt(password):
    done = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password.encode(),
                          capture_output=True, check=True)
    return done.stdout.decode().strip()


def write_secret(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def write_etc(upper, accounts, word_size):
    """The files the namespace's overlay puts over /etc: root, nobody and the
    accounts in passwd, shadow and group (group ipmi holds its members), PAM
    for netipmid's "dropbear" service (pam_unix with nodelay: a failed check
    must not stall netipmid's one event loop), the IPMI passwords."""
    upper = Path(upper)
    (upper / "pam.d").mkdir(parents=True, exist_ok=True)
    passwd = ["root:x:0:0:root:/root:/bin/sh",
              "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin"]
    shadow = ["root:*:19000:0:99999:7:::", "nobody:*:19000:0:99999:7:::"]
    for i, account in enumerate(accounts):
        passwd.append(f"{account.name}:x:{FIRST_UID + i}:{IPMI_GROUP_GID}::"
                      f"/nonexistent:/usr/sbin/nologin")
        shadow.append(f"{account.name}:{sha512_crypt(account.password)}:19000:0:99999:7:::")
    members = ",".join(a.name for a in accounts if a.in_ipmi)
    group = ["root:x:0:", "nogroup:x:65534:", f"ipmi:x:{IPMI_GROUP_GID}:{members}"]
    (upper / "passwd").write_text("\n".join(passwd) + "\n")
    write_secret(upper / "shadow", ("\n".join(shadow) + "\n").encode())
    (upper / "group").write_text("\n".join(group) + "\n")
    (upper / "pam.d/dropbear").write_text(
        "auth required pam_unix.so nodelay\naccount required pam_unix.so\n")
    key_file = secrets.token_bytes(16)
    write_secret(upper / "key_file", key_file)
    passwords = {a.name: a.password for a in accounts if a.in_ipmi}
    write_secret(upper / "ipmi_pass", ipmi_pass_bytes(key_file, passwords, word_size))


class LanClient:
    """The administrator's side of the LAN: a network namespace held by a
    process of its own, where each LAN BMC's eth0 has its peer."""

    def __init__(self, preexec_fn=None):
        self.proc = subprocess.Popen(
            ["unshare", "--net", "/bin/sh", "-c", "ip link set lo up && exec sleep 2147483647"],
            stdin=subprocess.DEVNULL, start_new_session=True, preexec_fn=preexec_fn)
        self._next = 0
        self._lock = threading.Lock()
        own = os.readlink("/proc/self/ns/net")
        deadline = time.monotonic() + 10
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError(f"the LAN client namespace exited with {self.proc.returncode}")
            try:
                if os.readlink(f"/proc/{self.proc.pid}/ns/net") != own and \
                        os.readlink(f"/proc/{self.proc.pid}/exe").endswith("sleep"):
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise RuntimeError("the LAN client namespace did not come up")
            time.sleep(0.01)

    @property
    def pid(self):
        return self.proc.pid

    def attach(self):
        """(peer interface name, client address, BMC address) for one more
        BMC: a /30 of its own."""
        with self._lock:
            n = self._next
            self._next += 1
        if n >= MAX_BMCS:
            raise RuntimeError(f"at most {MAX_BMCS} LAN BMCs per client namespace")
        base = ".".join(map(str, TEST_NET))
        return f"bmc{n}", f"{base}.{4 * n + 1}", f"{base}.{4 * n + 2}"

    def command(self, argv):
        return ["nsenter", f"--net=/proc/{self.pid}/ns/net", "--"] + [str(a) for a in argv]

    def run(self, argv, **kwargs):
        return subprocess.run(self.command(argv), check=False, **kwargs)

    def configure_peer(self, peer, address):
        for argv in (["ip", "addr", "add", f"{address}/30", "dev", peer],
                     ["ip", "link", "set", peer, "up"]):
            done = self.run(argv, capture_output=True, text=True)
            if done.returncode != 0:
                raise RuntimeError(f"{' '.join(argv)}: {done.stderr.strip()}")

    def wait_peer_gone(self, peer, timeout=10.0):
        """Waits until a BMC's eth0 peer is gone from this namespace: the
        kernel removes a veth pair once its other namespace is gone."""
        deadline = time.monotonic() + timeout
        while self.run(["ip", "link", "show", peer], capture_output=True).returncode == 0:
            if time.monotonic() > deadline:
                raise RuntimeError(f"{peer} still exists {timeout} s after its BMC stopped")
            time.sleep(0.05)

    def close(self):
        end_process(self.proc)


class NetIpmid:
    """The real netipmid in the daemon's namespaces, by its pid."""

    def __init__(self, argv, env, namespace_pid, bus_address, log_path, preexec_fn=None,
                 ready_timeout=30.0):
        self.argv = [str(a) for a in argv]
        self.env = env
        self.namespace_pid = namespace_pid
        self.bus_address = bus_address
        self._bus = None
        self.log_path = log_path
        self.preexec_fn = preexec_fn
        self.ready_timeout = ready_timeout
        self.proc = None
        self.lock = threading.RLock()

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def start(self):
        with self.lock:
            if self.running():
                return
            argv = ["nsenter", "-t", str(self.namespace_pid), "--mount", "--net", "--"] + self.argv
            with open(self.log_path, "ab") as log:
                self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                             stderr=log, env=self.env, start_new_session=True,
                                             preexec_fn=self.preexec_fn)
            self._wait_ready()

    def _owner_pid(self):
        import dbus  # pylint: disable=import-outside-toplevel
        import dbus.bus  # pylint: disable=import-outside-toplevel
        # A connection of its own: the systemctl stand-in's requests are
        # served on another thread than the test's calls.
        if self._bus is None:
            self._bus = dbus.bus.BusConnection(self.bus_address)
        try:
            driver = self._bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
            return int(driver.GetConnectionUnixProcessID(
                CHANNEL_BUS_NAME, dbus_interface="org.freedesktop.DBus"))
        except dbus.exceptions.DBusException:
            return None

    def _wait_ready(self):
        deadline = time.monotonic() + self.ready_timeout
        while self._owner_pid() != self.proc.pid:
            if self.proc.poll() is not None:
                raise RuntimeError(f"netipmid exited with {self.proc.returncode} before it "
                                   f"owned {CHANNEL_BUS_NAME}:\n"
                                   + Path(self.log_path).read_text(errors="replace")[-2000:])
            if time.monotonic() > deadline:
                raise RuntimeError(f"netipmid did not own {CHANNEL_BUS_NAME} "
                                   f"within {self.ready_timeout} s")
            time.sleep(0.01)

    def stop(self, timeout=10.0):
        with self.lock:
            if self.proc is None:
                return None
            return end_process(self.proc, timeout)

    def close(self):
        self.stop()
        if self._bus is not None:
            self._bus.close()
            self._bus = None


class UnitControl:
    """What systemd does to netipmid's units, for the systemctl stand-in:
    it connects to a unix socket, sends "VERB UNIT" and waits for "ok"."""

    def __init__(self, path, netipmid):
        self.path = str(path)
        self.netipmid = netipmid
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        self.sock.listen(8)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def apply(self, verb, unit):
        if unit not in NETIPMID_UNITS:
            return
        if verb == "stop" and unit == NETIPMID_SERVICE:
            self.netipmid.stop()
        elif verb == "restart":
            if unit == NETIPMID_SERVICE:
                self.netipmid.stop()
            self.netipmid.start()
        elif verb == "start":
            self.netipmid.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                try:
                    line = conn.makefile("r").readline().split()
                    if len(line) == 2:
                        self.apply(line[0], line[1])
                        conn.sendall(b"ok\n")
                    else:
                        conn.sendall(b"error: want VERB UNIT\n")
                except (OSError, RuntimeError) as e:
                    try:
                        conn.sendall(f"error: {e}\n".encode())
                    except OSError:
                        pass

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(5)
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass
