"""The power-sensor service: one Sensor.Value object per sensor.

Parameters:
  "sensors": [[path, value], ...]
"""

import dbus

BUS_NAME = "xyz.openbmc_project.PSUSensor"
MAIN_OBJ = "/xyz/openbmc_project/sensors"
MAIN_IFACE = "xyz.openbmc_project.Sim.Bench"
SYSTEM_BUS = True
SENSOR_IFACE = "xyz.openbmc_project.Sensor.Value"


def load(mock, parameters):
    for path, value in parameters.get("sensors", []):
        mock.AddObject(path, SENSOR_IFACE, {"Value": dbus.Double(value)}, [])
