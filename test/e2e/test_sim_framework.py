"""The simulated BMC itself: call logs, fault knobs, the systemctl
stand-in, the unit-file sandbox and the launcher's bring-up and down."""

import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import dbus
import dbus.service  # the stand-ins' templates use it
import pytest

from sim import dummy, journal
from sim.build_config import stack_prefix
from sim.client import parse_ipmitool_raw
from sim.errors import BmcError
from sim.knobs import FAILURE
from sim.launcher import IPMI_CONFIG_DIR, SimulatedBmc, provider_file_names, read_units_conf
from sim.process import PYTHON, SIM_DIR
from sim.protocol import iana_bytes

EXAMPLE = "example_properties"
NAME = "xyz.openbmc_project.Sim.Example"
PATH = "/xyz/openbmc_project/sim/example"
IFACE = "xyz.openbmc_project.Sim.Example"
SYSTEMCTL = SIM_DIR / "systemctl"


@pytest.fixture
def sim(tmp_path):
    """A BMC without daemon, built by the test with its own arguments."""
    started = []

    def make(**kwargs):
        kwargs.setdefault("daemon", False)
        started.append(SimulatedBmc(**kwargs).start())
        return started[-1]

    yield make
    for bmc in started:
        bmc.stop()


def example(bmc):
    return bmc.client_bus().get_object(NAME, PATH, introspect=False)


def echo(bmc, text, timeout=10.0):
    return str(example(bmc).Echo(text, dbus_interface=IFACE, timeout=timeout))


def get(bmc, prop):
    return example(bmc).Get(IFACE, prop, dbus_interface=dbus.PROPERTIES_IFACE)


def test_every_call_is_logged_in_order(sim):
    bmc = sim(services=[EXAMPLE])
    obj = example(bmc)
    obj.Echo("one", dbus_interface=IFACE)
    obj.Get(IFACE, "Value", dbus_interface=dbus.PROPERTIES_IFACE)
    obj.SetValue(2.5, dbus_interface=IFACE)
    with pytest.raises(dbus.DBusException):
        obj.NoSuchMethod(dbus.Byte(7), dbus_interface=IFACE)
    calls = [
        (c["member"], c["interface"], c["path"], c["args"])
        for c in bmc.service(EXAMPLE).calls()
    ]
    assert calls == [
        ("Echo", IFACE, PATH, ["one"]),
        ("Get", "org.freedesktop.DBus.Properties", PATH, [IFACE, "Value"]),
        ("SetValue", IFACE, PATH, [2.5]),
        ("NoSuchMethod", IFACE, PATH, [7]),
    ]
    assert get(bmc, "Value") == 2.5


def test_template_parameters_set_typed_properties(sim):
    props = {"PowerThd": ["q", 300], "Items": ["as", ["a", "b"]]}
    bmc = sim(services={EXAMPLE: {"parameters": {"properties": props}}})
    value = get(bmc, "PowerThd")
    assert isinstance(value, dbus.UInt16) and value == 300
    assert list(get(bmc, "Items")) == ["a", "b"]


@pytest.mark.parametrize(
    "rule, failing, passing",
    [
        ({"member": "Echo"}, ["x", "y"], []),
        ({"member": "Echo", "args": ["boom"]}, ["boom"], ["fine"]),
        ({"member": "Echo", "interface": "other.Iface"}, [], ["x"]),
        ({"member": "Echo", "path": "/elsewhere"}, [], ["x"]),
        ({"member": "SetValue"}, [], ["x"]),
    ],
)
def test_error_knob_answers_only_matching_calls(sim, rule, failing, passing):
    knobs = {"errors": [dict(rule, name=FAILURE, message="injected")]}
    bmc = sim(services={EXAMPLE: {"knobs": knobs}})
    for text in failing:
        with pytest.raises(dbus.DBusException) as err:
            echo(bmc, text)
        assert err.value.get_dbus_name() == FAILURE
        assert err.value.get_dbus_message() == "injected"
    for text in passing:
        assert echo(bmc, text) == text
    # A refused call is still a received call.
    assert len(bmc.service(EXAMPLE).calls("Echo")) == len(failing + passing)


def test_error_knob_on_a_property_get(sim):
    rule = {"member": "Get", "args": [IFACE, "Value"], "name": FAILURE}
    bmc = sim(services={EXAMPLE: {"knobs": {"errors": [rule]}}})
    with pytest.raises(dbus.DBusException) as err:
        get(bmc, "Value")
    assert err.value.get_dbus_name() == FAILURE
    assert get(bmc, "Name") == "example"


