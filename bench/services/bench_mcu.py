"""The MCU service's own object; it confirms every disk-status request.

Its confirmation is "confirmWith" (default 1, set by the benchmark per
round): written into "hardDishOperationOk" once the provider's object
announces a disk-status request, as an MCU must (the provider clears the
flag before it publishes a request's values), and set with it by the
benchmark for a provider that never clears it."""

import dbus

BUS_NAME = "xyz.openbmc_project.MCU.request"
MAIN_OBJ = "/xyz/openbmc_project/state/mcu"
MAIN_IFACE = "xyz.openbmc_project.State.mcu"
SYSTEM_BUS = True

RESPONSE_NAME = "xyz.openbmc_project.MCU.response"


def load(mock, _parameters):
    for name in ("hardDishOperationOk", "voltageState", "powerButtonState", "confirmWith"):
        mock.AddProperty(MAIN_IFACE, name, dbus.Byte(1))

    def provider_signal(interface, changed, _invalidated, **_kw):
        if interface == MAIN_IFACE and ("hardDishId" in changed or "hardDishState" in changed):
            value = mock.Get(MAIN_IFACE, "confirmWith")
            mock.UpdateProperties(MAIN_IFACE, {"hardDishOperationOk": dbus.Byte(value)})

    mock.connection.add_signal_receiver(
        provider_signal, signal_name="PropertiesChanged",
        dbus_interface="org.freedesktop.DBus.Properties", path=MAIN_OBJ,
        bus_name=RESPONSE_NAME)
