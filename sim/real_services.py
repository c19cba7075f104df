"""The BMC's real services of the OpenBMC stack, which the simulated BMC
runs where upstream ships one: the object mapper (phosphor-objmgr's
mapperx) and, as a variant, the user manager (phosphor-user-manager).

Each runs in a mount namespace of its own, in a session of its own, and is
ended by its pid; its calls are recorded by sim/call_recorder.py in the
stand-ins' format, so a test reads `calls()` the same way from either.
They take no knobs: a fault a real service cannot produce needs the
stand-in (`{"real": False}` in the service's settings).

- `RealMapper`: ready once it owns its name and has scanned every service
  on the bus when it started (its debug build prints "NAME scan took" when
  the last object of a service has been introspected).
- `RealUserManager`: the user manager with an overlay on /etc holding
  the accounts (passwd, group, shadow) and its PAM configuration
  (/etc/security: pwquality.conf's minlen, pwhistory.conf, faillock.conf);
  ready once it owns its name. Parameters: "min_length" (minlen, default
  8), "users" (as the stand-in's: name, privilege, groups, enabled).
"""

import json
import os
import pty
import secrets
import subprocess
import threading
import time
from pathlib import Path

from sim.process import end_process, prepend_path, program, program_env

FIRST_UID = 1100
FIRST_GID = 900
# The groups every OpenBMC user manager knows, and its privilege roles.
PREDEFINED_GROUPS = ["web", "redfish", "ipmi", "ssh", "hostconsole"]
PRIVILEGES = ["priv-admin", "priv-operator", "priv-user", "priv-noaccess"]

# $1 is the run's layer for /etc (upper/ and work/), the rest the service's
# command line. What the service writes to /etc stays in the run; /home is
# a tmpfs (useradd -m); its journal records go nowhere rather than into
# the machine's journal.
NAMESPACE_SCRIPT = r"""
set -e
etc=$1
shift
if [ -n "$etc" ]; then
    mount -t overlay sim-etc -o "lowerdir=/etc,upperdir=$etc/upper,workdir=$etc/work" /etc
    mount -t tmpfs -o mode=0755 sim-home /home
fi
if [ -d /run/systemd/journal ]; then
    mount -t tmpfs -o mode=0755 sim-journal /run/systemd/journal
fi
exec "$@"
"""


class RealServiceError(RuntimeError):
    """A real service could not be brought up or asked."""


def user_manager_etc(users, min_length=8):
    """{path below /etc: (text, mode)} for the user manager: the users alone
    (it would publish root too, which the stand-in's accounts leave out),
    each in
    passwd (a login shell only for members of "ssh", which the user
    manager reads from the shell), in group for each of its groups and its
    privilege, in shadow (expired when disabled, which the user manager
    reads as UserEnabled false; no password: the user manager never checks
    one); the PAM settings it reads, minlen written without spaces as it
    parses them."""
    passwd, shadow = [], []
    members = {g: [] for g in PREDEFINED_GROUPS + PRIVILEGES}
    for i, user in enumerate(users):
        name = user["name"]
        groups = list(user.get("groups", ["ipmi"]))
        shell = "/bin/sh" if "ssh" in groups else "/sbin/nologin"
        passwd.append(f"{name}:x:{FIRST_UID + i}:{FIRST_GID}::/home/{name}:{shell}")
        expire = "" if user.get("enabled", True) else "1"
        shadow.append(f"{name}:*:19000:0:99999:7::{expire}:")
        for group in groups + [user.get("privilege", "priv-user")]:
            if group != "ssh":
                members.setdefault(group, []).append(name)
    group = ["root:x:0:", f"users:x:{FIRST_GID}:"] + [
        f"{g}:x:{FIRST_GID + 1 + i}:{','.join(m)}" for i, (g, m) in enumerate(members.items())]
    return {
        "passwd": ("\n".join(passwd) + "\n", 0o644),
        "group": ("\n".join(group) + "\n", 0o644),
        "shadow": ("\n".join(shadow) + "\n", 0o600),
        "security/pwquality.conf": (f"minlen={int(min_length)}\n", 0o644),
        "security/pwhistory.conf": ("remember=0\n", 0o644),
        "security/faillock.conf": ("deny=0\nunlock_time=0\n", 0o644),
    }