def test_wrong_type_knob_changes_get_and_getall_only_for_that_property(sim):
    rule = {"interface": IFACE, "property": "Value", "signature": "s",
            "value": "not a number"}
    bmc = sim(services={EXAMPLE: {"knobs": {"wrong_types": [rule]}}})
    value = get(bmc, "Value")
    assert isinstance(value, dbus.String) and value == "not a number"
    everything = example(bmc).GetAll(IFACE, dbus_interface=dbus.PROPERTIES_IFACE)
    assert isinstance(everything["Value"], dbus.String)
    assert everything["Name"] == "example"


def test_knobs_changed_while_running_apply_to_the_next_call(sim):
    bmc = sim(services=[EXAMPLE])
    assert echo(bmc, "a") == "a"
    bmc.service(EXAMPLE).set_knobs({"errors": [{"member": "Echo", "name": FAILURE}]})
    with pytest.raises(dbus.DBusException):
        echo(bmc, "b")
    bmc.service(EXAMPLE).set_knobs({})
    assert echo(bmc, "c") == "c"


def test_slow_reply_times_out_a_short_caller_and_blocks_nothing_else(sim):
    knobs = {"delays": [{"member": "Echo", "args": ["slow"], "seconds": 2}]}
    bmc = sim(services={EXAMPLE: {"knobs": knobs}})
    with pytest.raises(dbus.DBusException) as err:
        echo(bmc, "slow", timeout=0.2)
    assert err.value.get_dbus_name() == "org.freedesktop.DBus.Error.NoReply"

    # A patient caller gets the late answer; meanwhile other calls go on.
    late = {}
    patient = dbus.bus.BusConnection(bmc.bus_address)
    caller = threading.Thread(target=lambda: late.update(answer=str(
        patient.get_object(NAME, PATH, introspect=False).Echo(
            "slow", dbus_interface=IFACE, timeout=20)))
    )
    caller.start()
    assert echo(bmc, "quick") == "quick"
    assert "answer" not in late
    caller.join(30)
    patient.close()
    assert late == {"answer": "slow"}


def test_absent_service_is_not_on_the_bus(sim):
    bmc = sim(services={EXAMPLE: {"absent": True}})
    assert not bmc.client_bus().name_has_owner(NAME)
    with pytest.raises(dbus.DBusException) as err:
        echo(bmc, "x")
    assert err.value.get_dbus_name() == "org.freedesktop.DBus.Error.ServiceUnknown"


def test_broken_template_fails_bring_up_with_its_error(sim, tmp_path):
    broken = tmp_path / "broken.py"
    broken.write_text("raise RuntimeError('template exploded')\n")
    with pytest.raises(BmcError, match="template exploded"):
        sim(services={"broken": {"template": broken}})


# --- systemctl stand-in ---------------------------------------------------

@pytest.fixture
def systemctl(tmp_path):
    state = tmp_path / "state"
    units = tmp_path / "units"
    state.mkdir()
    units.mkdir()
    (units / "dropbear.socket").touch()
    (units / "phosphor-ipmi-net@.socket").touch()
    env = dict(os.environ, SIM_SYSTEMCTL_STATE=str(state),
               SIM_SYSTEMCTL_LOG=str(tmp_path / "log"),
               SIM_SYSTEMCTL_UNIT_DIR=str(units))

    def run(*args):
        return subprocess.run([str(SYSTEMCTL), *args], env=env,
                              capture_output=True, text=True, check=False)

    run.state = state
    run.log = tmp_path / "log"
    return run


@pytest.mark.parametrize(
    "states, args, stdout, code",
    [
        ({}, ["is-active", "nothing.service"], "inactive\n", 3),
        ({"a.service": "active"}, ["is-active", "a.service"], "active\n", 0),
        ({"a.service": "active"}, ["is-active", "a"], "active\n", 0),
        ({"a.service": "failed"}, ["is-active", "a.service"], "failed\n", 3),
        ({"a.service": "active"}, ["is-active", "--quiet", "a.service"], "", 0),
        ({"b.socket": "active"}, ["is-active", "a.service", "b.socket"],
         "inactive\nactive\n", 0),
        ({}, ["is-active", "../etc"], "inactive\n", 3),
    ],
)
def test_systemctl_is_active(systemctl, states, args, stdout, code):
    for unit, state in states.items():
        (systemctl.state / unit).write_text(state + "\n")
    done = systemctl(*args)
    assert (done.stdout, done.returncode) == (stdout, code)


