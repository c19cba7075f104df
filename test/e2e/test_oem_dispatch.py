"""The OEM command's dispatcher inside the real daemon, with libtarvex
loaded: start-up line, unknown sub-commands, short requests and the
privilege the host's OEM router registers it at."""

import pytest

from sim.protocol import OEM, OEM_CMD, PRIV_ADMIN, PRIV_CALLBACK, PRIV_OPERATOR, PRIV_USER


# Every service a back-end of the OEM command calls, so that a request that
# did reach its back-end would show on the bus instead of failing unseen.
BACKEND_SERVICES = {
    "object_mapper": "xyz.openbmc_project.ObjectMapper",
    "psu_sensors": "xyz.openbmc_project.PSUSensor",
    "inband": "xyz.openbmc_project.Smbios.MDR_V2",
    "software_manager": "xyz.openbmc_project.Software.BMC.Updater",
    "bmc_state": "xyz.openbmc_project.State.BMC",
    "user_manager": "xyz.openbmc_project.User.Manager",
    "download": "xyz.openbmc_project.Software.Download",
}


@pytest.fixture
def bmc(make_bmc, libtarvex):
    return make_bmc(providers=[libtarvex])


@pytest.fixture
def bmc_with_backends(make_bmc, libtarvex):
    return make_bmc(providers=[libtarvex], services=list(BACKEND_SERVICES))


def test_startup_line_appears_exactly_once(bmc, iana):
    line = "Registering OEM:[%#08X], Cmd:[%#04X] for tarvex cmds" % (iana, OEM_CMD)
    if iana == 0x7FFF01:
        assert line == "Registering OEM:[0X7FFF01], Cmd:[0X05] for tarvex cmds"
    assert bmc.stderr().splitlines().count(line) == 1


# Each is refused before any back-end runs: the dispatcher answers 0xC1 for
# an empty request, a code above 0x09 and a request too short for its code.
REFUSED = [
    pytest.param([], id="empty"),
    pytest.param([0x0A], id="code-0A"),
    pytest.param([0xFF], id="code-FF"),
    pytest.param([0x00, 0x2C], id="set-threshold-one-byte"),
    pytest.param([0x03], id="factory-reset-no-selector"),
    pytest.param([0x04, 0x00, 0xC0, 0xA8, 0x01, 0x0A], id="firmware-six-bytes"),
    pytest.param([0x05], id="protocol-state-no-service"),
    pytest.param([0x06, 0x00], id="set-state-no-enable"),
    pytest.param([0x07, 0x00, 0x16], id="set-port-one-byte"),
    pytest.param([0x08, 0x03], id="complexity-no-length"),
]


@pytest.mark.parametrize("body", REFUSED)
def test_refused_through_ipmitool(bmc_with_backends, oem, bus_monitor, body):
    bmc = bmc_with_backends
    mon = bus_monitor(bmc, list(BACKEND_SERVICES.values()))
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(*body)) == (0xC1, b"")
    # Nothing ran behind the refusal: no D-Bus call, no systemctl.
    assert mon.calls() == []
    assert bmc.systemctl_calls() == []


@pytest.mark.parametrize("body", REFUSED + [
    # Longer than the host's 64 KiB reply buffer, sent over D-Bus.
    pytest.param([0x0A] + [0x5A] * (64 * 1024), id="code-0A-64KiB"),
])
def test_refused_answers_the_iana_bytes_alone(bmc, oem, body):
    assert bmc.execute(OEM, OEM_CMD, oem(*body)) == (0xC1, oem())


def test_protocol_state_of_no_service_answers_three_zero_bytes(bmc, oem):
    assert bmc.execute(OEM, OEM_CMD, oem(0x05, 0x07)) == (
        0xC1, oem(0x00, 0x00, 0x00))
    assert bmc.systemctl_calls() == []


def test_another_command_of_the_iana_is_not_the_dispatchers(bmc, oem):
    assert bmc.execute(OEM, 0x06, oem(0x01)) == (0xC1, oem())


# The host's OEM router registers every handler at Admin. Over a session
# below it the host refuses with the IANA bytes and the dispatcher never
# runs: the IPMI-over-LAN state read asks systemctl only once it does.
@pytest.mark.parametrize("privilege, answer, systemctl", [
    pytest.param(PRIV_CALLBACK, (0xD4, []), [], id="callback"),
    pytest.param(PRIV_USER, (0xD4, []), [], id="user"),
    pytest.param(PRIV_OPERATOR, (0xD4, []), [], id="operator"),
    pytest.param(PRIV_ADMIN, (0x00, [0x01, 0x6F, 0x02]),
                 ["is-active phosphor-ipmi-net@eth0.socket"], id="admin"),
])
def test_session_needs_admin(bmc, oem, privilege, answer, systemctl):
    cc, data = answer
    assert bmc.session_execute(OEM, OEM_CMD, oem(0x05, 0x01),
                               privilege=privilege) == (cc, oem(*data))
    assert bmc.systemctl_calls() == systemctl
