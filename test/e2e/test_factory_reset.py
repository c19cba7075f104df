"""Factory reset through the real daemon and real ipmitool, checked against
what the software updater and the BMC state manager recorded and against
the bus's own order of the calls; and the daemon's file descriptors after
many requests of the power, factory-reset and password sub-commands."""

import os

import pytest

from sim.knobs import FAILURE, LATE, SHORT_TIMEOUT
from sim.protocol import OEM, OEM_CMD, SET_DEV_FACTORY_RESET


UPDATER = "xyz.openbmc_project.Software.BMC.Updater"
RESET_IFACE = "xyz.openbmc_project.Common.FactoryReset"
BMC_STATE = "xyz.openbmc_project.State.BMC"
PROPERTIES = "org.freedesktop.DBus.Properties"
REBOOT = "xyz.openbmc_project.State.BMC.Transition.Reboot"


@pytest.fixture
def monitor(bus_monitor):
    return lambda bmc: bus_monitor(bmc, [UPDATER, BMC_STATE])


def reset_bmc(make_bmc, libtarvex, updater=None, state=None, env=None):
    return make_bmc(providers=[libtarvex], env=env, services={
        "software_updater": updater or {}, "bmc_state": state or {}})


def traffic(bmc, name):
    if name not in bmc.services:
        return []
    return [(c["interface"], c["member"], c["args"]) for c in bmc.service(name).calls()]


def requested_transition(bmc):
    return str(bmc.client_bus().call_blocking(
        BMC_STATE, "/xyz/openbmc_project/state/bmc0", PROPERTIES, "Get", "ss",
        [BMC_STATE, "RequestedBMCTransition"]))


def assert_serving(bmc):
    cc, data = bmc.execute(0x06, 0x01)
    assert cc == 0 and len(data) == 15


def test_reset_then_reboot_in_that_order(make_bmc, libtarvex, oem, monitor):
    bmc = reset_bmc(make_bmc, libtarvex)
    mon = monitor(bmc)
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(SET_DEV_FACTORY_RESET, 0x00)) == (0, oem())
    assert traffic(bmc, "software_updater") == [(RESET_IFACE, "Reset", [])]
    assert traffic(bmc, "bmc_state") == [
        (PROPERTIES, "Set", [BMC_STATE, "RequestedBMCTransition", REBOOT])]
    assert mon.calls() == [(UPDATER, RESET_IFACE, "Reset"), (BMC_STATE, PROPERTIES, "Set")]
    # Both came over one connection of the operation's own, not the
    # daemon's.
    senders = {c["sender"] for s in ("software_updater", "bmc_state")
               for c in bmc.service(s).calls()}
    assert len(senders) == 1
    assert senders != {bmc.client_bus().get_name_owner("xyz.openbmc_project.Ipmi.Host")}
    # The state manager takes only a string naming a transition.
    assert requested_transition(bmc) == REBOOT


@pytest.mark.parametrize("selector", [0x01, 0x02, 0x7F, 0xFF])
def test_other_selectors_send_nothing(make_bmc, libtarvex, oem, monitor, selector):
    bmc = reset_bmc(make_bmc, libtarvex)
    mon = monitor(bmc)
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(SET_DEV_FACTORY_RESET, selector)) == (0, oem())
    assert bmc.execute(OEM, OEM_CMD, oem(SET_DEV_FACTORY_RESET, selector, 0x00)) == (0, oem())
    assert traffic(bmc, "software_updater") == []
    assert traffic(bmc, "bmc_state") == []
    assert mon.calls() == []


UPDATER_FAULTS = [
    pytest.param({"absent": True}, id="absent"),
    pytest.param({"knobs": {"errors": [{"member": "Reset", "name": FAILURE}]}}, id="error"),
    pytest.param({"knobs": {"delays": [{"member": "Reset", "seconds": LATE}]}}, id="late"),
]


@pytest.mark.parametrize("updater", UPDATER_FAULTS)
def test_failed_reset_sends_no_reboot(make_bmc, libtarvex, oem, monitor, updater):
    bmc = reset_bmc(make_bmc, libtarvex, updater=updater, env=SHORT_TIMEOUT)
    mon = monitor(bmc)
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(SET_DEV_FACTORY_RESET, 0x00)) == (0xC1, b"")
    assert mon.calls() == [(UPDATER, RESET_IFACE, "Reset")]
    assert traffic(bmc, "bmc_state") == []
    assert_serving(bmc)


STATE_FAULTS = [
    pytest.param({"absent": True}, id="absent"),
    pytest.param({"knobs": {"errors": [{"member": "Set", "name":
                                        "xyz.openbmc_project.Common.Error.NotAllowed"}]}},
                 id="refused"),
    pytest.param({"knobs": {"delays": [{"member": "Set", "seconds": LATE}]}}, id="late"),
]


@pytest.mark.parametrize("state", STATE_FAULTS)
def test_failed_reboot_request_answers_c1_after_the_reset(make_bmc, libtarvex, oem,
                                                          monitor, state):
    bmc = reset_bmc(make_bmc, libtarvex, state=state, env=SHORT_TIMEOUT)
    mon = monitor(bmc)
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(SET_DEV_FACTORY_RESET, 0x00)) == (0xC1, b"")
    assert traffic(bmc, "software_updater") == [(RESET_IFACE, "Reset", [])]
    assert mon.calls() == [(UPDATER, RESET_IFACE, "Reset"), (BMC_STATE, PROPERTIES, "Set")]
    assert_serving(bmc)


# --- per-operation connections are closed ------------------------------------

def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def test_many_requests_leave_no_connection_open(make_bmc, libtarvex, oem):
    bmc = make_bmc(providers=[libtarvex], services={
        "object_mapper": {}, "psu_sensors": {}, "inband": {}, "software_updater": {},
        "bmc_state": {}, "user_manager": {"parameters": {"complexity": 2, "min_length": 8}}})
    # Each of these succeeds, so every operation runs all its calls; the
    # password sets alternate so that each one writes.
    mixed = [
        (oem(0x00, 0x2C, 0x01), (0, oem())),
        (oem(0x01), (0, oem(0x2C, 0x01))),
        (oem(0x02), (0, oem(0x7B, 0x02))),
        (oem(SET_DEV_FACTORY_RESET, 0x00), (0, oem())),
        (oem(0x08, 0x03, 0x0A), (0, oem())),
        (oem(0x09), (0, oem(0x03, 0x0A))),
        (oem(0x08, 0x02, 0x08), (0, oem())),
        (oem(0x09), (0, oem(0x02, 0x08))),
        (oem(SET_DEV_FACTORY_RESET, 0x01), (0, oem())),
        (oem(0x01), (0, oem(0x2C, 0x01))),
    ]
    for request, answer in mixed:
        assert bmc.ipmitool_raw(OEM, OEM_CMD, request) == answer
    after_ten = open_fds(bmc.daemon_pid)
    for i in range(990):
        request, answer = mixed[i % len(mixed)]
        assert bmc.execute(OEM, OEM_CMD, request) == answer, i
    assert open_fds(bmc.daemon_pid) <= after_ten
    # Every one of them reached its service: the factory resets, for one.
    assert len(bmc.service("software_updater").calls(member="Reset")) == 100
    assert_serving(bmc)
