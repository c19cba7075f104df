"""The MCU service's own object; it confirms every disk-status request."""

import dbus

BUS_NAME = "xyz.openbmc_project.MCU.request"
MAIN_OBJ = "/xyz/openbmc_project/state/mcu"
MAIN_IFACE = "xyz.openbmc_project.State.mcu"
SYSTEM_BUS = True


def load(mock, _parameters):
    for name in ("hardDishOperationOk", "voltageState", "powerButtonState"):
        mock.AddProperty(MAIN_IFACE, name, dbus.Byte(1))
