"""How a test talks to a running simulated BMC and reads what it did: real
ipmitool over the bridge's dummy interface or over the LAN door, ipmid's
execute method on the private bus, frames spoken on the bridge's socket,
the parsing of ipmitool's raw answers; the daemon's output and journal,
the units' states and the unit files."""

import os
import re
import subprocess
import time

from sim import dummy, lan as lan_door
from sim.errors import BmcError
from sim.protocol import (CHANNEL_NAME_PREFIX, IPMI_HOST_NAME, IPMI_IFACE, IPMI_PATH, PRIV_USER,
                          SYSTEM_INTERFACE_CHANNEL)


def raw_command(netfn, cmd, data=b""):
    """ipmitool's arguments for one raw request."""
    return ["raw", f"0x{netfn:02x}", f"0x{cmd:02x}"] + [f"0x{b:02x}" for b in data]


def parse_ipmitool_raw(returncode, stdout, stderr):
    """(cc, data) of a finished `ipmitool raw`.

    ipmitool prints the data bytes only for completion code 0; otherwise it
    prints "Unable to send RAW command (... rsp=0xNN): text" on stderr.
    """
    if returncode == 0:
        return 0, bytes(int(tok, 16) for tok in stdout.split())
    found = re.search(r"rsp=0x([0-9a-fA-F]{1,2})\)", stderr)
    if found is None:
        raise BmcError(f"ipmitool raw failed without a completion code: {stderr.strip()}")
    return int(found.group(1), 16), b""