@pytest.mark.parametrize(
    "steps, unit, final",
    [
        ([["start", "dropbear.socket"]], "dropbear.socket", "active"),
        ([["start", "dropbear.socket"], ["stop", "dropbear.socket"]],
         "dropbear.socket", "inactive"),
        ([["restart", "phosphor-ipmi-net@eth0.socket"]],
         "phosphor-ipmi-net@eth0.socket", "active"),
    ],
)
def test_systemctl_start_and_stop_change_state(systemctl, steps, unit, final):
    for step in steps:
        assert systemctl(*step).returncode == 0
    assert systemctl("is-active", unit).stdout == final + "\n"


def test_systemctl_refuses_an_unknown_unit_like_the_real_tool(systemctl):
    done = systemctl("start", "nosuch")
    assert done.returncode == 5
    assert "Unit nosuch.service not found." in done.stderr
    assert not (systemctl.state / "nosuch.service").exists()


def test_systemctl_logs_every_invocation(systemctl):
    systemctl("daemon-reload")
    systemctl("start", "dropbear.socket")
    systemctl("is-active", "dropbear.socket")
    systemctl("frobnicate")
    assert systemctl.log.read_text().splitlines() == [
        "daemon-reload", "start dropbear.socket",
        "is-active dropbear.socket", "frobnicate",
    ]
    assert systemctl("frobnicate").returncode == 1


def test_units_conf_seeds_states_and_overrides_win(tmp_path):
    table = tmp_path / "units.conf"
    table.write_text("# comment\n\nx.service active  # trailing\ny.socket failed\n")
    assert read_units_conf(table) == {"x.service": "active", "y.socket": "failed"}
    table.write_text("x.service\n")
    with pytest.raises(BmcError, match="units.conf:1"):
        read_units_conf(table)


# --- the daemon's namespace and the launcher -------------------------------

# Stands in for ipmid: reports what it sees, writes where ipmid writes,
# then owns the daemon's bus name (which makes it ready) until SIGTERM.
FAKE_DAEMON = r"""
import os, signal, socket, subprocess, sys
import dbus.bus
print("pid", os.getpid(), flush=True)
print("units", sorted(os.listdir("/lib/systemd/system")), flush=True)
for path in ("/lib/systemd/system", "/var/lib/ipmi", "/run/ipmi",
             "/usr/share/ipmi-providers", "/var/lib"):
    with open(os.path.join(path, "written.by.daemon"), "w") as f:
        f.write("x")
print(subprocess.run(["systemctl", "is-active", "seeded.service"],
                     capture_output=True, text=True).stdout.strip(), flush=True)
j = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
j.sendto(b"MESSAGE=hello journal\nPRIORITY=6\n", "/run/systemd/journal/socket")
print("env", os.environ.get("SYSTEMD_BUS_TIMEOUT"), flush=True)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
bus.request_name("xyz.openbmc_project.Ipmi.Host")
signal.pause()
"""
FAKE_ARGV = [PYTHON, "-c", FAKE_DAEMON]
WRITTEN = "written.by.daemon"


def fake_providers(tmp_path):
    """A provider listed before libtarvex, libtarvex, one after it (with no
    .so in its name): tiny files, the launcher only places them."""
    paths = [tmp_path / "first.so", tmp_path / "libtarvex.so.0", tmp_path / "last"]
    for path in paths:
        path.write_bytes(path.name.encode())
    return paths


def host_view(paths):
    """What the host has at those paths: listings of directories, file
    contents, None where nothing is."""
    view = {}
    for path in map(Path, paths):
        if path.is_dir():
            view[path] = sorted(os.listdir(path))
        elif path.exists():
            view[path] = path.read_bytes()
        else:
            view[path] = None
    return view


def in_namespace(bmc, path):
    """A path as the daemon sees it, read from the host."""
    return Path(f"/proc/{bmc.daemon_pid}/root") / Path(path).relative_to("/")


def interfaces(pid):
    lines = Path(f"/proc/{pid}/net/dev").read_text().splitlines()[2:]
    return {line.split(":", 1)[0].strip() for line in lines}


def environ(pid):
    raw = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
    return dict(item.decode().split("=", 1) for item in raw if b"=" in item)


