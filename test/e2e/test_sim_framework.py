"""The simulated BMC itself: call logs, fault knobs, the systemctl
stand-in, the unit-file sandbox and the launcher's bring-up and down."""

import os
import subprocess
import sys
import threading
from pathlib import Path

import dbus
import pytest

import bmc as simbmc
import dummy
import journal

EXAMPLE = "example_properties"
NAME = "xyz.openbmc_project.Sim.Example"
PATH = "/xyz/openbmc_project/sim/example"
IFACE = "xyz.openbmc_project.Sim.Example"
FAILURE = "xyz.openbmc_project.Common.Error.InternalFailure"
SYSTEMCTL = simbmc.SIM_DIR / "systemctl"


@pytest.fixture
def sim(tmp_path):
    """A BMC without daemon, built by the test with its own arguments."""
    started = []

    def make(**kwargs):
        kwargs.setdefault("daemon", False)
        started.append(simbmc.SimulatedBmc(**kwargs).start())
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
    with pytest.raises(simbmc.BmcError, match="template exploded"):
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
    assert simbmc.read_units_conf(table) == {"x.service": "active", "y.socket": "failed"}
    table.write_text("x.service\n")
    with pytest.raises(simbmc.BmcError, match="units.conf:1"):
        simbmc.read_units_conf(table)


# --- the daemon's namespace and the launcher -------------------------------

# Stands in for ipmid: reports what it sees, then serves like the daemon
# would (socket last) until SIGTERM.
FAKE_DAEMON = r"""
import os, signal, socket, subprocess, sys
print("pid", os.getpid(), flush=True)
print("units", sorted(os.listdir("/lib/systemd/system")), flush=True)
with open("/lib/systemd/system/written.by.daemon", "w") as f:
    f.write("x")
print(subprocess.run(["systemctl", "is-active", "seeded.service"],
                     capture_output=True, text=True).stdout.strip(), flush=True)
j = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
j.sendto(b"MESSAGE=hello journal\nPRIORITY=6\n", "/run/systemd/journal/socket")
print("env", os.environ.get("SYSTEMD_BUS_TIMEOUT"), flush=True)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(os.environ["IPMI_DUMMY_SOCK"])
signal.pause()
"""


def test_daemon_namespace_sandbox_journal_and_shutdown(sim):
    bmc = sim(
        daemon=True,
        daemon_argv=[simbmc.PYTHON, "-c", FAKE_DAEMON],
        units={"seeded.service": "active"},
        unit_files={"extra.socket": "[Socket]\nListenStream=22\n"},
        env={"SYSTEMD_BUS_TIMEOUT": "2"},
    )
    out = bmc.stdout().splitlines()
    assert out[0] == f"pid {bmc.daemon_pid}"
    assert "'extra.socket'" in out[1] and "'written.by.daemon'" not in out[1]
    assert out[2:4] == ["active", "env 2"]
    # The daemon's writes land in the sandbox, never on the host.
    assert bmc.unit_file("written.by.daemon").read_text() == "x"
    assert not Path("/lib/systemd/system/written.by.daemon").exists()
    records = bmc.journal_records(timeout=5)
    assert records[0]["MESSAGE"] == "hello journal"
    assert bmc.systemctl_calls() == ["is-active seeded.service"]
    assert bmc.stop_daemon() == 0


def test_daemon_that_dies_before_ready_reports_its_stderr(sim):
    with pytest.raises(simbmc.BmcError, match=r"exited with 3(.|\n)*dying words"):
        sim(daemon=True, daemon_argv=["sh", "-c", "echo dying words >&2; exit 3"])


def test_stop_ends_every_process_and_removes_the_run(sim):
    bmc = sim(services=[EXAMPLE], daemon=True,
              daemon_argv=[simbmc.PYTHON, "-c", FAKE_DAEMON])
    procs = [bmc.daemon_proc, bmc.bus_proc, bmc.service(EXAMPLE).proc]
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
    assert simbmc.parse_ipmitool_raw(rc, out, err) == expected


def test_parse_ipmitool_raw_without_code_is_an_error():
    with pytest.raises(simbmc.BmcError):
        simbmc.parse_ipmitool_raw(1, "", "Unable to send RAW command (channel=0x0)\n")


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


@pytest.mark.parametrize("iana, wire", [(0x7FFF01, b"\x01\xff\x7f"), (49871, b"\xcf\xc2\x00")])
def test_iana_travels_least_significant_first(iana, wire):
    assert simbmc.iana_bytes(iana) == wire
