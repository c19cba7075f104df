"""The download service, but DownloadViaTFTP answers with a string body
where the real method returns nothing."""

import sys
from pathlib import Path

import dbus

sys.path.insert(0, str(Path(__file__).resolve().parent))
import wrapped  # noqa: E402  pylint: disable=wrong-import-position

globals().update(wrapped.public(wrapped.base("download")))


@dbus.service.method(MAIN_IFACE, in_signature="ss", out_signature="s")  # noqa: F821
def DownloadViaTFTP(self, file_name, server_address):  # pylint: disable=unused-argument
    return "unexpected body"