def mapped_files(pid):
    """The files a process has mapped. Its program is among them natively
    and under qemu-user alike, where /proc/PID/exe is the emulator."""
    lines = Path(f"/proc/{pid}/maps").read_text().splitlines()
    return {Path(line.split(None, 5)[5]) for line in lines
            if len(line.split(None, 5)) == 6 and line.split(None, 5)[5].startswith("/")}


def shared_library(name):
    """The path of a library this interpreter has mapped."""
    for line in Path("/proc/self/maps").read_text().splitlines():
        if line.rstrip().endswith("/" + name):
            return line.split()[-1]
    raise AssertionError(f"{name} not mapped")


def test_daemon_namespace_sandbox_journal_and_shutdown(sim):
    bmc = sim(
        daemon=True,
        daemon_argv=FAKE_ARGV,
        units={"seeded.service": "active"},
        unit_files={"extra.socket": "[Socket]\nListenStream=22\n"},
        env={"SYSTEMD_BUS_TIMEOUT": "2"},
    )
    out = bmc.stdout().splitlines()
    assert out[0] == f"pid {bmc.daemon_pid}"
    assert "'extra.socket'" in out[1] and f"'{WRITTEN}'" not in out[1]
    assert out[2:4] == ["active", "env 2"]
    # The daemon's writes land in the sandbox, never on the host.
    assert bmc.unit_file(WRITTEN).read_text() == "x"
    assert not Path("/lib/systemd/system", WRITTEN).exists()
    records = bmc.journal_records(timeout=5)
    assert records[0]["MESSAGE"] == "hello journal"
    assert bmc.systemctl_calls() == ["is-active seeded.service"]
    assert bmc.stop_daemon() == 0


def test_daemon_namespace_has_ipmids_paths_and_nothing_reaches_the_host(
        sim, tmp_path, monkeypatch):
    preload = shared_library("libc.so.6")
    monkeypatch.setenv("TARVEX_DAEMON_PRELOAD", preload)
    stack_dir = stack_prefix() / "lib/ipmid-providers"
    watched = ["/usr/share/ipmi-providers", "/var/lib/ipmi", "/run/ipmi",
               f"/var/lib/{WRITTEN}", f"/lib/systemd/system/{WRITTEN}", stack_dir]
    before = host_view(watched)
    providers = fake_providers(tmp_path)
    bmc = sim(daemon=True, daemon_argv=FAKE_ARGV, providers=providers)
    pid = bmc.daemon_pid

    # ipmid's config files, and only they, at its compiled-in path.
    config = in_namespace(bmc, "/usr/share/ipmi-providers")
    shipped = sorted(p.name for p in IPMI_CONFIG_DIR.iterdir())
    assert sorted(os.listdir(config)) == sorted(shipped + [WRITTEN])
    for name in shipped:
        assert (config / name).read_bytes() == (IPMI_CONFIG_DIR / name).read_bytes()
    # The rest of /usr/share is still the host's.
    assert set(os.listdir("/usr/share")) <= set(os.listdir(in_namespace(bmc, "/usr/share")))

    # Writable state, kept in the run.
    assert (in_namespace(bmc, "/var/lib/ipmi") / WRITTEN).read_text() == "x"
    assert (bmc.ipmi_state_dir / WRITTEN).read_text() == "x"
    assert (bmc.ipmi_volatile_dir / WRITTEN).read_text() == "x"

    # The provider directory: the stack's own files and the run's, named so
    # that ipmid's sorted load puts them in the order given.
    seen = sorted(os.listdir(in_namespace(bmc, stack_dir)))
    own = sorted(p.name for p in stack_dir.iterdir() if not p.is_symlink())
    # ipmid loads in sorted order: the one listed first before everything,
    # the one listed last after everything (the stack's libusercmds sorts
    # after libtarvex).
    assert seen == sorted(["a00-first.so", *own, "libtarvex.so.0", "z02-last.so"])
    assert seen[0] == "a00-first.so" and seen[-1] == "z02-last.so"
    for name, path in zip(["a00-first.so", "libtarvex.so.0", "z02-last.so"], providers):
        assert (in_namespace(bmc, stack_dir) / name).read_bytes() == path.read_bytes()

    # A network namespace of its own with the LAN channels' interfaces.
    assert os.readlink(f"/proc/{pid}/ns/net") != os.readlink("/proc/self/ns/net")
    assert os.readlink(f"/proc/{pid}/ns/mnt") != os.readlink("/proc/self/ns/mnt")
    assert interfaces(pid) == {"lo", "eth0", "eth1"}

    # The daemon's environment; the preload is the daemon's alone.
    env = environ(pid)
    assert env["DBUS_STARTER_BUS_TYPE"] == "system"
    assert env["DBUS_SYSTEM_BUS_ADDRESS"] == bmc.bus_address
    assert env["LD_LIBRARY_PATH"].split(":")[0] == str(stack_prefix() / "lib")
    assert preload in env["LD_PRELOAD"].split(":")
    assert preload not in environ(bmc.bridge_proc.pid).get("LD_PRELOAD", "").split(":")

    assert host_view(watched) == before
    bmc.stop()
    assert host_view(watched) == before


