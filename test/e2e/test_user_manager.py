"""The password policy against the real user manager (phosphor-user-manager
at its pin, in a namespace with its own /etc), what a stock image answers,
and the stand-in's replies compared with the real one's so the two cannot
drift apart."""

import dbus
import pytest

from sim.protocol import (GET_PASSWORD_COMPLEXITY, IPMI_HOST_NAME, OEM, OEM_CMD,
                          SET_PASSWORD_COMPLEXITY)
from test_password_policy import (CLAMPING, LENGTH, LEVEL, POLICY_IFACE, PROPERTIES, USER_MANAGER,
                                  USER_PATH)

MANAGER_IFACE = "xyz.openbmc_project.User.Manager"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"
UNKNOWN_PROPERTY = "org.freedesktop.DBus.Error.UnknownProperty"
INVALID_ARGUMENT = "xyz.openbmc_project.Common.Error.InvalidArgument"
USERS = [
    {"name": "admin", "privilege": "priv-admin", "groups": ["ipmi", "ssh", "web", "redfish"]},
    {"name": "operator", "privilege": "priv-operator", "groups": ["ipmi"]},
    {"name": "off", "privilege": "priv-user", "groups": ["ipmi"], "enabled": False},
    {"name": "webonly", "privilege": "priv-admin", "groups": ["web", "redfish"]},
]
# The real user manager, and the stand-in switched to upstream's rules.
KINDS = {
    "real": {"real": True, "parameters": {"min_length": 8, "users": USERS}},
    "stand-in": {"parameters": {"rules": "upstream", "min_length": 8, "users": USERS}},
}


def user_bmc(make_bmc, libtarvex, kind, **kwargs):
    return make_bmc(providers=[libtarvex], services={"user_manager": KINDS[kind]}, **kwargs)


def provider_calls(bmc):
    """(member, args) of the provider's policy calls: not those of the
    daemon's own connection, its user layer's (which, at the current heads,
    reads the user manager's properties when it starts)."""
    daemon = bmc.client_bus().get_name_owner(IPMI_HOST_NAME)
    return [(c["member"], c["args"]) for c in bmc.service("user_manager").calls()
            if c["interface"] == PROPERTIES and c["sender"] != daemon]


def min_length(bmc):
    return bmc.client_bus().call_blocking(USER_MANAGER, USER_PATH, PROPERTIES, "Get", "ss",
                                          [POLICY_IFACE, LENGTH])


@pytest.mark.parametrize("kind", KINDS)
def test_a_stock_user_manager_has_no_complexity_so_the_policy_answers_c1(make_bmc, libtarvex,
                                                                        oem, kind):
    bmc = user_bmc(make_bmc, libtarvex, kind)
    assert bmc.ipmitool_raw(OEM, OEM_CMD, oem(GET_PASSWORD_COMPLEXITY)) == (0xC1, b"")
    # Every set stops at its first read, the level: nothing is written.
    for (level, length), _ in CLAMPING:
        assert bmc.execute(OEM, OEM_CMD, oem(SET_PASSWORD_COMPLEXITY, level, length))[0] == 0xC1
    assert provider_calls(bmc) == [("Get", [POLICY_IFACE, LEVEL])] * (1 + len(CLAMPING))
    assert min_length(bmc) == dbus.Byte(8)


def answer(call):
    """A D-Bus reply as ("ok", value with its D-Bus types) or ("error",
    error name): the messages' texts are each program's own."""
    try:
        return "ok", typed(call())
    except dbus.exceptions.DBusException as e:
        return "error", e.get_dbus_name()


