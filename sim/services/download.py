"""The software download service: fetches a firmware image by TFTP.

BUS_NAME xyz.openbmc_project.Software.Download, object
/xyz/openbmc_project/software, interface xyz.openbmc_project.Common.TFTP:
  DownloadViaTFTP(s FileName, s ServerAddress)
                    answers at once; the call log keeps both arguments.
                    Then, as the real service leaves the fetched image for
                    the image manager, it tells the software manager
                    (ImageFetched on its sim interface, without waiting),
                    which publishes the image.

Parameters:
  "notify": false   do not tell the software manager (an image that never
                    appears).
  "tftp_port": N    fetch the file first, as the real service does, from
                    the server's TFTP port N (a server of the simulated
                    network, sim/tftp_server.py); only a file fetched whole
                    is handed on. Without it nothing is fetched.

Faults, through the runner's own settings and knobs:
  refuse:  {"errors": [{"member": "DownloadViaTFTP",
            "name": "xyz.openbmc_project.Common.Error.InternalFailure"}]}
           answers an error reply and publishes nothing;
  absent:  {"absent": true} in the service's settings;
  slow:    {"delays": [{"member": "DownloadViaTFTP", "seconds": N}]}.
"""

import socket
import struct
import threading

import dbus
from gi.repository import GLib

BUS_NAME = "xyz.openbmc_project.Software.Download"
MAIN_OBJ = "/xyz/openbmc_project/software"
MAIN_IFACE = "xyz.openbmc_project.Common.TFTP"
SYSTEM_BUS = True

MANAGER_BUS_NAME = "xyz.openbmc_project.Software.BMC.Updater"
MANAGER_PATH = "/xyz/openbmc_project/software"
MANAGER_SIM_IFACE = "xyz.openbmc_project.Sim.SoftwareManager"


def load(mock, parameters):
    mock.sim_notify = bool(parameters.get("notify", True))
    mock.sim_tftp_port = parameters.get("tftp_port")


def _ignore(*_args):
    pass


def tftp_fetch(server, port, name, timeout=3.0):
    """The whole file of a TFTP read (RFC 1350, octet mode), or None when
    the server refuses it or stops answering."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.settimeout(timeout)
        sock.sendto(b"\x00\x01" + name + b"\x00octet\x00", (server, port))
        data = b""
        expected = 1
        while True:
            try:
                packet, peer = sock.recvfrom(65536)
            except OSError:
                return None
            if packet[:2] != b"\x00\x03":
                return None
            block = struct.unpack("!H", packet[2:4])[0]
            if block == expected:
                data += packet[4:]
                expected += 1
            sock.sendto(b"\x00\x04" + packet[2:4], peer)
            if block == expected - 1 and len(packet) - 4 < 512:
                return data


def notify(mock, file_name):
    # A software manager that is not there simply publishes nothing.
    mock.connection.call_async(
        MANAGER_BUS_NAME, MANAGER_PATH, MANAGER_SIM_IFACE, "ImageFetched",
        "s", [file_name], reply_handler=_ignore, error_handler=_ignore,
    )
    return False


def fetch_then_notify(mock, file_name, server_address):
    got = tftp_fetch(server_address, int(mock.sim_tftp_port), file_name.encode())
    if got:
        GLib.idle_add(notify, mock, file_name)


@dbus.service.method(MAIN_IFACE, in_signature="ss", out_signature="")
def DownloadViaTFTP(self, file_name, server_address):
    if not self.sim_notify:
        return
    if self.sim_tftp_port is None:
        notify(self, str(file_name))
        return
    # Answered at once; the fetch goes on without holding the service.
    threading.Thread(target=fetch_then_notify, daemon=True,
                     args=(self, str(file_name), str(server_address))).start()