@pytest.mark.parametrize("overrides, expected", [
    ({"dev_id.json": "{}"}, {"dev_id.json": "{}"}),
    ({"channel_access.json": None}, {"channel_access.json": None}),
    ({"extra.json": "[]"}, {"extra.json": "[]"}),
])
def test_ipmi_config_overrides_what_the_daemon_finds(sim, overrides, expected):
    bmc = sim(daemon=True, daemon_argv=FAKE_ARGV, ipmi_config=overrides)
    config = in_namespace(bmc, "/usr/share/ipmi-providers")
    for name, text in expected.items():
        if text is None:
            assert not (config / name).exists()
        else:
            assert (config / name).read_text() == text
    untouched = [p for p in IPMI_CONFIG_DIR.iterdir() if p.name not in overrides]
    assert untouched
    for path in untouched:
        assert (config / path.name).read_bytes() == path.read_bytes()
    # The shipped files themselves stay as they are.
    assert (IPMI_CONFIG_DIR / "dev_id.json").read_text() != "{}"


def test_daemon_wrapper_runs_in_the_namespace_and_execs_the_daemon(sim, probe_provider):
    wrapper = ["/bin/sh", "-c",
               'ls /usr/share/ipmi-providers >&2; echo "wrapping $1" >&2; exec "$@"', "sh"]
    bmc = sim(daemon=True, daemon_wrapper=wrapper, providers=[probe_provider])
    assert "dev_id.json" in bmc.stderr()
    assert f"wrapping {bmc.ipmid_path}" in bmc.stderr()
    # The pid the launcher holds is the daemon's: its exit status is ipmid's.
    assert bmc.ipmid_path.resolve() in mapped_files(bmc.daemon_pid)
    assert bmc.execute(0x30, 0x01, b"\x01") == (0, b"\x02")
    assert bmc.stop_daemon() == 15


def test_daemon_is_ready_only_once_it_owns_the_host_name(sim):
    silent = [PYTHON, "-c", "import signal; signal.pause()"]
    with pytest.raises(BmcError, match="xyz.openbmc_project.Ipmi.Host not owned"):
        sim(daemon=True, daemon_argv=silent, ready_timeout=1.0)


def test_daemon_that_dies_before_ready_reports_its_stderr(sim):
    with pytest.raises(BmcError, match=r"exited with 3(.|\n)*dying words"):
        sim(daemon=True, daemon_argv=["sh", "-c", "echo dying words >&2; exit 3"])


def test_missing_provider_fails_bring_up(sim, tmp_path):
    with pytest.raises(BmcError, match="no provider at .*nothing.so"):
        sim(daemon=True, daemon_argv=FAKE_ARGV, providers=[tmp_path / "nothing.so"])


def test_stop_ends_every_process_and_removes_the_run(sim):
    bmc = sim(services=[EXAMPLE], daemon=True, daemon_argv=FAKE_ARGV)
    procs = [bmc.daemon_proc, bmc.bridge_proc, bmc.bus_proc,
             bmc.service(EXAMPLE).proc, bmc.journal.proc]
    bmc.stop()
    assert all(p.poll() is not None for p in procs)
    assert not bmc.tmp.exists()
    assert bmc.exit_status == 0


# --- pure helpers --------------------------------------------------------

@pytest.mark.parametrize(
    "rc, out, err, expected",
    [
        (0, " 01 02 ff\n", "", (0, b"\x01\x02\xff")),
        (0, "", "", (0, b"")),
        (0, " " + " ".join(["aa"] * 16) + "\n 0b\n", "", (0, b"\xaa" * 16 + b"\x0b")),
        (1, "", "Unable to send RAW command (channel=0x0 netfn=0x2e lun=0x0 "
         "cmd=0x5 rsp=0xc1): Invalid command\n", (0xC1, b"")),
        (1, "", "Unable to send RAW command (channel=0x0 netfn=0x6 lun=0x0 "
         "cmd=0x1 rsp=0xd4): Insufficient privilege level\n", (0xD4, b"")),
    ],
)
def test_parse_ipmitool_raw(rc, out, err, expected):
    assert parse_ipmitool_raw(rc, out, err) == expected


