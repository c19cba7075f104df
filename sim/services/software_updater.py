"""The BMC software updater's factory reset (and nothing else of it).

Interface xyz.openbmc_project.Common.FactoryReset on
/xyz/openbmc_project/software:
  Reset()   recorded; counts the resets asked for in ResetCount (u) of
            xyz.openbmc_project.Sim.FactoryReset, so a test can read it.

Faults come from the knobs (sim/service.py): "absent", an error reply
for "Reset", a delayed "Reset".
"""

import dbus

BUS_NAME = "xyz.openbmc_project.Software.BMC.Updater"
MAIN_OBJ = "/xyz/openbmc_project/software"
MAIN_IFACE = "xyz.openbmc_project.Common.FactoryReset"
SYSTEM_BUS = True

COUNT_IFACE = "xyz.openbmc_project.Sim.FactoryReset"


def load(mock, _parameters):
    mock.AddProperty(COUNT_IFACE, "ResetCount", dbus.UInt32(0))


@dbus.service.method(MAIN_IFACE, in_signature="", out_signature="")
def Reset(self):
    count = int(self.props[COUNT_IFACE]["ResetCount"]) + 1
    self.UpdateProperties(COUNT_IFACE, {"ResetCount": dbus.UInt32(count)})
