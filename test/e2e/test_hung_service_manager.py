"""A service manager that does not answer, or a state query that cannot run,
through the real daemon: every systemctl run ends by the provider's time
limit with nothing of it left running, the daemon answers others right
after, and a query that gave no state is never read as a switched unit."""

import os
import resource
import signal
import threading
import time
from pathlib import Path

import pytest

from sim.protocol import (APP, GET_PROTOCOL_STATE, IPMI, KVM, OEM, OEM_CMD, SET_PROTOCOL_PORT,
                          SET_PROTOCOL_STATE, SNMP)

GET_DEVICE_ID = 0x01
IPMI_UNITS = ["phosphor-ipmi-net@eth0.socket", "phosphor-ipmi-net@eth0.service",
              "phosphor-ipmi-net@eth1.socket", "phosphor-ipmi-net@eth1.service"]
KVM_UNIT = "start-ipkvm.service"

# src/systemctl.hpp: systemctlTimeLimit, for all runs of one request.
LIMIT = 20.0


def timed(call):
    start = time.monotonic()
    answer = call()
    return answer, time.monotonic() - start


def process_ended(pid):
    """Gone, or a zombie about to be reaped."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return True
    return text[text.rindex(")") + 2] == "Z"


def assert_nothing_left(pid_file):
    pids = [int(p) for p in pid_file.read_text().split()]
    assert pids, "the stand-in never hung"
    deadline = time.monotonic() + 5
    while not all(process_ended(p) for p in pids) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert [p for p in pids if not process_ended(p)] == []


def hung_bmc(make_bmc, libtarvex, tmp_path, hangs, units=None):
    pid_file = tmp_path / "hung-pids"
    bmc = make_bmc(providers=[libtarvex], units=units or {}, env={
        "SIM_SYSTEMCTL_HANGS": " ".join(hangs),
        "SIM_SYSTEMCTL_HUNG_PIDS": str(pid_file)})
    return bmc, pid_file


# The four IPMI-over-LAN units share one limit: a query of each that hangs
# does not add up to four limits.
@pytest.mark.parametrize("enable", [0x00, 0x01])
def test_a_hung_switch_answers_c1_within_the_limit(make_bmc, libtarvex, tmp_path, oem,
                                                    enable):
    state = "active" if not enable else "inactive"
    bmc, pid_file = hung_bmc(make_bmc, libtarvex, tmp_path,
                             [f"is-active:{u}" for u in IPMI_UNITS],
                             {u: state for u in IPMI_UNITS})
    answer, took = timed(lambda: bmc.execute(OEM, OEM_CMD,
                                             oem(SET_PROTOCOL_STATE, IPMI, enable), timeout=60))
    assert answer == (0xC1, oem(0xC1))
    assert LIMIT - 0.5 < took < LIMIT + 1.0
    # The daemon is free again at once.
    (cc, _), took = timed(lambda: bmc.execute(APP, GET_DEVICE_ID))
    assert cc == 0 and took < 1.0
    assert_nothing_left(pid_file)
    # The first query used the whole limit; the others were not run, and
    # nothing was started or stopped.
    assert bmc.systemctl_calls() == [f"is-active {IPMI_UNITS[0]}"]
    assert {bmc.unit_state(u) for u in IPMI_UNITS} == {state}


def test_a_hung_stop_answers_c1_and_the_state_read_falls_back(make_bmc, libtarvex,
                                                               tmp_path, oem):
    bmc, pid_file = hung_bmc(make_bmc, libtarvex, tmp_path, [f"stop:{KVM_UNIT}"],
                             {KVM_UNIT: "active"})
    answer, took = timed(lambda: bmc.execute(OEM, OEM_CMD,
                                             oem(SET_PROTOCOL_STATE, KVM, 0x00), timeout=60))
    assert answer == (0xC1, oem(0xC1))
    assert LIMIT - 0.5 < took < LIMIT + 1.0
    assert_nothing_left(pid_file)
    assert bmc.systemctl_calls() == [f"is-active {KVM_UNIT}", f"stop {KVM_UNIT}"]


def test_a_hung_state_read_answers_inactive_within_the_limit(make_bmc, libtarvex,
                                                              tmp_path, oem):
    bmc, pid_file = hung_bmc(make_bmc, libtarvex, tmp_path, [f"is-active:{KVM_UNIT}"],
                             {KVM_UNIT: "active"})
    answer, took = timed(lambda: bmc.execute(OEM, OEM_CMD, oem(GET_PROTOCOL_STATE, KVM),
                                             timeout=60))
    assert answer == (0, oem(0x00, 0x0C, 0x17))
    assert LIMIT - 0.5 < took < LIMIT + 1.0
    assert_nothing_left(pid_file)


def test_a_hung_reload_fails_the_port_change_and_puts_the_file_back(make_bmc, libtarvex,
                                                                    tmp_path, oem):
    bmc, pid_file = hung_bmc(make_bmc, libtarvex, tmp_path, ["daemon-reload:"])
    before = bmc.unit_file("snmpd.service").read_text()
    answer, took = timed(lambda: bmc.execute(OEM, OEM_CMD,
                                             oem(SET_PROTOCOL_PORT, SNMP, 0xA2, 0x00), timeout=60))
    assert answer == (0xC1, oem(0xC1))
    assert LIMIT - 0.5 < took < LIMIT + 1.0
    assert_nothing_left(pid_file)
    # The manager did not take the change: the next reload or boot must
    # not find the new port either.
    assert bmc.unit_file("snmpd.service").read_text() == before
    assert sorted(p.name for p in bmc.sandbox.iterdir() if p.name.startswith(".")) == []
    records = [r for r in bmc.journal_records_sent() if "REQUESTED_PORT" in r]
    assert [(r["PREVIOUS_PORT"], r["REQUESTED_PORT"], r["PRIORITY"]) for r in records] == \
        [("161", "162", "3")]
    assert records[0]["UNIT_FILE"].endswith("/snmpd.service")


def lowest_free_descriptor(pid):
    used = {int(n) for n in os.listdir(f"/proc/{pid}/fd")}
    fd = 0
    while fd in used:
        fd += 1
    return fd


@pytest.mark.parametrize("enable, before", [(0x00, "active"), (0x01, "inactive")])
def test_a_full_descriptor_table_is_no_state(make_bmc, libtarvex, oem, enable, before):
    bmc = make_bmc(providers=[libtarvex], units={KVM_UNIT: before})
    pid = bmc.daemon_pid
    old = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    # Every descriptor below the limit is in use: no pipe can be made.
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest_free_descriptor(pid), old[1]))
    try:
        switched = bmc.execute(OEM, OEM_CMD, oem(SET_PROTOCOL_STATE, KVM, enable))
        read = bmc.execute(OEM, OEM_CMD, oem(GET_PROTOCOL_STATE, KVM))
    finally:
        resource.prlimit(pid, resource.RLIMIT_NOFILE, old)
    assert switched == (0xC1, oem(0xC1))
    # The state read keeps its fallback to inactive.
    assert read == (0, oem(0x00, 0x0C, 0x17))
    assert bmc.systemctl_calls() == []
    assert bmc.unit_state(KVM_UNIT) == before
    # With descriptors free again, the same switch goes through.
    assert bmc.execute(OEM, OEM_CMD, oem(SET_PROTOCOL_STATE, KVM, enable)) == (0, oem(0x00))
    assert bmc.unit_state(KVM_UNIT) == ("active" if enable else "inactive")


REAL_SYSTEMCTL = Path("/usr/bin/systemctl")
# The daemon's PATH holds no systemctl at all, one that is killed, or one
# that cannot reach the service manager: the real one with a bus that does
# not exist and no use of the manager's private socket, and a stand-in
# that answers as it does (exit 1, nothing on standard output).
FAULT_SCRIPTS = {
    "missing": None,
    "killed": "kill -KILL $$",
    "unreachable": "echo 'Failed to connect to bus: Host is down' >&2; exit 1",
    "real-unreachable": "SYSTEMCTL_FORCE_BUS=1 DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/bus "
                        f'exec {REAL_SYSTEMCTL} "$@"',
}


@pytest.mark.parametrize("fault", sorted(FAULT_SCRIPTS))
def test_a_query_that_cannot_run_fails_a_switch_off(make_bmc, libtarvex, tmp_path, oem,
                                                    fault):
    if fault.startswith("real") and not REAL_SYSTEMCTL.exists():
        pytest.skip(f"no {REAL_SYSTEMCTL}")
    stand_in = tmp_path / "bin-fault"
    stand_in.mkdir()
    if FAULT_SCRIPTS[fault] is not None:
        script = stand_in / "systemctl"
        script.write_text(f"#!/bin/sh\n{FAULT_SCRIPTS[fault]}\n")
        script.chmod(0o755)
    wrapper = tmp_path / "path-wrapper"
    wrapper.write_text(f'#!/bin/sh\nPATH={stand_in}; export PATH\nexec "$@"\n')
    wrapper.chmod(0o755)
    bmc = make_bmc(providers=[libtarvex], units={KVM_UNIT: "active"},
                   daemon_wrapper=[wrapper])
    assert bmc.execute(OEM, OEM_CMD, oem(SET_PROTOCOL_STATE, KVM, 0x00)) == (0xC1, oem(0xC1))
    assert bmc.unit_state(KVM_UNIT) == "active"
    # The state read keeps its fallback to inactive.
    assert bmc.execute(OEM, OEM_CMD, oem(GET_PROTOCOL_STATE, KVM)) == (0, oem(0x00, 0x0C, 0x17))


def wait_for_pids(pid_file, count, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pid_file.exists() and len(pid_file.read_text().split()) >= count:
            return
        time.sleep(0.01)
    raise AssertionError(f"no hung run in {pid_file}")


# The stops of "IPMI over LAN off" run after the answer without holding the
# daemon: with the first one hung, other requests are answered at once, and
# at the limit it is ended and every unit left is named in the journal.
def test_a_hung_deferred_stop_leaves_the_daemon_free(make_bmc, libtarvex, tmp_path, oem):
    bmc, pid_file = hung_bmc(make_bmc, libtarvex, tmp_path, [f"stop:{IPMI_UNITS[0]}"],
                             {u: "active" for u in IPMI_UNITS})
    answer, took = timed(lambda: bmc.execute(OEM, OEM_CMD, oem(SET_PROTOCOL_STATE, IPMI, 0x00)))
    answered = time.monotonic()
    assert answer == (0, oem(0x00)) and took < 1.0
    time.sleep(max(0.0, answered + 1.5 - time.monotonic()))
    # The stop has begun (1 s after the answer) and hangs.
    wait_for_pids(pid_file, 2, timeout=1.0)
    (cc, _), took = timed(lambda: bmc.execute(APP, GET_DEVICE_ID))
    assert cc == 0 and took < 0.5
    # So does a state read, which sees the unit as it still is.
    answer, took = timed(lambda: bmc.execute(OEM, OEM_CMD, oem(GET_PROTOCOL_STATE, IPMI)))
    assert answer == (0, oem(0x01, 0x6F, 0x02)) and took < 0.5
    # At the limit the hung stop is ended with its group; the other units
    # were not stopped and are named in the journal, with it.
    deadline = answered + 1.0 + LIMIT + 5.0
    logged = "Switching IPMI over LAN off: a unit did not stop after the answer was sent"
    named = set()
    while named != set(IPMI_UNITS) and time.monotonic() < deadline:
        named |= {r.get("UNIT") for r in bmc.journal_records(0.2) if r.get("MESSAGE") == logged}
    assert named == set(IPMI_UNITS)
    assert answered + LIMIT < time.monotonic()
    assert_nothing_left(pid_file)
    assert [c for c in bmc.systemctl_calls() if c.startswith("stop")] == [
        f"stop {IPMI_UNITS[0]}"]
    assert {bmc.unit_state(u) for u in IPMI_UNITS} == {"active"}
    (cc, _), took = timed(lambda: bmc.execute(APP, GET_DEVICE_ID))
    assert cc == 0 and took < 0.5


# The daemon killed while a run of its hangs, within a request or after its
# answer: nothing of the run outlives it.
@pytest.mark.parametrize("service, hang", [(KVM, f"stop:{KVM_UNIT}"),
                                           (IPMI, f"stop:{IPMI_UNITS[0]}")],
                         ids=["within-the-request", "after-the-answer"])
def test_nothing_outlives_a_killed_daemon(make_bmc, libtarvex, tmp_path, oem, service, hang):
    bmc, pid_file = hung_bmc(make_bmc, libtarvex, tmp_path, [hang],
                             {u: "active" for u in IPMI_UNITS + [KVM_UNIT]})
    def switch_off():
        try:
            bmc.execute_reply(OEM, OEM_CMD, oem(SET_PROTOCOL_STATE, service, 0x00), timeout=30)
        except Exception:  # pylint: disable=broad-except
            pass  # the daemon is killed under the request
    request = threading.Thread(target=switch_off, daemon=True)
    request.start()
    wait_for_pids(pid_file, 2)
    bmc.stop_daemon(signal.SIGKILL)
    assert_nothing_left(pid_file)
    request.join(timeout=35)