def test_parse_ipmitool_raw_without_code_is_an_error():
    with pytest.raises(BmcError):
        parse_ipmitool_raw(1, "", "Unable to send RAW command (channel=0x0)\n")


def test_dummy_frames_have_the_client_layout():
    frame = dummy.pack_request(0x2E, 0x05, b"\x01\xff\x7f", lun=2)
    assert len(frame) == 16 + 3
    assert frame[:4] == bytes([0x2E, 2, 0x05, 0])
    assert int.from_bytes(frame[4:6], sys.byteorder) == 3
    assert frame[16:] == b"\x01\xff\x7f"
    header = bytes([0x2F, 0x05, 0, 0, 0xC1, 0, 0, 0]) + (2).to_bytes(4, sys.byteorder) + bytes(12)
    assert dummy.parse_reply_header(header) == (0x2F, 0x05, 0, 0, 0xC1, 2)


def test_journal_records_parse_plain_and_binary_fields():
    payload = (b"MESSAGE=two\nPRIORITY=3\nEXCEPTION\n"
               + (5).to_bytes(8, "little") + b"a\nb=c\nCODE_LINE=7\n")
    assert journal.parse_record(payload) == {
        "MESSAGE": "two", "PRIORITY": "3", "EXCEPTION": "a\nb=c", "CODE_LINE": "7"}


def ipmid_takes(name):
    """ipmid's loader rule: ".so" is one of the name's extensions."""
    path = Path(name)
    while path.suffix:
        if path.suffix == ".so":
            return True
        path = path.with_suffix("")
    return False


@pytest.mark.parametrize("providers, expected", [
    ([], {}),
    (["/b/libtarvex.so.0"], {"libtarvex.so.0": "/b/libtarvex.so.0"}),
    (["/t/squat.so", "/b/libtarvex.so.0", "/t/watch.so"],
     {"a00-squat.so": "/t/squat.so", "libtarvex.so.0": "/b/libtarvex.so.0",
      "z02-watch.so": "/t/watch.so"}),
    (["/t/probe_provider.so", "/u/probe_provider.so"],
     {"a00-probe_provider.so": "/t/probe_provider.so",
      "a01-probe_provider.so": "/u/probe_provider.so"}),
    (["/t/probe", "/t/libx.so.1", "/t/y.sox"],
     {"a00-probe.so": "/t/probe", "a01-libx.so.1": "/t/libx.so.1",
      "a02-y.sox.so": "/t/y.sox"}),
])
def test_provider_file_names(providers, expected):
    names = provider_file_names(providers)
    assert names == {k: Path(v) for k, v in expected.items()}
    assert all(ipmid_takes(name) for name in names)


def test_provider_file_names_sort_in_the_order_given_around_the_stacks_own():
    given = ["/t/b.so", "/t/a.so", "/b/libtarvex.so.0", "/t/z", "/t/m.so"]
    names = provider_file_names(given)
    stack_own = ["libipmi20.so.0.1", "libsysintfcmds.so.0.1"]
    order = sorted(list(names) + stack_own)
    extras = [str(names[n]) for n in order if n in names]
    assert extras == given
    tarvex = order.index("libtarvex.so.0")
    assert all(order.index(n) < tarvex for n in stack_own)


@pytest.mark.parametrize("env, info, expected", [
    ("/from/env", '{"prefix": "/from/file"}', "/from/env"),
    (None, '{"prefix": "/from/file"}', "/from/file"),
    (None, None, BmcError),
    (None, "not json", BmcError),
    (None, '{"other": 1}', BmcError),
])
def test_stack_prefix(tmp_path, monkeypatch, env, info, expected):
    if env is None:
        monkeypatch.delenv("TARVEX_STACK_PREFIX", raising=False)
    else:
        monkeypatch.setenv("TARVEX_STACK_PREFIX", env)
    if info is not None:
        (tmp_path / "sim-stack.json").write_text(info)
    if expected is BmcError:
        with pytest.raises(BmcError, match="configure the build"):
            stack_prefix(tmp_path)
    else:
        assert stack_prefix(tmp_path) == Path(expected)


@pytest.mark.parametrize("iana, wire", [(0x7FFF01, b"\x01\xff\x7f"), (49871, b"\xcf\xc2\x00")])
def test_iana_travels_least_significant_first(iana, wire):
    assert iana_bytes(iana) == wire


