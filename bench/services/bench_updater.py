"""The software updater's factory reset."""

BUS_NAME = "xyz.openbmc_project.Software.BMC.Updater"
MAIN_OBJ = "/xyz/openbmc_project/software"
MAIN_IFACE = "xyz.openbmc_project.Common.FactoryReset"
SYSTEM_BUS = True


def load(mock, _parameters):
    mock.AddMethod(MAIN_IFACE, "Reset", "", "", "")