def write_tree(root, files):
    for name, (text, mode) in files.items():
        path = Path(root) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)


def well_known_names(bus):
    """The names on the bus a mapper introspects (it skips unique names and
    org.freedesktop's)."""
    names = bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "ListNames", "", [])
    return sorted(str(n) for n in names
                  if not str(n).startswith((":", "org.freedesktop")))


class RealService:
    """One real service of the stack: its process, its recorded calls."""

    bus_name = None

    def __init__(self, name, rundir, stack, client_bus, parameters=None, preexec_fn=None):
        self.name = name
        self.rundir = Path(rundir)
        self.stack = Path(stack)
        self.client_bus = client_bus
        self.parameters = dict(parameters or {})
        self.preexec_fn = preexec_fn
        self.calls_path = self.rundir / f"{name}.calls.jsonl"
        self.stdout_path = self.rundir / f"{name}.stdout"
        self.stderr_path = self.rundir / f"{name}.stderr"
        self.barrier = f"org.tarvex.Sim.Barrier.{name}_{secrets.token_hex(4)}"
        self._barriers = 0
        self.proc = None
        self.recorder = None
        self.env = None

    # What each service runs, and where /etc comes from (None: the host's).
    def command(self):
        raise NotImplementedError

    def etc_layer(self):
        return None

    def _spawn(self, argv, stdout, stderr, env=None):
        return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                env=env or self.env, start_new_session=True,
                                preexec_fn=self.preexec_fn)

    def start(self, env):
        """Starts the recorder (once) and the service; returns at once."""
        self.env = dict(env)
        self.env["DBUS_STARTER_BUS_TYPE"] = "system"
        prepend_path(self.env, "LD_LIBRARY_PATH", self.stack / "lib")
        if self.recorder is None:
            ready = self.rundir / f"{self.name}.recorder.ready"
            self.recorder = self._spawn(
                program("call_recorder", "--name", self.bus_name, "--barrier", self.barrier,
                        "--calls", self.calls_path, "--ready", ready),
                subprocess.DEVNULL, None, program_env(self.env))
            wait_until(lambda: ready.exists() or self.recorder.poll() is not None, 10,
                       f"{self.name}'s call recorder")
            if self.recorder.poll() is not None:
                raise RealServiceError(f"{self.name}'s call recorder exited")
        self.before_start()
        layer = self.etc_layer()
        argv = ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                NAMESPACE_SCRIPT, "sh", str(layer or "")] + self.command()
        if self.line_buffered_stdout:
            self._start_on_a_terminal(argv)
            return
        with open(self.stdout_path, "ab") as out, open(self.stderr_path, "ab") as err:
            self.proc = self._spawn(argv, out, err)

    # Whether the service's stdout must be seen line by line: then it is a
    # pseudo-terminal, on which the C library flushes every line (stdbuf
    # would preload a host library, which a target's program under qemu
    # cannot load), copied into the stdout file as it comes.
    line_buffered_stdout = False

    def _start_on_a_terminal(self, argv):
        master, slave = pty.openpty()
        try:
            with open(self.stderr_path, "ab") as err:
                self.proc = self._spawn(argv, slave, err)
        finally:
            os.close(slave)

        def copy():
            with open(self.stdout_path, "ab") as out:
                while True:
                    try:
                        chunk = os.read(master, 4096)
                    except OSError:
                        break
                    if not chunk:
                        break
                    out.write(chunk.replace(b"\r\n", b"\n"))
                    out.flush()
            os.close(master)

        threading.Thread(target=copy, daemon=True).start()

    def before_start(self):
        """What a service needs to know just before it starts."""

    def owns_name(self):
        return bool(self.client_bus().name_has_owner(self.bus_name))

    def ready(self):
        if self.proc.poll() is not None:
            raise RealServiceError(
                f"{self.name} exited with {self.proc.returncode}:\n"
                + self.stderr_path.read_text(errors="replace")[-2000:])
        return self.owns_name()

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def set_knobs(self, knobs):
        if knobs:
            raise RealServiceError(f"the real {self.name} takes no knobs: use its stand-in")

    def calls(self, member=None, interface=None, timeout=10.0):
        """Every call the service received so far, in order, optionally
        filtered: the calls the bus routed before this one, all of them."""
        import dbus  # pylint: disable=import-outside-toplevel
        self._barriers += 1
        marker = f"Barrier{self._barriers}"
        waited = False
        if self.recorder is not None and self.recorder.poll() is None:
            try:
                self.client_bus().call_blocking(self.barrier, "/", "org.tarvex.Sim.Barrier",
                                                marker, "", [], timeout=5)
            except dbus.exceptions.DBusException:
                pass
            waited = True
        deadline = time.monotonic() + timeout
        while True:
            entries = read_calls(self.calls_path)
            if not waited or any(e["destination"] == self.barrier and e["member"] == marker
                                 for e in entries):
                break
            if time.monotonic() > deadline:
                raise RealServiceError(f"{self.name}'s call recorder missed its barrier")
            time.sleep(0.01)
        return [e for e in entries if e["destination"] == self.bus_name
                and (member is None or e["member"] == member)
                and (interface is None or e["interface"] == interface)]

    def clear_calls(self):
        with open(self.calls_path, "w", encoding="utf-8"):
            pass

    def stop_service(self, timeout=10.0):
        """Ends the service alone (by its pid); the recorder stays."""
        return end_process(self.proc, timeout) if self.proc else None

    def stop(self):
        self.stop_service()
        if self.recorder is not None and self.recorder.poll() is None:
            self.recorder.terminate()
            self.recorder.wait()


