"""Another peer that owns the MCU response name before the daemon starts."""

BUS_NAME = "xyz.openbmc_project.MCU.response"
MAIN_OBJ = "/squatter"
MAIN_IFACE = "xyz.openbmc_project.Sim.Squatter"
SYSTEM_BUS = True


def load(mock, parameters):  # pylint: disable=unused-argument
    pass
