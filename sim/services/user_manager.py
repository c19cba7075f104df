"""The user manager's account policy.

Two sets of rules:
- "vendor" (default): the extension a BMC image adds to upstream's user
  manager and the provider is written for: PasswordComplexity on
  AccountPolicy, and lengths from 1 accepted;
- "upstream": what phosphor-user-manager itself does: no
  PasswordComplexity (a Get or Set of it answers
  org.freedesktop.DBus.Error.UnknownProperty), and a MinPasswordLength
  below 8 refused with xyz.openbmc_project.Common.Error.InvalidArgument
  unless it is the value already held (which it takes without a check).

Parameters:
  "rules": "vendor" | "upstream", as above;
  "complexity": PasswordComplexity to start with (y), default 0 ("vendor"
                rules only);
  "min_length": MinPasswordLength to start with (y), default 8;
  "accepted_min_length": [low, high], the lengths a Set may write; others
                         are refused, default [1, 255] ("vendor") or
                         [8, 255] ("upstream");
  "accepted_complexity": [low, high], likewise for the level, default
                         [0, 255];
  "users": [{"name": n, "privilege": "priv-admin", "groups": ["ipmi", ...],
             "enabled": true}, ...]: the accounts, each an object
           /xyz/openbmc_project/user/NAME with xyz.openbmc_project.User.
           Attributes (UserPrivilege s, UserGroups as, UserEnabled b,
           UserLockedForFailedAttempt b), default none. The host's user
           layer reads them with GetManagedObjects on
           /xyz/openbmc_project/user and takes the members of "ipmi".
           Each also has RemoteUser (b) and UserPasswordExpired (b), false.
Interface xyz.openbmc_project.User.Manager on /xyz/openbmc_project/user:
  AllPrivileges (as), AllGroups (as), as the real manager publishes them
  on an image whose /etc/group has no extra role groups.
Interface xyz.openbmc_project.User.AccountPolicy on /xyz/openbmc_project/user:
  PasswordComplexity (y), MinPasswordLength (y), RememberOldPasswordTimes
  (y), MaxLoginAttemptBeforeLockout (q), AccountUnlockTimeout (u); a Set
  of a value outside its accepted range (but the one held) answers
  xyz.openbmc_project.Common.Error.InvalidArgument, as the real manager
  does for lengths it does not accept; a Set of another type answers
  org.freedesktop.DBus.Error.InvalidArgs, a Get or Set of a property it
  does not have org.freedesktop.DBus.Error.UnknownProperty, a GetAll of
  an interface it does not have ...UnknownInterface, as the real
  manager's do. A refused Set changes nothing. The accounts have no
  xyz.openbmc_project.Object.Delete: nothing here manages accounts.

Faults come from the knobs (sim/service.py).
"""

import dbus

from sim.properties import refuse, require_known, require_type

BUS_NAME = "xyz.openbmc_project.User.Manager"
MAIN_OBJ = "/xyz/openbmc_project/user"
MAIN_IFACE = "xyz.openbmc_project.User.Manager"
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

POLICY_IFACE = "xyz.openbmc_project.User.AccountPolicy"
PROPERTY_TYPES = {
    "PasswordComplexity": dbus.Byte,
    "MinPasswordLength": dbus.Byte,
    "RememberOldPasswordTimes": dbus.Byte,
    "MaxLoginAttemptBeforeLockout": dbus.UInt16,
    "AccountUnlockTimeout": dbus.UInt32,
}
ATTRIBUTES_IFACE = "xyz.openbmc_project.User.Attributes"
ALL_PRIVILEGES = ["priv-admin", "priv-operator", "priv-user"]
ALL_GROUPS = ["hostconsole", "ipmi", "redfish", "ssh", "web"]
# The lowest MinPasswordLength upstream's user manager takes.
UPSTREAM_LENGTH_FLOOR = 8
ACCEPTED = {}


def load(mock, parameters):
    rules = parameters.get("rules", "vendor")
    if rules not in ("vendor", "upstream"):
        raise ValueError(f"no rules {rules!r}: vendor or upstream")
    floor = 1 if rules == "vendor" else UPSTREAM_LENGTH_FLOOR
    ACCEPTED["PasswordComplexity"] = parameters.get("accepted_complexity", [0, 255])
    ACCEPTED["MinPasswordLength"] = parameters.get("accepted_min_length", [floor, 255])
    policy = {
        "MinPasswordLength": dbus.Byte(parameters.get("min_length", 8)),
        "RememberOldPasswordTimes": dbus.Byte(0),
        "MaxLoginAttemptBeforeLockout": dbus.UInt16(0),
        "AccountUnlockTimeout": dbus.UInt32(0),
    }
    if rules == "vendor":
        policy["PasswordComplexity"] = dbus.Byte(parameters.get("complexity", 0))
    mock.AddProperties(POLICY_IFACE, policy)
    mock.AddProperties(MAIN_IFACE, {
        "AllPrivileges": dbus.Array(ALL_PRIVILEGES, signature="s"),
        "AllGroups": dbus.Array(ALL_GROUPS, signature="s"),
    })
    for user in parameters.get("users", []):
        mock.AddObject(f"{MAIN_OBJ}/{user['name']}", ATTRIBUTES_IFACE, {
            "UserPrivilege": dbus.String(user.get("privilege", "priv-user")),
            "UserGroups": dbus.Array(sorted(user.get("groups", ["ipmi"])), signature="s"),
            "UserEnabled": dbus.Boolean(user.get("enabled", True)),
            "UserLockedForFailedAttempt": dbus.Boolean(False),
            "RemoteUser": dbus.Boolean(False),
            "UserPasswordExpired": dbus.Boolean(False),
        }, [])


@dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
def Get(self, interface_name, property_name):
    require_known(self, interface_name, property_name)
    return self.props[interface_name][property_name]


@dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
def GetAll(self, interface_name):
    if interface_name not in self.props:
        refuse("org.freedesktop.DBus.Error.UnknownInterface", f"no interface {interface_name}")
    return dbus.Dictionary(self.props[interface_name], signature="sv")


@dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ssv", out_signature="")
def Set(self, interface_name, property_name, value):
    require_known(self, interface_name, property_name)
    require_type(PROPERTY_TYPES, property_name, value)
    low, high = ACCEPTED.get(property_name, [None, None])
    held = self.props[interface_name][property_name]
    # Upstream's setters take the value already held without a check.
    if low is not None and int(value) != int(held) and not low <= int(value) <= high:
        refuse("xyz.openbmc_project.Common.Error.InvalidArgument",
               f"{property_name} {int(value)} is outside {low}..{high}")
    self.UpdateProperties(interface_name, {property_name: value})
