"""The simulated BMC's launcher: brings a private bus, the BMC's services,
the systemctl stand-in, the unit-file sandbox, the real ipmid of the
OpenBMC stack and the bridge to ipmitool's dummy interface up and down.

    from sim.launcher import SimulatedBmc

    with SimulatedBmc(providers=[libtarvex], services={"example_properties":
                      {"parameters": {...}, "knobs": {...}}}) as bmc:
        cc, data = bmc.ipmitool_raw(0x06, 0x01)

What a test sends and reads once it is up is sim/client.py's; the command
line is sim/cli.py (`python3 -m sim up`).
"""

import functools
import os
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

from sim import journal, lan as lan_door, real_services
from sim.build_config import default_build_dir, stack_prefix
from sim.client import BmcClient
from sim.errors import BmcError
from sim.process import SIM_DIR, end_process, end_with_launcher, prepend_path
from sim.protocol import IPMI_HOST_NAME
from sim.stand_ins import Service

# What the host's user layer reads at start-up.
USER_MANAGER_PATH = "/xyz/openbmc_project/user"
USER_MANAGER_IFACE = "xyz.openbmc_project.User.Manager"
# phosphor-host-ipmid's allowlist filter, a provider the stack builds aside
# (scripts/build-stack, lib/ipmid-allowlist), and what it logs once it has
# read the host's RestrictionMode (before that it must get no request).
ALLOWLIST_FILTER = "libwhitelist.so.0.1"
# (lower case: lg2 of the current stack writes the bool as True or False)
ALLOWLIST_READY = ("set restrictedmode = true", "set restrictedmode = false")
# The services the stack's own programs play: the real one unless a
# service's settings say {"real": False} (the mapper) or {"real": True}
# (the user manager, whose stand-in keeps the vendor extension the provider
# is written for).
REAL_SERVICES = {
    "user_manager": (real_services.RealUserManager, False),
    "object_mapper": (real_services.RealMapper, True),
}
# What the simulated BMC gives the daemon for its compile-time config path.
IPMI_CONFIG_DIR = SIM_DIR / "ipmi-providers"

# Runs inside the daemon's private mount namespace (unshare execs it, so
# its pid is unshare's, and it execs the daemon in turn). $1 is the unit
# sandbox, $2 the host directory the daemon sees as /run/systemd/journal,
# $3 the run's overlay directory (upper layers of /usr/share, /var/lib and
# /run, so that the mount points below can be made and any other write
# there stays in the run), $4 the run's ipmid directory (config/, the
# daemon's /usr/share/ipmi-providers; state/, its /var/lib/ipmi;
# volatile/, its /run/ipmi: bind mounts, so nothing of the host's own
# copies, if it has any, leaks in), $5 the run's provider directory and $6
# the daemon's compiled-in provider directory it is mounted on; the rest is
# the daemon's command line. Mounts made here vanish with the namespace
# and never reach the host.
NAMESPACE_SCRIPT = r"""
set -e
sandbox=$1
journal=$2
overlay=$3
ipmi=$4
providers=$5
provider_dir=$6
shift 6
# A LAN BMC's accounts and PAM lie over /etc.
dirs="/usr/share /var/lib /run"
[ -z "${SIM_LAN_PEER:-}" ] || dirs="$dirs /etc"
for dir in $dirs; do
    layer=$overlay/$(echo "$dir" | tr / _)
    mount -t overlay sim-overlay \
        -o "lowerdir=$dir,upperdir=$layer/upper,workdir=$layer/work" "$dir"
done
mkdir -p /usr/share/ipmi-providers /var/lib/ipmi /run/ipmi
mount --bind "$ipmi/config" /usr/share/ipmi-providers
mount --bind "$ipmi/state" /var/lib/ipmi
mount --bind "$ipmi/volatile" /run/ipmi
mount --bind "$providers" "$provider_dir"
# The user layer's named mutex lives in /dev/shm: one per BMC, never the
# host's.
mount -t tmpfs -o mode=1777 sim-shm /dev/shm
# The LAN channels of the channel config count only while an interface of
# their name exists: the daemon's own network namespace has both. On a LAN
# BMC eth0's peer is in the administrator's namespace ($SIM_LAN_CLIENT, a
# pid) and eth0 has an address there.
if [ -n "${SIM_LAN_PEER:-}" ]; then
    ip link add eth0 type veth peer name "$SIM_LAN_PEER" netns "$SIM_LAN_CLIENT"
    ip link add eth1 type veth peer name eth1-peer
    ip addr add "$SIM_LAN_ADDRESS/30" dev eth0
    ip link set lo up
    ip link set eth0 up
else
    ip link add eth0 type veth peer name eth1
fi
unset SIM_LAN_PEER SIM_LAN_CLIENT SIM_LAN_ADDRESS
if [ ! -d /lib/systemd/system ]; then
    mount -t tmpfs -o mode=0755 sim-lib-systemd /lib/systemd
    mkdir /lib/systemd/system
fi
mount --bind "$sandbox" /lib/systemd/system
# The administrator's unit directory, where drop-ins go: the run's own
# (etc-systemd-system beside the unit sandbox), empty at the start.
if [ ! -d /etc/systemd/system ]; then
    mount -t tmpfs -o mode=0755 sim-etc-systemd /etc/systemd
    mkdir /etc/systemd/system
fi
mount --bind "$(dirname "$sandbox")/etc-systemd-system" /etc/systemd/system
mkdir -p /run/systemd/journal
mount --bind "$journal" /run/systemd/journal
exec "$@"
"""


