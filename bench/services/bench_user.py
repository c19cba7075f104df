"""The user manager's account policy.

Parameters: "complexity", "min_length" (bytes; default 3 and 10).
"""

import dbus

BUS_NAME = "xyz.openbmc_project.User.Manager"
MAIN_OBJ = "/xyz/openbmc_project/user"
MAIN_IFACE = "xyz.openbmc_project.User.AccountPolicy"
SYSTEM_BUS = True


def load(mock, parameters):
    mock.AddProperty(MAIN_IFACE, "PasswordComplexity",
                     dbus.Byte(parameters.get("complexity", 3)))
    mock.AddProperty(MAIN_IFACE, "MinPasswordLength",
                     dbus.Byte(parameters.get("min_length", 10)))
