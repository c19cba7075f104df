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


# One well-formed request of each OEM sub-command, harmless on the
# simulated BMC: the factory reset's selector 1 does nothing, the other
# writes store what is stored already or what the simulated services take.
SUB_COMMANDS = [
    (0x00, b"\x2c\x01"),
    (0x01, b""),
    (0x02, b""),
    (0x03, b"\x01"),
    (0x04, b"\x00\x0a\x00\x00\x01\x06fw.bin"),
    (0x05, b"\x00"),
    (0x06, b"\x00\x01"),
    (0x07, b"\x04\xa1\x00"),
    (0x08, b"\x03\x08"),
    (0x09, b""),
]
READS = {0x01, 0x02, 0x05, 0x09}


@pytest.fixture
def restricted_lan_bmc(make_bmc, libtarvex, modes, filtering):
    from test_worked_frames import DOCUMENTED_SERVICES  # pylint: disable=import-outside-toplevel
    return make_bmc(providers=[libtarvex], allowlist=True, services=dict(
        DOCUMENTED_SERVICES,
        settings={"parameters": {"restriction_mode": filtering, "modes": modes}}))


def test_restricted_mode_lets_the_system_interface_run_only_the_reads(
        restricted_lan_bmc, iana, bus_monitor, filtering):
    """Each sub-command from the system interface, with the mode on and
    off: in Whitelist only 01, 02, 05 and 09 run; the rest answer 0xD4 with
    the IANA bytes and nothing is called or run behind them. The filter lets
    the OEM command through as a whole; the provider tells the sub-commands
    apart. Other channels are not limited."""
    from test_worked_frames import BACKENDS  # pylint: disable=import-outside-toplevel
    bmc = restricted_lan_bmc
    prefix = iana_bytes(iana)
    table = {}
    mon = bus_monitor(bmc, [b for b in BACKENDS if b != "xyz.openbmc_project.ObjectMapper"])
    for sub, body in SUB_COMMANDS:
        if sub in READS:
            continue
        assert bmc.system_interface_execute(0x2E, 0x05, prefix + bytes([sub]) + body) == (
            CC_INSUFFICIENT_PRIVILEGE, prefix), hex(sub)
    assert mon.calls() == []
    assert bmc.systemctl_calls() == []
    for mode in (filtering, "None"):
        if mode == "None":
            set_mode(bmc, "None", "Updated restrictedMode = false")
        for sub, body in SUB_COMMANDS:
            cc, _ = bmc.system_interface_execute(0x2E, 0x05, prefix + bytes([sub]) + body)
            table.setdefault(sub, {})["Whitelist" if mode == filtering else mode] = cc
    # The same requests over a session channel run whatever the mode.
    set_mode(bmc, filtering, "Updated restrictedMode = true")
    for sub, body in SUB_COMMANDS:
        cc, _ = bmc.execute(0x2E, 0x05, prefix + bytes([sub]) + body)
        table[sub]["Whitelist, LAN channel"] = cc
    print("\nsub  " + "  ".join(table[0x00]))
    for sub, row in table.items():
        print(f"{sub:02X}   " + "  ".join(f"{cc:02X}" for cc in row.values()))
    for sub, row in table.items():
        assert (row["Whitelist"] == CC_INSUFFICIENT_PRIVILEGE) == (sub not in READS), hex(sub)
        assert row["None"] != CC_INSUFFICIENT_PRIVILEGE, hex(sub)
        assert row["Whitelist, LAN channel"] == row["None"], hex(sub)
        if sub in READS:
            assert row["Whitelist"] == row["None"] == 0x00, hex(sub)
