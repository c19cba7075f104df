"""The download service, but DownloadViaTFTP answers with a string body
where the real method returns nothing."""

import dbus

# Everything of the stand-in, then the one method this template answers
# otherwise.
from sim.services.download import *


@dbus.service.method(MAIN_IFACE, in_signature="ss", out_signature="s")  # noqa: F821
def DownloadViaTFTP(self, file_name, server_address):  # pylint: disable=unused-argument
    return "unexpected body"
