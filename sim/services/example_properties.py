"""A generic properties object: the smallest service of the simulated BMC.

Parameters:
  "properties": {"Name": ["signature", value], ...} on MAIN_IFACE
                (default: Value = 1.5 as 'd', Name = "example" as 's')
Methods on MAIN_IFACE:
  Echo(s) -> s       answers its argument
  SetValue(d)        stores Value and emits PropertiesChanged
"""

import dbus

from sim.dbus_values import typed_value

BUS_NAME = "xyz.openbmc_project.Sim.Example"
MAIN_OBJ = "/xyz/openbmc_project/sim/example"
MAIN_IFACE = "xyz.openbmc_project.Sim.Example"
SYSTEM_BUS = True

DEFAULT_PROPERTIES = {"Value": ["d", 1.5], "Name": ["s", "example"]}


def load(mock, parameters):
    props = parameters.get("properties", DEFAULT_PROPERTIES)
    for name, (signature, value) in props.items():
        mock.AddProperty(MAIN_IFACE, name, typed_value(signature, value))
    mock.AddMethod(MAIN_IFACE, "Echo", "s", "s", "ret = args[0]")


@dbus.service.method(MAIN_IFACE, in_signature="d", out_signature="")
def SetValue(self, value):
    self.UpdateProperties(MAIN_IFACE, {"Value": dbus.Double(value)})
