"""The BMC state manager, but a property Set answers with a string body
where the real Set returns nothing."""

import dbus

# Everything of the stand-in, then the one method this template answers
# otherwise.
from sim.services.bmc_state import *


@dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ssv", out_signature="s")
def Set(self, interface_name, property_name, value):  # pylint: disable=unused-argument
    return "unexpected body"
