"""The user manager's account policy.

Parameters:
  "complexity": PasswordComplexity to start with (y), default 0;
  "min_length": MinPasswordLength to start with (y), default 8;
  "accepted_min_length": [low, high], the lengths a Set may write; others
                         are refused, default [0, 255];
  "accepted_complexity": [low, high], likewise for the level, default
                         [0, 255];
  "users": [{"name": n, "privilege": "priv-admin", "groups": ["ipmi", ...],
             "enabled": true}, ...]: the accounts, each an object
           /xyz/openbmc_project/user/NAME with xyz.openbmc_project.User.
           Attributes (UserPrivilege s, UserGroups as, UserEnabled b,
           UserLockedForFailedAttempt b), default none. The host's user
           layer reads them with GetManagedObjects on
           /xyz/openbmc_project/user and takes the members of "ipmi".
Interface xyz.openbmc_project.User.Manager on /xyz/openbmc_project/user:
  AllPrivileges (as), AllGroups (as), as the real manager publishes them.
Interface xyz.openbmc_project.User.AccountPolicy on /xyz/openbmc_project/user:
  PasswordComplexity (y), MinPasswordLength (y), RememberOldPasswordTimes
  (y), MaxLoginAttemptBeforeLockout (q), AccountUnlockTimeout (u); a Set
  of a value outside its accepted range answers
  xyz.openbmc_project.Common.Error.InvalidArgument, as the real manager
  does for lengths it does not accept; a Set of another type answers
  org.freedesktop.DBus.Error.InvalidArgs. A refused Set changes nothing.

Faults come from the knobs (sim/service.py).
"""

import dbus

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
ALL_PRIVILEGES = ["priv-admin", "priv-operator", "priv-user", "priv-noaccess"]
ALL_GROUPS = ["web", "redfish", "ipmi", "ssh"]
ACCEPTED = {}


def load(mock, parameters):
    ACCEPTED["PasswordComplexity"] = parameters.get("accepted_complexity", [0, 255])
    ACCEPTED["MinPasswordLength"] = parameters.get("accepted_min_length", [0, 255])
    mock.AddProperties(POLICY_IFACE, {
        "PasswordComplexity": dbus.Byte(parameters.get("complexity", 0)),
        "MinPasswordLength": dbus.Byte(parameters.get("min_length", 8)),
        "RememberOldPasswordTimes": dbus.Byte(0),
        "MaxLoginAttemptBeforeLockout": dbus.UInt16(0),
        "AccountUnlockTimeout": dbus.UInt32(0),
    })
    mock.AddProperties(MAIN_IFACE, {
        "AllPrivileges": dbus.Array(ALL_PRIVILEGES, signature="s"),
        "AllGroups": dbus.Array(ALL_GROUPS, signature="s"),
    })
    for user in parameters.get("users", []):
        mock.AddObject(f"{MAIN_OBJ}/{user['name']}", ATTRIBUTES_IFACE, {
            "UserPrivilege": dbus.String(user.get("privilege", "priv-user")),
            "UserGroups": dbus.Array(user.get("groups", ["ipmi"]), signature="s"),
            "UserEnabled": dbus.Boolean(user.get("enabled", True)),
            "UserLockedForFailedAttempt": dbus.Boolean(False),
        }, [])


def refuse(name, text):
    raise dbus.exceptions.DBusException(text, name=name)


@dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ssv", out_signature="")
def Set(self, interface_name, property_name, value):
    if property_name not in self.props.get(interface_name, {}):
        refuse("org.freedesktop.DBus.Error.UnknownProperty",
               f"no property {interface_name}.{property_name}")
    wanted = PROPERTY_TYPES.get(property_name)
    if wanted is not None and not isinstance(value, wanted):
        refuse("org.freedesktop.DBus.Error.InvalidArgs",
               f"{property_name} takes {wanted.__name__}")
    low, high = ACCEPTED.get(property_name, [None, None])
    if low is not None and not low <= int(value) <= high:
        refuse("xyz.openbmc_project.Common.Error.InvalidArgument",
               f"{property_name} {int(value)} is outside {low}..{high}")
    self.UpdateProperties(interface_name, {property_name: value})
