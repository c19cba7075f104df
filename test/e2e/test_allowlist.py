"""phosphor-host-ipmid's allowlist filter, built by the stack with ipmid's
own list and the provider's entries (allowlist/ipmid-allowlist.conf), in the
real ipmid: while the host's RestrictionMode is Whitelist, the provider's
commands pass on the system interface and a command on no list answers
0xD4; other channels and the mode None are not filtered."""

import time

import dbus
import pytest

from sim.build_config import restriction_modes, stack_prefix
from sim.daemon_words import said
from sim.protocol import iana_bytes

SETTINGS_IFACE = "xyz.openbmc_project.Control.Security.RestrictionMode"
MODE = SETTINGS_IFACE + ".Modes."
CC_INSUFFICIENT_PRIVILEGE = 0xD4
# App Get Channel Access (channel 1, non-volatile): served by the host,
# on no allowlist.
UNLISTED = (0x06, 0x41, b"\x01\x40")
# App Get Device ID: on ipmid's own list.
LISTED = (0x06, 0x01, b"")


def provider_commands(iana):
    """(what, netfn, cmd, data, the answer wanted) of each command the
    provider registers, with the simulated MCU confirming."""
    return [
        ("OEM 05 IPMI state", 0x2E, 0x05, iana + b"\x05\x01", 0x00),
        ("App 0x67 heart beat", 0x06, 0x67, b"", 0x00),
        ("App 0x65 disk status", 0x06, 0x65, b"\x01\x01", 0x00),
        ("App 0x7A power status", 0x06, 0x7A, b"", 0x00),
        ("App 0x78 power button", 0x06, 0x78, b"", 0x00),
    ]


@pytest.fixture
def modes(build_dir):
    """The stack's RestrictionMode names."""
    return restriction_modes(stack_prefix(build_dir))


@pytest.fixture
def filtering(modes):
    """The mode in which the filter filters: Whitelist up to 2023, Allowlist since."""
    (mode,) = [m for m in modes if m in ("Whitelist", "Allowlist")]
    return mode


@pytest.fixture
def restricted_bmc(make_bmc, libtarvex, modes, filtering):
    return make_bmc(providers=[libtarvex], allowlist=True,
                    services={"settings": {"parameters": {"restriction_mode": filtering,
                                                          "modes": modes}},
                              "mcu": {"parameters": {"confirm": True}}})


def set_mode(bmc, mode, logged):
    bmc.client_bus().call_blocking(
        "xyz.openbmc_project.Settings", "/xyz/openbmc_project/control/host0/restriction_mode",
        "org.freedesktop.DBus.Properties", "Set", "ssv",
        [SETTINGS_IFACE, "RestrictionMode", dbus.String(MODE + mode, variant_level=1)])
    deadline = time.monotonic() + 10
    # (lg2 of the current stack writes the bool as True or False)
    while not any(r.get("MESSAGE", "").lower() == logged.lower()
                  for r in bmc.journal_records(0.1)):
        assert time.monotonic() < deadline, f"the filter did not log {logged!r}"


def test_the_providers_commands_pass_the_filter_and_an_unlisted_one_is_refused(
        restricted_bmc, iana):
    bmc = restricted_bmc
    prefix = iana_bytes(iana)
    for what, netfn, cmd, data, want in provider_commands(prefix):
        cc, _ = bmc.system_interface_execute(netfn, cmd, data)
        assert cc == want, what
    assert bmc.system_interface_execute(*LISTED)[0] == 0x00
    assert bmc.system_interface_execute(*UNLISTED) == (CC_INSUFFICIENT_PRIVILEGE, b"")
    # Another command of the OEM NetFn is on no list either, but ipmid
    # answers the filter's refusal only for a command it has a handler for.
    cc, _ = bmc.system_interface_execute(0x2E, 0x06, prefix)
    assert cc == 0xC1
    # The filter looks at the system interface alone.
    assert bmc.execute(*UNLISTED)[0] == 0x00
    refusals = said(bmc.journal_records_sent(), "Net function not whitelisted")
    assert [(int(r["NETFN"], 16), int(r["CMD"], 16)) for r in refusals] == [(0x06, 0x41),
                                                                             (0x2E, 0x06)]


def test_the_filter_follows_the_restriction_mode(restricted_bmc, filtering):
    bmc = restricted_bmc
    assert bmc.system_interface_execute(*UNLISTED)[0] == CC_INSUFFICIENT_PRIVILEGE
    set_mode(bmc, "None", "Updated restrictedMode = false")
    assert bmc.system_interface_execute(*UNLISTED)[0] == 0x00
    set_mode(bmc, filtering, "Updated restrictedMode = true")
    assert bmc.system_interface_execute(*UNLISTED)[0] == CC_INSUFFICIENT_PRIVILEGE


def test_without_restriction_nothing_is_filtered(make_bmc, libtarvex, iana, modes):
    bmc = make_bmc(providers=[libtarvex], allowlist=True,
                   services={"settings": {"parameters": {"restriction_mode": "None",
                                                         "modes": modes}}})
    assert bmc.system_interface_execute(*UNLISTED)[0] == 0x00
    cc, _ = bmc.system_interface_execute(0x2E, 0x05, iana_bytes(iana) + b"\x05\x01")
    assert cc == 0x00
