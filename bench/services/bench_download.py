"""The software download service; a download is only acknowledged."""

BUS_NAME = "xyz.openbmc_project.Software.Download"
MAIN_OBJ = "/xyz/openbmc_project/software"
MAIN_IFACE = "xyz.openbmc_project.Common.TFTP"
SYSTEM_BUS = True


def load(mock, _parameters):
    mock.AddMethod(MAIN_IFACE, "DownloadViaTFTP", "ss", "", "")
