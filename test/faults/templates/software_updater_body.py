"""The software updater, but Reset answers with a string body where the
real method returns nothing."""

import sys
from pathlib import Path

import dbus

sys.path.insert(0, str(Path(__file__).resolve().parent))
import wrapped  # noqa: E402  pylint: disable=wrong-import-position

globals().update(wrapped.public(wrapped.base("software_updater")))


@dbus.service.method("xyz.openbmc_project.Common.FactoryReset", in_signature="",
                     out_signature="s")
def Reset(self):  # pylint: disable=unused-argument
    return "unexpected body"
