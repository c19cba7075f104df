"""The BMC state manager's transition property."""

import dbus

BUS_NAME = "xyz.openbmc_project.State.BMC"
MAIN_OBJ = "/xyz/openbmc_project/state/bmc0"
MAIN_IFACE = "xyz.openbmc_project.State.BMC"
SYSTEM_BUS = True


def load(mock, _parameters):
    mock.AddProperty(MAIN_IFACE, "RequestedBMCTransition",
                     dbus.String("xyz.openbmc_project.State.BMC.Transition.None"))