def typed(value):
    if isinstance(value, dict):
        return {str(k): typed(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [typed(v) for v in value]
    return type(value).__name__, value if isinstance(value, (int, float)) else str(value)


def accounts(objects):
    """The accounts of GetManagedObjects, with the interfaces a reader of
    them uses: the bus's own (Peer, Introspectable, Properties) come from
    sd-bus, and the stand-in manages no accounts (no Object.Delete)."""
    return {path: {iface: props for iface, props in ifaces.items()
                   if not iface.startswith("org.freedesktop.DBus.")
                   and iface != "xyz.openbmc_project.Object.Delete"}
            for path, ifaces in objects.items()}


def conversation(bmc):
    """The same requests, in order, with each reply."""
    bus = bmc.client_bus()

    def call(iface, member, signature, *args):
        return lambda: bus.call_blocking(USER_MANAGER, USER_PATH, iface, member, signature,
                                         list(args))

    def setting(prop, value):
        return call(PROPERTIES, "Set", "ssv", POLICY_IFACE, prop, value)

    steps = [
        ("GetAll policy", call(PROPERTIES, "GetAll", "s", POLICY_IFACE)),
        ("Get level", call(PROPERTIES, "Get", "ss", POLICY_IFACE, LEVEL)),
        ("Get length", call(PROPERTIES, "Get", "ss", POLICY_IFACE, LENGTH)),
        ("Set level 2", setting(LEVEL, dbus.Byte(2))),
        ("Set length 1", setting(LENGTH, dbus.Byte(1))),
        ("Set length 6", setting(LENGTH, dbus.Byte(6))),
        ("Set length 7", setting(LENGTH, dbus.Byte(7))),
        ("Set length 12 as q", setting(LENGTH, dbus.UInt16(12))),
        ("Set length 12", setting(LENGTH, dbus.Byte(12))),
        ("Set length 12 again", setting(LENGTH, dbus.Byte(12))),
        ("Get length again", call(PROPERTIES, "Get", "ss", POLICY_IFACE, LENGTH)),
        ("Set length 255", setting(LENGTH, dbus.Byte(255))),
        ("Set length 8", setting(LENGTH, dbus.Byte(8))),
        ("GetAll manager", call(PROPERTIES, "GetAll", "s", MANAGER_IFACE)),
        ("GetAll unknown interface", call(PROPERTIES, "GetAll", "s", "xyz.openbmc_project.Nope")),
    ]
    replies = [(name, answer(step)) for name, step in steps]
    kind, objects = answer(call(OBJECT_MANAGER, "GetManagedObjects", ""))
    replies.append(("GetManagedObjects", (kind, accounts(objects) if kind == "ok" else objects)))
    return replies


def test_the_stand_in_answers_as_the_real_user_manager(make_bmc, libtarvex):
    real = conversation(user_bmc(make_bmc, libtarvex, "real"))
    stand_in = conversation(user_bmc(make_bmc, libtarvex, "stand-in"))
    for (name, mine), (_, theirs) in zip(stand_in, real):
        assert mine == theirs, name
    # What the comparison covers, so an empty match cannot pass.
    replies = dict(real)
    assert replies["Get level"] == ("error", UNKNOWN_PROPERTY)
    assert replies["Set length 7"] == ("error", INVALID_ARGUMENT)
    assert replies["Get length again"] == ("ok", ("Byte", 12))
    assert sorted(replies["GetManagedObjects"][1]) == [
        f"{USER_PATH}/{u['name']}" for u in sorted(USERS, key=lambda u: u["name"])]


def test_the_lan_door_takes_its_accounts_from_the_real_user_manager(make_bmc, libtarvex, oem):
    """The host's user layer reads the real user manager through the real
    mapper at start-up: each account gets the session its privilege and
    groups allow, and the stock image's policy answer reaches the LAN."""
    bmc = make_bmc(providers=[libtarvex], lan=True,
                   services={"object_mapper": {}, "user_manager": {"real": True}})
    sessions = {}
    for account, level in [("admin", None), ("operator", "OPERATOR"), ("user", "USER"),
                           ("user", "OPERATOR"), ("disabled", None), ("outsider", None)]:
        done = bmc.lanplus("mc", "info", user=account, privilege=level)
        sessions[account, level] = done.returncode == 0
    assert sessions == {
        ("admin", None): True, ("operator", "OPERATOR"): True, ("user", "USER"): True,
        ("user", "OPERATOR"): False, ("disabled", None): False, ("outsider", None): False,
    }
    assert bmc.lanplus_raw(OEM, OEM_CMD, oem(GET_PASSWORD_COMPLEXITY)) == (0xC1, b"")
