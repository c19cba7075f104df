"""The SMBIOS in-band service: the power threshold.

Parameters:
  "power_thd": the initial PowerThd (q), default 0;
  "publish_power_thd": false leaves PowerThd out of the interface (a
                       GetAll then answers without it), default true.
Interface xyz.openbmc_project.Inband.Inband:
  PowerThd (q)   read-write; a Set of another type or of an unknown
                 property is refused with org.freedesktop.DBus.Error.InvalidArgs
                 or UnknownProperty, as a typed server would;
  SetPower(q)    takes the threshold (the call log shows it arrived).
The interface is the one interfaces/yaml declares (test_vendor_interfaces).

Faults come from the knobs (sim/service.py).
"""

import dbus

from sim.properties import require_known, require_type

BUS_NAME = "xyz.openbmc_project.Smbios.MDR_V2"
MAIN_OBJ = "/xyz/openbmc_project/Smbios/InbandService"
MAIN_IFACE = "xyz.openbmc_project.Inband.Inband"
SYSTEM_BUS = True

PROPERTY_TYPES = {"PowerThd": dbus.UInt16}


def load(mock, parameters):
    if parameters.get("publish_power_thd", True):
        mock.AddProperty(
            MAIN_IFACE, "PowerThd", dbus.UInt16(parameters.get("power_thd", 0))
        )


@dbus.service.method(MAIN_IFACE, in_signature="q", out_signature="")
def SetPower(self, value):  # pylint: disable=unused-argument
    pass


@dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ssv", out_signature="")
def Set(self, interface_name, property_name, value):
    require_known(self, interface_name, property_name)
    require_type(PROPERTY_TYPES, property_name, value)
    self.UpdateProperties(interface_name, {property_name: value})
