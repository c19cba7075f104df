"""The password policy through the real daemon and real ipmitool, checked
against what the user manager's account policy recorded and holds."""

import dbus
import pytest

from sim.knobs import FAILURE, LATE, SHORT_TIMEOUT
from sim.protocol import (GET_PASSWORD_COMPLEXITY, IPMI_HOST_NAME, OEM, OEM_CMD,
                          SET_PASSWORD_COMPLEXITY)


USER_MANAGER = "xyz.openbmc_project.User.Manager"
USER_PATH = "/xyz/openbmc_project/user"
POLICY_IFACE = "xyz.openbmc_project.User.AccountPolicy"
PROPERTIES = "org.freedesktop.DBus.Properties"
LEVEL, LENGTH = "PasswordComplexity", "MinPasswordLength"
# Upstream's user manager refuses a MinPasswordLength below 8.
UPSTREAM_LENGTH_RULE = [8, 255]


def policy_bmc(make_bmc, libtarvex, level=0, length=1, accepted_length=None,
               knobs=None, absent=False, env=None):
    parameters = {"complexity": level, "min_length": length}
    if accepted_length is not None:
        parameters["accepted_min_length"] = accepted_length
    return make_bmc(providers=[libtarvex], env=env, services={"user_manager": {
        "parameters": parameters, "knobs": knobs or {}, "absent": absent}})


def provider_calls(bmc):
    """The user manager's calls from the provider's connections: those of
    the daemon's own connection are its user layer's (which, at the current
    heads, reads the user manager's objects when it starts)."""
    daemon = bmc.client_bus().get_name_owner(IPMI_HOST_NAME)
    return [c for c in bmc.service("user_manager").calls() if c["sender"] != daemon]


def traffic(bmc):
    """(member, args) of each policy call: Get [iface, prop], Set [iface,
    prop, value]."""
    return [(c["member"], c["args"]) for c in provider_calls(bmc)]


def gets(*props):
    return [("Get", [POLICY_IFACE, p]) for p in props]


def sets(level, length=None):
    written = [("Set", [POLICY_IFACE, LEVEL, level])]
    if length is not None:
        written.append(("Set", [POLICY_IFACE, LENGTH, length]))
    return written


def held(bmc):
    """The policy the user manager holds now, read by the test itself; the
    byte type is part of it."""
    props = bmc.client_bus().call_blocking(USER_MANAGER, USER_PATH, PROPERTIES, "GetAll",
                                           "s", [POLICY_IFACE])
    assert isinstance(props[LEVEL], dbus.Byte) and isinstance(props[LENGTH], dbus.Byte)
    return int(props[LEVEL]), int(props[LENGTH])


def assert_serving(bmc):
    cc, data = bmc.execute(0x06, 0x01)
    assert cc == 0 and len(data) == 15


def test_worked_frame_of_the_get(make_bmc, libtarvex, oem):
    bmc = policy_bmc(make_bmc, libtarvex, level=3, length=8)
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(GET_PASSWORD_COMPLEXITY)) == (0, oem(0x03, 0x08))
    assert traffic(bmc) == gets(LEVEL, LENGTH)
    # Each property over a connection of its own.
    senders = [c["sender"] for c in provider_calls(bmc)]
    assert len(set(senders)) == 2


# Requested, then written; each starts from the policy the one before left.
CLAMPING = [
    ((0, 8), (0, 1)),
    ((2, 3), (2, 6)),
    ((1, 12), (0, 1)),
    ((3, 25), (3, 20)),
    ((4, 10), (4, 10)),
    # The edges: the highest level and the one above it, the lengths
    # just inside and just outside 6-20.
    ((5, 5), (4, 6)),
    ((3, 6), (3, 6)),
    ((5, 21), (4, 20)),
    ((2, 20), (2, 20)),
    ((9, 0), (4, 6)),
    ((200, 255), (4, 20)),
]


def test_requests_are_brought_into_range(make_bmc, libtarvex, oem):
    bmc = policy_bmc(make_bmc, libtarvex, level=2, length=8)
    first = True
    for (level, length), written in CLAMPING:
        bmc.service("user_manager").clear_calls()
        request = oem(SET_PASSWORD_COMPLEXITY, level, length)
        if first:
            assert bmc.ipmitool_raw(OEM, OEM_CMD, request) == (0, oem())
            first = False
        else:
            assert bmc.execute(OEM, OEM_CMD, request) == (0, oem())
        assert traffic(bmc) == gets(LEVEL, LENGTH) + sets(*written), (level, length)
        assert held(bmc) == written


@pytest.mark.parametrize("current, request_, written", [
    pytest.param((3, 10), (3, 10), None, id="already-3-10"),
    pytest.param((0, 1), (0, 1), None, id="already-0-1"),
    # Compared before clamping: the held 2, 3 is out of range but is what
    # was asked for, so it stays.
    pytest.param((2, 3), (2, 3), None, id="already-2-3-unclamped"),
    # 1, 5 is not what is held, though it clamps to it: written again.
    pytest.param((0, 1), (1, 5), (0, 1), id="clamps-to-held"),
    pytest.param((2, 6), (2, 3), (2, 6), id="clamps-to-held-length"),
])
def test_already_as_requested_writes_nothing(make_bmc, libtarvex, oem, current, request_,
                                             written):
    bmc = policy_bmc(make_bmc, libtarvex, level=current[0], length=current[1])
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(SET_PASSWORD_COMPLEXITY, *request_)) == (0, oem())
    assert traffic(bmc) == gets(LEVEL, LENGTH) + (sets(*written) if written else [])
    assert held(bmc) == (written or current)


