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

Faults, through the runner's own settings and knobs:
  refuse:  {"errors": [{"member": "DownloadViaTFTP",
            "name": "xyz.openbmc_project.Common.Error.InternalFailure"}]}
           answers an error reply and publishes nothing;
  absent:  {"absent": true} in the service's settings;
  slow:    {"delays": [{"member": "DownloadViaTFTP", "seconds": N}]}.
"""

import dbus

BUS_NAME = "xyz.openbmc_project.Software.Download"
MAIN_OBJ = "/xyz/openbmc_project/software"
MAIN_IFACE = "xyz.openbmc_project.Common.TFTP"
SYSTEM_BUS = True

MANAGER_BUS_NAME = "xyz.openbmc_project.Software.BMC.Updater"
MANAGER_PATH = "/xyz/openbmc_project/software"
MANAGER_SIM_IFACE = "xyz.openbmc_project.Sim.SoftwareManager"


def load(mock, parameters):
    mock.sim_notify = bool(parameters.get("notify", True))


def _ignore(*_args):
    pass


@dbus.service.method(MAIN_IFACE, in_signature="ss", out_signature="")
def DownloadViaTFTP(self, file_name, server_address):  # pylint: disable=unused-argument
    if not self.sim_notify:
        return
    # A software manager that is not there simply publishes nothing.
    self.connection.call_async(
        MANAGER_BUS_NAME, MANAGER_PATH, MANAGER_SIM_IFACE, "ImageFetched",
        "s", [file_name], reply_handler=_ignore, error_handler=_ignore,
    )
