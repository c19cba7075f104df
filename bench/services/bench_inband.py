"""The in-band service holding the power threshold."""

import dbus

BUS_NAME = "xyz.openbmc_project.Smbios.MDR_V2"
MAIN_OBJ = "/xyz/openbmc_project/Smbios/InbandService"
MAIN_IFACE = "xyz.openbmc_project.Inband.Inband"
SYSTEM_BUS = True


def load(mock, parameters):
    mock.AddProperty(MAIN_IFACE, "PowerThd", dbus.UInt16(parameters.get("threshold", 300)))
    mock.AddMethod(MAIN_IFACE, "SetPower", "q", "", "")