def policy_records(bmc):
    return [r for r in bmc.journal_records_sent()
            if "Password policy" in r.get("MESSAGE", "")]


# A user manager with the complexity level but upstream's length rule (no
# length below 8 unless it is the one held): held, requested, then every
# Set it received; the policy it holds afterwards is the one it held before.
HALF_APPLIED = [
    pytest.param((3, 10), (2, 6), sets(2, 6) + sets(3), id="level-put-back"),
    pytest.param((3, 10), (0, 12), sets(0, 1) + sets(3), id="no-complexity-put-back"),
    pytest.param((2, 10), (2, 7), sets(2, 7), id="level-unchanged"),
]


@pytest.mark.parametrize("held_before, request_, written", HALF_APPLIED)
def test_refused_length_leaves_the_policy_as_it_was(make_bmc, libtarvex, oem, held_before,
                                                     request_, written):
    bmc = policy_bmc(make_bmc, libtarvex, level=held_before[0], length=held_before[1],
                     accepted_length=UPSTREAM_LENGTH_RULE)
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(SET_PASSWORD_COMPLEXITY, *request_)) == (0xC1, b"")
    calls = traffic(bmc)
    assert held(bmc) == held_before
    assert calls == gets(LEVEL, LENGTH) + written
    assert policy_records(bmc) == []
    assert_serving(bmc)


def test_a_level_that_cannot_be_put_back_is_journalled(make_bmc, libtarvex, oem):
    bmc = policy_bmc(make_bmc, libtarvex, level=3, length=10,
                     accepted_length=UPSTREAM_LENGTH_RULE, knobs={"errors": [
                         {"member": "Set", "args": [POLICY_IFACE, LEVEL, 3], "name": FAILURE}]})
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(SET_PASSWORD_COMPLEXITY, 2, 6)) == (0xC1, b"")
    records = policy_records(bmc)
    assert len(records) == 1
    assert traffic(bmc) == gets(LEVEL, LENGTH) + sets(2, 6) + sets(3)
    assert held(bmc) == (2, 10)
    assert records[0]["MESSAGE"] == (
        "Password policy half applied: the minimum length 6 was refused and the "
        "complexity level could not be put back from 2 to 3")
    assert (records[0]["PRIORITY"], records[0]["LEVEL"], records[0]["OLD_LEVEL"]) == ("3", "2", "3")


def test_refused_level_writes_no_length(make_bmc, libtarvex, oem):
    bmc = policy_bmc(make_bmc, libtarvex, level=2, length=10, knobs={"errors": [
        {"member": "Set", "args": [POLICY_IFACE, LEVEL], "name": FAILURE}]})
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(SET_PASSWORD_COMPLEXITY, 3, 12)) == (0xC1, b"")
    assert traffic(bmc) == gets(LEVEL, LENGTH) + sets(3)
    assert held(bmc) == (2, 10)


def read_fault(prop, kind):
    rule = {"member": "Get", "args": [POLICY_IFACE, prop]}
    if kind == "error":
        return {"errors": [dict(rule, name=FAILURE)]}
    return {"delays": [dict(rule, seconds=LATE)]}


@pytest.mark.parametrize("kind", ["error", "late"])
@pytest.mark.parametrize("prop", [LEVEL, LENGTH])
def test_failed_read_fails_get_and_set_without_writing(make_bmc, libtarvex, oem, prop, kind):
    bmc = policy_bmc(make_bmc, libtarvex, level=2, length=10, knobs=read_fault(prop, kind),
                     env=SHORT_TIMEOUT)
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(GET_PASSWORD_COMPLEXITY)) == (0xC1, b"")
    # The get stops at the failed read.
    upto = [LEVEL] if prop == LEVEL else [LEVEL, LENGTH]
    assert traffic(bmc) == gets(*upto)
    bmc.service("user_manager").clear_calls()
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(SET_PASSWORD_COMPLEXITY, 3, 12)) == (0xC1, b"")
    assert traffic(bmc) == gets(*upto)
    assert_serving(bmc)


@pytest.mark.parametrize("knobs, absent", [
    pytest.param({}, True, id="absent"),
    pytest.param({"errors": [{"member": "Get", "name": FAILURE}]}, False, id="error"),
    pytest.param({"delays": [{"member": "Get", "seconds": LATE}]}, False, id="late"),
])
def test_user_manager_failure_answers_c1(make_bmc, libtarvex, oem, knobs, absent):
    bmc = policy_bmc(make_bmc, libtarvex, knobs=knobs, absent=absent, env=SHORT_TIMEOUT)
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(GET_PASSWORD_COMPLEXITY)) == (0xC1, b"")
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(SET_PASSWORD_COMPLEXITY, 3, 12)) == (0xC1, b"")
    assert_serving(bmc)


def test_a_level_of_another_type_reads_as_zero(make_bmc, libtarvex, oem):
    bmc = policy_bmc(make_bmc, libtarvex, level=3, length=8, knobs={"wrong_types": [
        {"interface": POLICY_IFACE, "property": LEVEL, "signature": "q", "value": 3}]})
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(GET_PASSWORD_COMPLEXITY)) == (0, oem(0x00, 0x08))
    # Read as 0, 8, so 0, 8 asked again is "already as requested".
    assert bmc.execute(OEM, OEM_CMD, oem(SET_PASSWORD_COMPLEXITY, 0, 8)) == (0, oem())
    assert [m for m, _ in traffic(bmc)] == ["Get"] * 4
