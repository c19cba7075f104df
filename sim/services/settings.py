"""The settings service's host restriction mode (phosphor-settingsd on a
BMC, which the pinned stack does not have): what phosphor-host-ipmid's
allowlist filter reads to decide whether it filters the system interface.

Parameters:
  "restriction_mode": the mode to start with, the last part of the
      enumeration's name ("None", "Whitelist", ...), default "Whitelist".
  "modes": the enumeration's names, as the stack's phosphor-dbus-interfaces
      has them (sim.build_config.restriction_modes), default MODES.
Interface xyz.openbmc_project.Control.Security.RestrictionMode on
/xyz/openbmc_project/control/host0/restriction_mode:
  RestrictionMode (s)  read-write, one of the enumeration's strings; a Set
                       of another string answers
                       xyz.openbmc_project.sdbusplus.Error.InvalidEnumString,
                       as sdbusplus's generated server does, and changes
                       nothing; a change sends PropertiesChanged, which the
                       filter follows.

Faults come from the knobs (sim/service.py).
"""

import dbus

from sim.properties import refuse, require_known

BUS_NAME = "xyz.openbmc_project.Settings"
MAIN_OBJ = "/xyz/openbmc_project/control/host0/restriction_mode"
MAIN_IFACE = "xyz.openbmc_project.Control.Security.RestrictionMode"
SYSTEM_BUS = True

MODE_PREFIX = MAIN_IFACE + ".Modes."
# phosphor-dbus-interfaces' RestrictionMode.Modes at the pins.
MODES = ("None", "Whitelist", "Blacklist", "Provisioning", "ProvisionedHostWhitelist",
         "ProvisionedHostDisabled")


def load(mock, parameters):
    mock.restriction_modes = tuple(parameters.get("modes", MODES))
    mock.AddProperty(MAIN_IFACE, "RestrictionMode",
                     dbus.String(MODE_PREFIX + parameters.get("restriction_mode", "Whitelist")))


@dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ssv", out_signature="")
def Set(self, interface_name, property_name, value):
    require_known(self, interface_name, property_name)
    known = [MODE_PREFIX + m for m in self.restriction_modes]
    if not isinstance(value, dbus.String) or value not in known:
        refuse("xyz.openbmc_project.sdbusplus.Error.InvalidEnumString",
               f"not a restriction mode: {value}")
    self.UpdateProperties(interface_name, {property_name: value})
