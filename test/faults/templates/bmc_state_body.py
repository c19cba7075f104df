"""The BMC state manager, but a property Set answers with a string body
where the real Set returns nothing."""

import sys
from pathlib import Path

import dbus

sys.path.insert(0, str(Path(__file__).resolve().parent))
import wrapped  # noqa: E402  pylint: disable=wrong-import-position

globals().update(wrapped.public(wrapped.base("bmc_state")))


@dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ssv", out_signature="s")
def Set(self, interface_name, property_name, value):  # pylint: disable=unused-argument
    return "unexpected body"