def test_the_daemon_answers_after_40_s_of_silence(make_bmc, probe_provider):
    """ipmid's start-up work runs synchronous calls on its own connection
    inside its event loop; the reply to its start-up ListNames, read into
    sd-bus's queue meanwhile, must not sit there until it times out (ipmid
    then exits: "Error getting dbus names"). The launcher wakes the loop
    once at bring-up; nothing else talks to the daemon here for 40 s."""
    bmc = make_bmc(providers=[probe_provider], services=["object_mapper", "user_manager"])
    time.sleep(40)
    assert bmc.daemon_proc.poll() is None
    assert bmc.execute(0x06, 0x01, timeout=5)[0] == 0x00
    messages = [r.get("MESSAGE") for r in bmc.journal_records_sent()]
    assert "Error getting dbus names" not in messages


# --- the stack's own services ---------------------------------------------

STANDARD_IFACES = ("org.freedesktop.DBus.", "org.freedesktop.DBus.Mock")


def own_interfaces(ifaces):
    return sorted(i for i in ifaces if not i.startswith(STANDARD_IFACES))


def stand_in_names():
    """Every stand-in template but the mapper's, which the real one replaces."""
    return sorted(p.stem for p in (SIM_DIR / "services").glob("*.py")
                  if p.stem != "object_mapper")


@pytest.mark.parametrize("template", stand_in_names())
def test_the_real_mapper_sees_each_stand_in_as_it_hosts_its_objects(sim, template):
    """Each stand-in is introspectable the way the real services are: the
    real mapper's view of it is each object it hosts with its interfaces."""
    from sim.services import object_mapper  # pylint: disable=import-outside-toplevel
    bmc = sim(services={template: {}, "object_mapper": {}})
    bus = bmc.client_bus()
    bus_name = template_bus_name(template)
    tree = bus.call_blocking("xyz.openbmc_project.ObjectMapper",
                             "/xyz/openbmc_project/object_mapper",
                             "xyz.openbmc_project.ObjectMapper", "GetSubTree", "sias",
                             ["/", 0, dbus.Array([], signature="s")])
    seen = {str(path): own_interfaces(owners[bus_name]) for path, owners in tree.items()
            if bus_name in owners and own_interfaces(owners[bus_name])}
    hosted = {p: own_interfaces(i) for p, i in object_mapper.objects_of(bus, bus_name).items()
              if own_interfaces(i)}
    assert hosted
    assert seen == hosted


def template_bus_name(template):
    for line in (SIM_DIR / "services" / f"{template}.py").read_text().splitlines():
        if line.startswith("BUS_NAME = "):
            return line.split("=", 1)[1].strip().strip('"')
    raise AssertionError(f"no BUS_NAME in {template}")


def test_a_real_service_records_its_calls_and_refuses_knobs(sim):
    bmc = sim(services={"object_mapper": {}, EXAMPLE: {}})
    mapper = bmc.service("object_mapper")
    bus = bmc.client_bus()
    for path in ["/xyz/openbmc_project/sim/example", "/nowhere"]:
        try:
            bus.call_blocking(mapper.bus_name, "/xyz/openbmc_project/object_mapper",
                              "xyz.openbmc_project.ObjectMapper", "GetObject", "sas",
                              [path, dbus.Array([], signature="s")])
        except dbus.exceptions.DBusException as e:
            assert e.get_dbus_name() == "xyz.openbmc_project.Common.Error.ResourceNotFound"
    # Every call the bus routed before calls() is in it, in order.
    assert [c["args"][0] for c in mapper.calls(member="GetObject")] == [
        "/xyz/openbmc_project/sim/example", "/nowhere"]
    with pytest.raises(BmcError, match="takes no knobs"):
        sim(services={"object_mapper": {"knobs": {"errors": [{"member": "GetObject"}]}}})


def test_stop_ends_the_real_services_and_their_recorders(sim):
    bmc = sim(services={"object_mapper": {}, "user_manager": {"real": True}})
    procs = [p for s in bmc.services.values() for p in (s.proc, s.recorder)]
    assert len(procs) == 4 and all(p.poll() is None for p in procs)
    bmc.stop()
    assert all(p.poll() is not None for p in procs)