def provider_file_names(providers):
    """{name in the daemon's provider directory: path} for extra providers.

    ipmid loads its providers in the order of their names; the stack's own
    come first, then libtarvex.so.0. A provider listed before libtarvex is
    named to load before it (and before the stack's own), one listed after
    it to load after it; each keeps a ".so" extension."""
    names = {}
    paths = [Path(p) for p in providers]
    tarvex = next((i for i, p in enumerate(paths) if p.name == "libtarvex.so.0"), len(paths))
    for i, path in enumerate(paths):
        if i == tarvex:
            name = path.name
        else:
            name = f"{'a' if i < tarvex else 'z'}{i:02d}-{path.name}"
        if ".so" not in Path(name).suffixes:
            name += ".so"
        names[name] = path
    return names


def read_units_conf(path):
    """{unit: state} of a units.conf table (see the file's own comment)."""
    units = {}
    for lineno, line in enumerate(Path(path).read_text().splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        fields = line.split()
        if len(fields) != 2:
            raise BmcError(f"{path}:{lineno}: want 'UNIT STATE', got {line!r}")
        units[fields[0]] = fields[1]
    return units


def write_overrides(directory, overrides):
    """Writes {file name: text} into directory; None removes the file."""
    for name, text in overrides.items():
        target = Path(directory) / name
        if text is None:
            target.unlink(missing_ok=True)
        else:
            target.write_text(text)


class SimulatedBmc(BmcClient):
    """A whole simulated BMC for one test; a context manager.

    services: names of templates under sim/services/, or a mapping of name
      to {"parameters": {...}, "knobs": {...}, "template": path,
      "absent": bool, "real": bool}; an absent service is not started.
      The object mapper is the stack's real mapperx unless "real" is
      False (the stand-in, for the faults a real mapper cannot produce:
      knobs and fixed answers); the user manager is the stand-in unless
      "real" is True (phosphor-user-manager, sim/real_services.py).
    units: {unit: state} on top of sim/units.conf.
    unit_files: {file name: text, or None to drop it} on top of
      sim/unit-files/.
    ipmi_config: {file name: text, or None to drop it} on top of
      sim/ipmi-providers/, what the daemon finds in /usr/share/ipmi-providers.
    env: extra environment of the daemon (e.g. SYSTEMD_BUS_TIMEOUT).
    daemon: False brings up everything but the daemon.
    daemon_argv: a command to run in the namespace instead of ipmid; it is
      ready once it owns xyz.openbmc_project.Ipmi.Host.
    daemon_wrapper: a command the daemon's command line is appended to,
      run in the namespace (to put a fault in place, say); it execs "$@".
    bridge_channel: None, or the session channel the bridge speaks for:
      {"name": "eth0", "privilege": 2, "user_id": 1, "session_id": 1}.
    lan: True brings up the LAN door too: the real netipmid on eth0, the
      accounts (`accounts`, default: sim/lan.py default_accounts()) published by the
      user_manager service and given passwords in /etc/ipmi_pass and
      /etc/shadow inside the namespace, eth0 reachable from `lan_client`
      (a sim/lan.py LanClient shared by several BMCs, or one of its own).
    daemon_restarts: True lets a service restart the daemon, as systemd
      would: a number of seconds written to the file SIM_DAEMON_RESTART
      (in every service's environment) stops it, keeps it down that long
      and starts it again, with the files of its namespace as they are then
      (SIM_IPMI_CONFIG is its /usr/share/ipmi-providers).

    Every process runs in a session of its own, so a Ctrl-C reaches only
    the launcher, which ends them one by one, by pid, the daemon first.
    """

    def __init__(self, build_dir=None, providers=(), services=(), units=None,
                 unit_files=None, env=None, daemon=True, daemon_argv=None,
                 daemon_wrapper=None, bridge_channel=None, ipmi_config=None,
                 ready_timeout=30.0, lan=False, lan_client=None, accounts=None,
                 daemon_restarts=False, allowlist=False):
        self.build_dir = Path(build_dir or default_build_dir())
        self.providers = [str(p) for p in providers]
        self.service_setups = (
            dict(services) if isinstance(services, dict)
            else {name: {} for name in services}
        )
        self.unit_overrides = dict(units or {})
        self.unit_file_overrides = dict(unit_files or {})
        self.ipmi_config_overrides = dict(ipmi_config or {})
        self.extra_env = dict(env or {})
        self.want_daemon = daemon
        self.daemon_argv = daemon_argv
        self.daemon_wrapper = daemon_wrapper
        self.bridge_channel = bridge_channel
        self.bridge_proc = None
        self.daemon_restarts = daemon_restarts
        self.restarts = 0
        self._restarter = None
        self._stopping = threading.Event()
        self._session_clients = {}
        self.ready_timeout = ready_timeout
        self.tmp = None
        self.services = {}
        self.bus_proc = None
        self.bus_address = None
        self.daemon_proc = None
        self.exit_status = None
        self.daemon_stopped_by_test = False
        self.daemon_alive_at_stop = None
        self.journal = None
        self._client = None
        self._final = None
        self.lan = lan
        self.lan_client = lan_client
        self._own_lan_client = False
        self.accounts = {a.name: a for a in (accounts or lan_door.default_accounts())} if lan else {}
        self.lan_address = None
        self.netipmid = None
        self.unit_control = None
        if lan:
            self._add_accounts_to_user_manager()
        self.allowlist = allowlist
        if allowlist:
            # The filter finds the RestrictionMode setting through the mapper.
            self.service_setups.setdefault("settings", {})
            self.service_setups.setdefault("object_mapper", {})

    # --- bring-up -------------------------------------------------------

    @functools.cached_property
    def stack(self):
        # Read once: every path of the stack's programs below derives from it.
        return stack_prefix(self.build_dir)

    @property
    def ipmid_path(self):
        return self.stack / "bin/ipmid"

    @property
    def stack_provider_dir(self):
        """The provider directory compiled into the stack's ipmid."""
        return self.stack / "lib/ipmid-providers"

    @property
    def allowlist_filter_path(self):
        return self.stack / "lib/ipmid-allowlist" / ALLOWLIST_FILTER

    @property
    def netipmid_path(self):
        return self.stack / "bin/netipmid"

    @property
    def bridge_path(self):
        return self.build_dir / "sim/bridge/ipmi-dummy-bridge"

    @property
    def libtarvex_path(self):
        return self.build_dir / "src/libtarvex.so.0"

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        try:
            self._start()
        except BaseException:
            self.stop()
            raise
        return self

    def _start(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="simbmc-", dir="/tmp"))
        self.socket_path = self.tmp / "ipmi.sock"
        self.stdout_path = self.tmp / "ipmid.stdout"
        self.stderr_path = self.tmp / "ipmid.stderr"
        self.systemctl_state = self.tmp / "units"
        self.systemctl_log = self.tmp / "systemctl.log"
        self.sandbox = self.tmp / "unit-files"
        self.drop_in_dir = self.tmp / "etc-systemd-system"
        self.journal_dir = self.tmp / "journal"
        self.overlay_dir = self.tmp / "overlay"
        self.ipmi_dir = self.tmp / "ipmi"
        self.ipmi_config_dir = self.ipmi_dir / "config"
        self.ipmi_state_dir = self.ipmi_dir / "state"
        self.ipmi_volatile_dir = self.ipmi_dir / "volatile"
        self.provider_dir = self.tmp / "providers"
        self.bridge_stdout_path = self.tmp / "bridge.stdout"
        self.bridge_stderr_path = self.tmp / "bridge.stderr"
        self._start_bus()
        self._start_services()
        self._prepare_systemctl()
        self._prepare_sandbox()
        self.journal_dir.mkdir()
        self.journal = journal.Capture(str(self.journal_dir / "socket"),
                                       preexec_fn=end_with_launcher)
        self._wait_services()
        if self.want_daemon:
            self.start_daemon()
            self._start_bridge()
            if self.lan:
                self._start_lan()
            if self.daemon_restarts:
                self._restarter = threading.Thread(target=self._restart_on_request, daemon=True)
                self._restarter.start()

    def _restart_on_request(self):
        """Restarts the daemon whenever a service asks (daemon_restarts)."""
        request = self.tmp / "restart-daemon"
        while not self._stopping.wait(0.05):
            if not request.exists():
                continue
            down = float(request.read_text() or 0)
            request.unlink()
            if self.lan:
                # A reboot: the LAN door goes down with the BMC, and eth0
                # (in the daemon's network namespace, which netipmid holds
                # too) with them.
                self.netipmid.stop()
            self.stop_daemon()
            if self.lan:
                self.lan_client.wait_peer_gone(self.lan_peer)
            if self._stopping.wait(down):
                return
            self.exit_status = None
            self.daemon_alive_at_stop = None
            self.start_daemon()
            if self.lan:
                self._start_lan()
            self.restarts += 1

    def _add_accounts_to_user_manager(self):
        setup = dict(self.service_setups.get("user_manager") or {})
        parameters = dict(setup.get("parameters", {}))
        parameters["users"] = [a.user_manager_entry() for a in self.accounts.values()]
        setup["parameters"] = parameters
        self.service_setups["user_manager"] = setup
        # The user layer finds the user manager through the mapper.
        self.service_setups.setdefault("object_mapper", {})

    def _prepare_lan(self):
        """The LAN door's files and sockets, before the daemon starts: the
        accounts over /etc, the administrator's namespace and eth0's peer
        there, the service manager for netipmid's units."""
        if not self.netipmid_path.exists():
            raise BmcError(f"no netipmid at {self.netipmid_path}: build the stack first")
        etc = self.overlay_dir / "_etc"
        (etc / "work").mkdir(parents=True)
        lan_door.write_etc(etc / "upper", list(self.accounts.values()),
                      lan_door.elf_word_size(self.netipmid_path))
        if self.lan_client is None:
            self.lan_client = lan_door.LanClient(preexec_fn=end_with_launcher)
            self._own_lan_client = True
        self.lan_peer, self.lan_client_address, self.lan_address = self.lan_client.attach()
        env = self._base_env()
        env["DBUS_STARTER_BUS_TYPE"] = "system"
        prepend_path(env, "LD_LIBRARY_PATH", self.stack / "lib")
        self.netipmid = lan_door.NetIpmid([self.netipmid_path, "-c", lan_door.CHANNEL], env, None,
                                     self.bus_address, self.tmp / "netipmid.log",
                                     preexec_fn=end_with_launcher,
                                     ready_timeout=self.ready_timeout)
        self.unit_control = lan_door.UnitControl(self.tmp / "systemd.sock", self.netipmid)

    def _start_lan(self):
        """Connects eth0's peer and starts netipmid when its unit is active,
        as systemd would at boot."""
        self.lan_client.configure_peer(self.lan_peer, self.lan_client_address)
        self.netipmid.namespace_pid = self.daemon_pid
        if self.unit_state(lan_door.NETIPMID_SERVICE) == "active":
            self.netipmid.start()

    def _start_bus(self):
        conf = self.tmp / "bus.conf"
        listen = f"unix:path={self.tmp / 'bus.sock'}"
        conf.write_text((SIM_DIR / "bus.conf.in").read_text().replace("@LISTEN@", listen))
        with open(self.tmp / "dbus-daemon.stderr", "wb") as err:
            self.bus_proc = subprocess.Popen(
                ["dbus-daemon", f"--config-file={conf}", "--nofork", "--print-address=1"],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err,
                start_new_session=True, preexec_fn=end_with_launcher,
            )
        ready, _, _ = select.select([self.bus_proc.stdout], [], [], self.ready_timeout)
        line = self.bus_proc.stdout.readline().decode().strip() if ready else ""
        if not line:
            raise BmcError("dbus-daemon did not start:\n"
                           + (self.tmp / "dbus-daemon.stderr").read_text(errors="replace"))
        self.bus_address = line

    def _base_env(self):
        env = dict(os.environ)
        for key in ("DBUS_STARTER_ADDRESS", "DBUS_STARTER_BUS_TYPE", "SIM_SYSTEMCTL_UNIT_DIR"):
            env.pop(key, None)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = self.bus_address
        # Nothing of a run may reach a real session bus either.
        env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        return env

    def is_real(self, name):
        """True when the service is the stack's own program, not a stand-in."""
        setup = self.service_setups.get(name) or {}
        kind, default = REAL_SERVICES.get(name, (None, False))
        return kind is not None and setup.get("real", default) and "template" not in setup

    def _start_services(self):
        env = self._base_env()
        env["SIM_IPMI_CONFIG"] = str(self.ipmi_config_dir)
        env["SIM_DAEMON_RESTART"] = str(self.tmp / "restart-daemon")
        rundir = self.tmp / "services"
        rundir.mkdir()
        for name, setup in self.service_setups.items():
            if setup.get("absent") or self.is_real(name):
                continue
            template = setup.get("template", SIM_DIR / "services" / f"{name}.py")
            service = Service(name, template, rundir, setup.get("parameters", {}),
                              setup.get("knobs", {}))
            service.start(env)
            self.services[name] = service

    def _wait_services(self):
        deadline = time.monotonic() + self.ready_timeout
        pending = list(self.services.values())
        while pending:
            pending = [s for s in pending if not s.ready()]
            if pending and time.monotonic() > deadline:
                raise BmcError("services not ready: " + ", ".join(s.name for s in pending))
            if pending:
                time.sleep(0.01)
        self._start_real_services()

    def _start_real_services(self):
        """The stack's own services, after the stand-ins, one at a time and
        the mapper last: its first scan then finds every other service."""
        env = self._base_env()
        for name, (kind, _) in REAL_SERVICES.items():
            setup = self.service_setups.get(name) or {}
            if name not in self.service_setups or setup.get("absent") or not self.is_real(name):
                continue
            try:
                service = kind(name, self.tmp / "services", self.stack, self.client_bus,
                               setup.get("parameters"), preexec_fn=end_with_launcher)
                service.set_knobs(setup.get("knobs"))
            except real_services.RealServiceError as e:
                raise BmcError(str(e)) from e
            self.services[name] = service
            service.start(env)
            deadline = time.monotonic() + self.ready_timeout
            while not self._real_ready(service):
                if time.monotonic() > deadline:
                    raise BmcError(f"the real {name} not ready after {self.ready_timeout} s:\n"
                                   + service.stderr_path.read_text(errors="replace")[-2000:])
                time.sleep(0.01)

    @staticmethod
    def _real_ready(service):
        try:
            return service.ready()
        except real_services.RealServiceError as e:
            raise BmcError(str(e)) from e

    def _prepare_systemctl(self):
        self.systemctl_state.mkdir()
        self.systemctl_log.touch()
        units = read_units_conf(SIM_DIR / "units.conf")
        units.update(self.unit_overrides)
        for unit, state in units.items():
            self.set_unit_state(unit, state)
        self.bin_dir = self.tmp / "bin"
        self.bin_dir.mkdir()
        (self.bin_dir / "systemctl").symlink_to(SIM_DIR / "systemctl")

    def _prepare_sandbox(self):
        self.sandbox.mkdir()
        self.drop_in_dir.mkdir()
        for src in sorted((SIM_DIR / "unit-files").iterdir()):
            if src.is_file() and not src.name.startswith("."):
                shutil.copy2(src, self.sandbox / src.name)
        write_overrides(self.sandbox, self.unit_file_overrides)

    def _prepare_overlay(self):
        """The upper layers the daemon's namespace puts over /usr/share,
        /var/lib and /run, and what it mounts on ipmid's own directories
        there: its config files, its writable state."""
        for top in ("/usr/share", "/var/lib", "/run"):
            layer = self.overlay_dir / top.replace("/", "_")
            (layer / "upper").mkdir(parents=True)
            (layer / "work").mkdir()
        shutil.copytree(IPMI_CONFIG_DIR, self.ipmi_config_dir)
        write_overrides(self.ipmi_config_dir, self.ipmi_config_overrides)
        self.ipmi_state_dir.mkdir()
        self.ipmi_volatile_dir.mkdir()

    def _prepare_providers(self):
        """The daemon's provider directory: the stack's own providers and the
        run's, as hard links (copies across file systems). ipmid skips
        symlinks, so each is a file of its own."""
        self.provider_dir.mkdir()
        files = {p.name: p for p in sorted(self.stack_provider_dir.iterdir())
                 if p.is_file() and not p.is_symlink()}
        if self.allowlist:
            # Its own name, as an image installs it: it loads last.
            files[ALLOWLIST_FILTER] = self.allowlist_filter_path
        files.update(provider_file_names(self.providers))
        for name, path in files.items():
            if not path.is_file():
                raise BmcError(f"no provider at {path}")
            target = self.provider_dir / name
            try:
                os.link(path, target)
            except OSError:
                shutil.copy2(path, target)

    def daemon_env(self):
        env = self._base_env()
        # The daemon's default bus is the system bus wherever it runs.
        env["DBUS_STARTER_BUS_TYPE"] = "system"
        prepend_path(env, "LD_LIBRARY_PATH", self.stack / "lib")
        # The sanitizer stage loads its runtime into the uninstrumented
        # daemon, so that an instrumented provider can run inside it.
        preload = env.pop("TARVEX_DAEMON_PRELOAD", "")
        if preload:
            prepend_path(env, "LD_PRELOAD", preload)
        env["PATH"] = f"{self.bin_dir}:{env.get('PATH', '/usr/bin:/bin')}"
        env["SIM_SYSTEMCTL_STATE"] = str(self.systemctl_state)
        env["SIM_SYSTEMCTL_LOG"] = str(self.systemctl_log)
        if self.unit_control is not None:
            env["SIM_SYSTEMD_CONTROL"] = self.unit_control.path
            env["SIM_SYSTEMD_UNITS"] = " ".join(sorted(lan_door.NETIPMID_UNITS))
            # Read by the namespace script alone, which unsets them.
            env["SIM_LAN_PEER"] = self.lan_peer
            env["SIM_LAN_CLIENT"] = str(self.lan_client.pid)
            env["SIM_LAN_ADDRESS"] = self.lan_address
        env.update(self.extra_env)
        return env

    def daemon_command(self):
        if self.daemon_argv is not None:
            return [str(a) for a in self.daemon_argv]
        if not self.ipmid_path.exists():
            raise BmcError(f"no ipmid at {self.ipmid_path}: build the stack first")
        return [str(a) for a in (self.daemon_wrapper or [])] + [str(self.ipmid_path)]

    def start_daemon(self):
        """Starts the daemon (the launcher's bring-up does, unless made with
        daemon=False); returns once it owns its bus name. No bridge is
        started."""
        if os.geteuid() != 0:
            raise BmcError("the daemon's mount namespace needs root")
        if not self.ipmi_config_dir.exists():  # a restart keeps them
            self._prepare_overlay()
            self._prepare_providers()
        if self.lan and self.netipmid is None:
            self._prepare_lan()
        argv = ["unshare", "--mount", "--net", "--propagation", "private",
                "/bin/sh", "-c", NAMESPACE_SCRIPT, "sh",
                str(self.sandbox), str(self.journal_dir), str(self.overlay_dir),
                str(self.ipmi_dir), str(self.provider_dir),
                str(self.stack_provider_dir)] + self.daemon_command()
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.daemon_proc = subprocess.Popen(
                argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                env=self.daemon_env(), start_new_session=True,
                preexec_fn=end_with_launcher,
            )
        deadline = time.monotonic() + self.ready_timeout
        bus = self.client_bus()
        while not bus.name_has_owner(IPMI_HOST_NAME):
            if self.daemon_proc.poll() is not None:
                raise BmcError(f"daemon exited with {self.daemon_proc.returncode} "
                               f"before it was ready; {self.last_words()}")
            if time.monotonic() > deadline:
                raise BmcError(f"daemon not ready after {self.ready_timeout} s "
                               f"({IPMI_HOST_NAME} not owned); {self.last_words()}")
            time.sleep(0.01)
        if self.daemon_argv is None:
            self._wait_user_layer_sync()
            self._wake_event_loop()
            if self.allowlist:
                self._wait_allowlist_mode()

    def _wait_allowlist_mode(self):
        """Waits for the allowlist filter to log the RestrictionMode it read:
        until then its mode table is empty and it must not see a request."""
        deadline = time.monotonic() + self.ready_timeout
        while not any(r.get("MESSAGE", "").lower() in ALLOWLIST_READY
                      for r in self.journal.drain(0.1)):
            if self.daemon_proc.poll() is not None or time.monotonic() > deadline:
                raise BmcError("the allowlist filter did not read the RestrictionMode; "
                               + self.last_words())

    def _wake_event_loop(self, attempt=0.5):
        """Pings the daemon until one Ping is answered in time.

        ipmid makes synchronous calls on its own bus connection outside
        its event loop's dispatch: its RequestName right after sending
        ListNames, and the user layer's read of the accounts in a handler
        posted at start-up. A message that arrives during such a call (the
        ListNames reply, a test's first request) is read into sd-bus's
        queue while the event loop waits on the socket, which has nothing
        more to read: the message sits until the next one arrives. On a BMC the bus is never quiet for
        long; a quiet simulated bus would leave the first request
        unanswered, and ipmid exits when its ListNames reply times out
        (25 s). A Ping that gets queued so is answered with the next one."""
        import dbus  # pylint: disable=import-outside-toplevel
        bus = self.client_bus()
        deadline = time.monotonic() + self.ready_timeout
        while True:
            try:
                bus.call_blocking(IPMI_HOST_NAME, "/", "org.freedesktop.DBus.Peer", "Ping",
                                  "", [], timeout=attempt)
                return
            except dbus.exceptions.DBusException as e:
                if self.daemon_proc.poll() is not None or time.monotonic() > deadline:
                    raise BmcError(f"daemon does not answer a Ping ({e.get_dbus_name()}); "
                                   f"{self.last_words()}") from e

    def _wait_user_layer_sync(self, limit=5.0):
        """Waits for the host's user layer to finish its start-up read of
        the accounts (the mapper's GetObject of the user manager, then the
        user manager's GetManagedObjects and GetAll), which the daemon may
        still be doing after it owns its name: a test then starts on a
        quiet bus. Bounded: a mapper or user manager that a test made slow
        or wrong only ends the wait."""
        mapper = self.services.get("object_mapper")
        users = self.services.get("user_manager")
        if mapper is None:
            return
        deadline = time.monotonic() + limit

        def seen(service, member, first_arg):
            return any(c["args"][:1] == [first_arg] for c in service.calls(member=member))

        while time.monotonic() < deadline:
            if seen(mapper, "GetObject", USER_MANAGER_PATH) and (
                    users is None or seen(users, "GetAll", USER_MANAGER_IFACE)):
                return
            time.sleep(0.01)

    def last_words(self):
        """The daemon's stderr and journal messages, for a failed bring-up
        or a daemon that died: ipmid says why it gave up in the journal,
        not on stderr."""
        try:
            messages = [r.get("MESSAGE", "") for r in self.journal.drain()]
        except (OSError, ValueError):
            messages = []
        return (f"stderr:\n{self.stderr()}\njournal:\n"
                + "\n".join(messages[-20:]))

    def bridge_command(self):
        if not self.bridge_path.exists():
            raise BmcError(f"no bridge at {self.bridge_path}: build first")
        argv = [str(self.bridge_path), "--socket", str(self.socket_path)]
        if self.bridge_channel:
            ch = self.bridge_channel
            argv += ["--channel", ch["name"], "--privilege", str(ch["privilege"]),
                     "--user-id", str(ch.get("user_id", 1)),
                     "--session-id", str(ch.get("session_id", 1))]
        return argv

    def _start_bridge(self):
        """ipmitool's way in, as a KCS or LAN bridge is on a BMC: ready once
        its socket exists."""
        env = self._base_env()
        prepend_path(env, "LD_LIBRARY_PATH", self.stack / "lib")
        with open(self.bridge_stdout_path, "wb") as out, \
                open(self.bridge_stderr_path, "wb") as err:
            self.bridge_proc = subprocess.Popen(
                self.bridge_command(), stdin=subprocess.DEVNULL, stdout=out,
                stderr=err, env=env, start_new_session=True,
                preexec_fn=end_with_launcher,
            )
        deadline = time.monotonic() + self.ready_timeout
        while not self.socket_path.exists():
            if self.bridge_proc.poll() is not None:
                raise BmcError(f"bridge exited with {self.bridge_proc.returncode}:\n"
                               + self.bridge_stderr_path.read_text(errors="replace"))
            if time.monotonic() > deadline:
                raise BmcError(f"bridge not ready after {self.ready_timeout} s")
            time.sleep(0.01)

    # --- shut-down ------------------------------------------------------

    @property
    def daemon_pid(self):
        return self.daemon_proc.pid if self.daemon_proc else None

    def stop_daemon(self, sig=signal.SIGTERM, timeout=15.0):
        """Signals the daemon by its pid, waits, records its exit status."""
        if self.daemon_proc is None:
            return None
        if self.exit_status is None:
            if self.daemon_alive_at_stop is None:
                self.daemon_alive_at_stop = self.daemon_proc.poll() is None
            self.exit_status = end_process(self.daemon_proc, timeout, sig)
        return self.exit_status

    def stop(self):
        self._stopping.set()
        if self._restarter is not None:
            self._restarter.join()
        if self.bridge_proc is not None:
            end_process(self.bridge_proc)
        if self.netipmid is not None:
            self.netipmid.close()
        if self.unit_control is not None:
            self.unit_control.close()
        self.stop_daemon()
        if self._own_lan_client:
            self.lan_client.close()
        for client in self._session_clients.values():
            client.close()
        self._session_clients = {}
        if self._client is not None:
            self._client.close()
            self._client = None
        if self.journal is not None:
            self.journal.close()
        for service in self.services.values():
            service.stop()
        if self.bus_proc is not None:
            end_process(self.bus_proc)
            self.bus_proc.stdout.close()
        if self.daemon_proc is not None and self._final is None:
            self._final = {"stdout": self.stdout(), "stderr": self.stderr()}
        if self.tmp is not None and not os.environ.get("SIM_KEEP_TMP"):
            shutil.rmtree(self.tmp, ignore_errors=True)