def read_calls(path):
    try:
        lines = Path(path).read_text().splitlines()
    except FileNotFoundError:
        return []
    entries = []
    for line in lines:
        try:
            entries.append(json.loads(line))
        except ValueError:
            break  # a line still being written
    return entries


def wait_until(done, timeout, what):
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() > deadline:
            raise RealServiceError(f"{what} not ready after {timeout} s")
        time.sleep(0.01)


class RealMapper(RealService):
    bus_name = "xyz.openbmc_project.ObjectMapper"

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        if self.parameters:
            raise RealServiceError("the real object mapper takes no parameters: use its stand-in")
        self._pending_scans = {}

    # Its report of each finished scan must be seen at once.
    line_buffered_stdout = True

    def command(self):
        return [str(self.stack / "libexec/phosphor-objmgr/mapperx")]

    def before_start(self):
        # The services on the bus now, each to be scanned before it is ready.
        # After a restart only those its first run managed to scan: a test's
        # own connection may own a name and never answer an introspection.
        restarted = self.proc is not None
        self._pending_scans = {n: self.scans(n) for n in well_known_names(self.client_bus())
                               if n != self.bus_name and (not restarted or self.scans(n))}

    def ready(self):
        if not super().ready():
            return False
        return all(self.scans(n) > seen for n, seen in self._pending_scans.items())

    def scans(self, name):
        """How many scans of one service (by its well-known name) the mapper
        has finished: one at start-up, one each time the name gets a new
        owner."""
        text = self.stdout_path.read_text(errors="replace") if self.stdout_path.exists() else ""
        return sum(1 for line in text.splitlines() if line.split()[:3] == [name, "scan", "took"])

    def wait_for_scan(self, name, seen, timeout=30.0):
        """Waits until the mapper has finished more than `seen` scans of a
        service: a service that came back is known to it again."""
        wait_until(lambda: self.scans(name) > seen, timeout, f"the mapper's scan of {name}")

    def restart(self, timeout=30.0):
        """Starts the mapper again after stop_service(), as systemd does
        after a crash; returns once its new scan is done."""
        self.start(self.env)
        wait_until(self.ready, timeout, "the object mapper")


class RealUserManager(RealService):
    bus_name = "xyz.openbmc_project.User.Manager"
    PARAMETERS = {"min_length", "users"}

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        unknown = set(self.parameters) - self.PARAMETERS
        if unknown:
            raise RealServiceError(
                f"the real user manager has no {', '.join(sorted(unknown))}: use its stand-in")
        self.layer = self.rundir / f"{self.name}.etc"

    def command(self):
        return [str(self.stack / "bin/phosphor-user-manager")]

    def etc_layer(self):
        if not self.layer.exists():
            (self.layer / "work").mkdir(parents=True)
            write_tree(self.layer / "upper", user_manager_etc(
                self.parameters.get("users", []), self.parameters.get("min_length", 8)))
        return self.layer

    def etc_file(self, name):
        """The host-side path of a file the user manager sees under /etc."""
        return self.layer / "upper" / name