def test_the_real_user_managers_etc():
    from sim import real_services  # pylint: disable=import-outside-toplevel
    files = real_services.user_manager_etc([
        {"name": "admin", "privilege": "priv-admin", "groups": ["ipmi", "ssh"]},
        {"name": "off", "privilege": "priv-user", "enabled": False},
    ], min_length=12)
    assert files["security/pwquality.conf"] == ("minlen=12\n", 0o644)
    passwd = files["passwd"][0].splitlines()
    assert [line.split(":")[0] for line in passwd] == ["admin", "off"]
    # A login shell is what makes a user a member of "ssh".
    assert passwd[0].endswith(":/bin/sh") and passwd[1].endswith(":/sbin/nologin")
    groups = {line.split(":")[0]: line.split(":")[3] for line in files["group"][0].splitlines()}
    assert (groups["ipmi"], groups["priv-admin"], groups["priv-user"], groups["ssh"]) == (
        "admin,off", "admin", "off", "")
    shadow = [line.split(":") for line in files["shadow"][0].splitlines()]
    # The expiry date: none for an enabled account, a past one for a disabled.
    assert [fields[7] for fields in shadow] == ["", "1"]
    assert files["shadow"][1] == 0o600


MAPPER = ("xyz.openbmc_project.ObjectMapper", "/xyz/openbmc_project/object_mapper",
          "xyz.openbmc_project.ObjectMapper")
POWER = "/xyz/openbmc_project/sensors/power"
SENSOR = "xyz.openbmc_project.Sensor.Value"
MAPPER_REQUESTS = [
    ("GetSubTreePaths", "sias", [POWER, 0, [SENSOR]]),
    ("GetSubTreePaths", "sias", [POWER + "/", 0, [SENSOR]]),
    ("GetSubTreePaths", "sias", ["/xyz/openbmc_project/sensors", 1, []]),
    ("GetSubTreePaths", "sias", ["/xyz/openbmc_project/sensors", 2, [SENSOR]]),
    ("GetSubTreePaths", "sias", [POWER, 0, ["xyz.openbmc_project.Sensor.Threshold.Warning"]]),
    ("GetSubTreePaths", "sias", ["/xyz/openbmc_project/sensors/voltage", 0, [SENSOR]]),
    ("GetObject", "sas", [POWER + "/PSU0_Input_Power", [SENSOR]]),
    ("GetObject", "sas", [POWER + "/PSU0_Input_Power", []]),
    ("GetObject", "sas", [POWER + "/Total_Input_Power", [SENSOR]]),
    ("GetObject", "sas", [POWER + "/PSU0_Input_Power", ["xyz.openbmc_project.Nope"]]),
    ("GetObject", "sas", [POWER + "/PSU9_Input_Power", [SENSOR]]),
]


def mapper_replies(bmc):
    bus = bmc.client_bus()
    replies = []
    for member, signature, args in MAPPER_REQUESTS:
        try:
            reply = bus.call_blocking(*MAPPER, member, signature, args)
        except dbus.exceptions.DBusException as e:
            replies.append((member, args, "error", e.get_dbus_name()))
            continue
        if isinstance(reply, dict):
            # The simulation's own control interface, which the real mapper
            # sees like any other.
            reply = {str(k): [str(i) for i in v if i != "org.freedesktop.DBus.Mock"]
                     for k, v in reply.items()}
        else:
            reply = [str(p) for p in reply]
        replies.append((member, args, "ok", reply))
    return replies


def test_the_mapper_stand_in_answers_as_the_real_mapper(sim):
    services = {"psu_sensors": {"parameters": {"sensors": [
        ["PSU0_Input_Power", 1.0], ["PSU1_Output_Power", 2.0],
        ["/xyz/openbmc_project/sensors/current/PSU0_Input_Current", 3.0]]}},
        "virtual_sensors": {"parameters": {"sensors": [["Total_Input_Power", 3.0]]}}}
    real = mapper_replies(sim(services=dict(services, object_mapper={})))
    stand_in = mapper_replies(sim(services=dict(services, object_mapper={"real": False})))
    assert [m for m, t in zip(stand_in, real) if m != t] == []
    # What the comparison covers, so an empty match cannot pass.
    assert [r[2:] for r in real[:2]] == [
        ("ok", [f"{POWER}/PSU0_Input_Power", f"{POWER}/PSU1_Output_Power",
                f"{POWER}/Total_Input_Power"])] * 2
    assert real[5][2:] == ("error", "xyz.openbmc_project.Common.Error.ResourceNotFound")
    assert list(real[8][3]) == ["xyz.openbmc_project.VirtualSensor"]
