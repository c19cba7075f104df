"""The power-supply sensor service: any number of power sensors.

Parameters:
  "sensors": [[name, value], ...] in this order, each an object
             /xyz/openbmc_project/sensors/power/NAME (or NAME itself when
             it starts with "/") with xyz.openbmc_project.Sensor.Value:
             Value (d) and Unit (s). Default: PSU0_Input_Power 300.6 and
             PSU1_Input_Power 334.7.

Faults come from the knobs (sim/service.py): "absent", an error reply or
a delay for one sensor's Get (rule "path"), a Value of another type
("wrong_types" with "path").
"""

import dbus

BUS_NAME = "xyz.openbmc_project.PSUSensor"
MAIN_OBJ = "/xyz/openbmc_project/sensors"
MAIN_IFACE = "xyz.openbmc_project.Sim.PSUSensor"
SYSTEM_BUS = True

SENSOR_IFACE = "xyz.openbmc_project.Sensor.Value"
POWER_TREE = "/xyz/openbmc_project/sensors/power"
WATTS = "xyz.openbmc_project.Sensor.Value.Unit.Watts"

DEFAULT_SENSORS = [["PSU0_Input_Power", 300.6], ["PSU1_Input_Power", 334.7]]


def sensor_path(name):
    return name if name.startswith("/") else f"{POWER_TREE}/{name}"


def load(mock, parameters):
    for name, value in parameters.get("sensors", DEFAULT_SENSORS):
        mock.AddObject(
            sensor_path(name),
            SENSOR_IFACE,
            {"Value": dbus.Double(value), "Unit": dbus.String(WATTS)},
            [],
        )