class BmcClient:
    """What a test asks and reads of a running SimulatedBmc, apart from its
    bring-up: the daemon's output and journal, the units and unit files,
    the requests. They use the run's files and sockets (stdout_path,
    journal, systemctl_state, sandbox, socket_path, bus_address, ...), its
    lan, lan_client, lan_address and accounts, and the connections kept in
    _client and _session_clients."""

    # --- what the daemon said -------------------------------------------

    def stdout(self):
        """What the daemon wrote to stdout (also after stop())."""
        if self._final is not None:
            return self._final["stdout"]
        return self.stdout_path.read_text(errors="replace")

    def stderr(self):
        """What the daemon wrote to stderr (also after stop())."""
        if self._final is not None:
            return self._final["stderr"]
        return self.stderr_path.read_text(errors="replace")

    def wait_for_output(self, needle, stream="stderr", timeout=10.0):
        """Waits until the daemon's stdout or stderr holds needle."""
        read = self.stderr if stream == "stderr" else self.stdout
        deadline = time.monotonic() + timeout
        while needle not in read():
            if time.monotonic() > deadline:
                raise BmcError(f"{needle!r} not on the daemon's {stream}:\n{read()}")
            time.sleep(0.02)
        return read()

    def journal_records(self, timeout=0.0):
        """Every journal record the daemon sent so far."""
        return self.journal.drain(timeout)

    def journal_records_sent(self):
        """Every journal record the daemon sent before this call, for
        certain: also right for showing that none was sent."""
        return self.journal.sync()

    # --- systemctl and the unit sandbox ---------------------------------

    def set_unit_state(self, unit, state):
        (self.systemctl_state / unit).write_text(state + "\n")

    def unit_state(self, unit):
        path = self.systemctl_state / unit
        return path.read_text().strip() if path.exists() else "inactive"

    def systemctl_calls(self):
        """Each systemctl invocation, its arguments as one line."""
        return self.systemctl_log.read_text().splitlines()

    def unit_file(self, name):
        """Host-side path of a file the daemon sees under /lib/systemd/system."""
        return self.sandbox / name

    def drop_in(self, unit, name="tarvex-port.conf"):
        """Host-side path of a drop-in the daemon sees as
        /etc/systemd/system/UNIT.d/NAME."""
        return self.drop_in_dir / f"{unit}.d" / name

    def service(self, name):
        return self.services[name]

    # --- talking to the daemon -----------------------------------------

    def ipmitool(self, *args, timeout=30.0):
        """Runs the real `ipmitool -I dummy ARGS` against this BMC."""
        env = dict(os.environ, IPMI_DUMMY_SOCK=str(self.socket_path))
        try:
            return subprocess.run(
                ["ipmitool", "-I", "dummy", *[str(a) for a in args]],
                env=env, stdin=subprocess.DEVNULL, capture_output=True,
                text=True, timeout=timeout, check=False,
            )
        except subprocess.TimeoutExpired as e:
            raise BmcError(f"ipmitool {' '.join(map(str, args))} hung; "
                           f"daemon stderr:\n{self.stderr()}") from e

    def ipmitool_raw(self, netfn, cmd, data=b"", timeout=30.0):
        """(cc, data) of `ipmitool -I dummy raw NETFN CMD DATA...`."""
        args = raw_command(netfn, cmd, data)
        done = self.ipmitool(*args, timeout=timeout)
        return parse_ipmitool_raw(done.returncode, done.stdout, done.stderr)

    def lanplus(self, *args, user="admin", password=None, privilege=None, cipher=17,
                timeout=60.0, extra=()):
        """Runs the real `ipmitool -I lanplus ARGS` from the administrator's
        namespace against this BMC's eth0, as `user` (its own password
        unless `password` says otherwise, through -E), at `privilege` (-L)
        and cipher suite `cipher` (None: ipmitool chooses)."""
        if not self.lan:
            raise BmcError("this BMC has no LAN door: make it with lan=True")
        argv = self.lanplus_command(user, privilege, cipher) + list(extra) + [str(a) for a in args]
        account = self.accounts.get(user)
        secret = password if password is not None else (account.password if account else "")
        env = dict(os.environ, IPMI_PASSWORD=secret)
        try:
            return self.lan_client.run(argv, env=env, stdin=subprocess.DEVNULL,
                                       capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired as e:
            raise BmcError(f"ipmitool -I lanplus {' '.join(map(str, args))} hung") from e

    def lanplus_command(self, user="admin", privilege=None, cipher=17):
        """ipmitool's command line for this BMC's LAN door, the password
        taken from $IPMI_PASSWORD (-E)."""
        argv = ["ipmitool", "-I", "lanplus", "-H", self.lan_address, "-U", user, "-E"]
        if cipher is not None:
            argv += ["-C", str(cipher)]
        if privilege is not None:
            argv += ["-L", privilege]
        return argv

    def lanplus_raw(self, netfn, cmd, data=b"", **kwargs):
        """(cc, data) of `ipmitool -I lanplus raw NETFN CMD DATA...`."""
        args = raw_command(netfn, cmd, data)
        done = self.lanplus(*args, **kwargs)
        return parse_ipmitool_raw(done.returncode, done.stdout, done.stderr)

    def password_file(self, user="admin"):
        """A file (mode 0600) holding the account's password, for ipmitool's
        -f or tarvexctl's password-file."""
        path = self.tmp / f"{user}.password"
        lan_door.write_secret(path, self.accounts[user].password.encode())
        return path

    def client_bus(self):
        """A private connection of the test to the simulated system bus."""
        if self._client is None:
            import dbus.bus  # pylint: disable=import-outside-toplevel
            self._client = dbus.bus.BusConnection(self.bus_address)
        return self._client

    def session_client(self, channel="eth0"):
        """A connection of the test that owns the bus name of a session
        channel, so ipmid takes its requests as coming over that channel."""
        if self.lan and channel == lan_door.CHANNEL:
            # netipmid asks for its name with replacement allowed: taking it
            # would make the host take every LAN request as intra-BMC.
            raise BmcError(f"{CHANNEL_NAME_PREFIX + channel} is netipmid's on a LAN BMC")
        if channel not in self._session_clients:
            import dbus.bus  # pylint: disable=import-outside-toplevel
            client = dbus.bus.BusConnection(self.bus_address)
            if client.request_name(CHANNEL_NAME_PREFIX + channel, 4) != 1:
                client.close()
                raise BmcError(f"could not own {CHANNEL_NAME_PREFIX + channel}")
            self._session_clients[channel] = client
        return self._session_clients[channel]

    def execute_reply(self, netfn, cmd, data=b"", privilege=None, lun=0, timeout=30.0,
                      session=None, options=None):
        """The whole (netfn, lun, cmd, cc, data) struct of the execute method.

        Without `session` the request comes from the intra-BMC channel and
        runs at Admin (ipmid ignores `privilege` there). With session =
        {"channel": "eth0", "privilege": N, "userId": N, "currentSessionId": N}
        it comes over that session channel with those credentials; `options`
        replaces the options dictionary altogether (for malformed ones)."""
        import dbus  # pylint: disable=import-outside-toplevel
        bus = self.client_bus()
        opts = dbus.Dictionary({}, signature="sv")
        if privilege is not None:
            opts["privilege"] = dbus.Int32(int(privilege))
        if session is not None:
            bus = self.session_client(session.get("channel", "eth0"))
            for key, value in session.items():
                if key == "currentSessionId":
                    opts[key] = dbus.UInt32(int(value))
                elif key != "channel":
                    opts[key] = dbus.Int32(int(value))
        if options is not None:
            opts = options
        reply = bus.call_blocking(
            IPMI_HOST_NAME, IPMI_PATH, IPMI_IFACE, "execute", "yyyaya{sv}",
            [netfn, lun, cmd, dbus.ByteArray(bytes(data)), opts],
            timeout=timeout, byte_arrays=True,
        )
        rnetfn, rlun, rcmd, cc, rdata = reply
        return int(rnetfn), int(rlun), int(rcmd), int(cc), bytes(rdata)

    def execute(self, netfn, cmd, data=b"", privilege=None, timeout=30.0, session=None):
        """(cc, data) over D-Bus; the data also for a non-zero code."""
        _, _, _, cc, rdata = self.execute_reply(netfn, cmd, data, privilege, timeout=timeout,
                                                session=session)
        return cc, rdata

    def system_interface_execute(self, netfn, cmd, data=b"", timeout=30.0):
        """(cc, data) of a request over the system interface (channel 15,
        session-less), as the host's KCS or BT bridge sends it."""
        return self.execute(netfn, cmd, data, timeout=timeout,
                            session={"channel": SYSTEM_INTERFACE_CHANNEL})

    def session_execute(self, netfn, cmd, data=b"", privilege=PRIV_USER, user_id=1,
                        session_id=1, channel="eth0", timeout=30.0):
        """(cc, data) of a request over a session channel at `privilege`."""
        return self.execute(netfn, cmd, data, timeout=timeout, session={
            "channel": channel, "privilege": privilege, "userId": user_id,
            "currentSessionId": session_id})

    def connect(self, timeout=10.0):
        """A raw client socket on the bridge's dummy interface."""
        return dummy.connect(str(self.socket_path), timeout)

    def frame(self, netfn, cmd, data=b"", lun=0):
        """(cc, data) of one request spoken directly on the bridge's socket."""
        with self.connect() as sock:
            reply = dummy.transact(sock, netfn, cmd, data, lun)
            dummy.goodbye(sock)
        return reply.cc, reply.data
