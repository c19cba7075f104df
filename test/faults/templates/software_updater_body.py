"""The software updater, but Reset answers with a string body where the
real method returns nothing."""

import dbus

# Everything of the stand-in, then the one method this template answers
# otherwise.
from sim.services.software_updater import *


@dbus.service.method("xyz.openbmc_project.Common.FactoryReset", in_signature="",
                     out_signature="s")
def Reset(self):  # pylint: disable=unused-argument
    return "unexpected body"
