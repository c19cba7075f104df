"""A sensor service other than the PSU sensors' (virtual or total-power
sensors, as phosphor-virtual-sensor hosts them on an image): sensors under
/xyz/openbmc_project/sensors that the PSU sensor service does not have.

Parameters: "sensors", as sim/services/psu_sensors.py's (no default: none).
"""

from sim.services import psu_sensors

BUS_NAME = "xyz.openbmc_project.VirtualSensor"
MAIN_OBJ = "/xyz/openbmc_project/sensors"
MAIN_IFACE = "xyz.openbmc_project.Sim.VirtualSensor"
SYSTEM_BUS = True


def load(mock, parameters):
    psu_sensors.load(mock, {"sensors": parameters.get("sensors", [])})
