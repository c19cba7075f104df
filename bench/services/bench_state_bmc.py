"""The BMC state manager: the transition property the factory reset sets,
and the current state the host's Get Device ID reads (Ready)."""

import dbus

BUS_NAME = "xyz.openbmc_project.State.BMC"
MAIN_OBJ = "/xyz/openbmc_project/state/bmc0"
MAIN_IFACE = "xyz.openbmc_project.State.BMC"
SYSTEM_BUS = True


def load(mock, _parameters):
    mock.AddProperty(MAIN_IFACE, "RequestedBMCTransition",
                     dbus.String("xyz.openbmc_project.State.BMC.Transition.None"))
    mock.AddProperty(MAIN_IFACE, "CurrentBMCState",
                     dbus.String("xyz.openbmc_project.State.BMC.BMCState.Ready"))
