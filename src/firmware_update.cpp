#include "firmware_update.hpp"

#include "compat/bus_opening.hpp"
#include "completion_code.hpp"
#include "dbus_call.hpp"
#include "dbus_names.hpp"

#include <sdbusplus/bus.hpp>

#include <string>
#include <string_view>

namespace tarvex::ipmi::firmware
{

namespace
{

constexpr const char* downloadService = "xyz.openbmc_project.Software.Download";
constexpr const char* tftpInterface = "xyz.openbmc_project.Common.TFTP";

} // namespace

unsigned char update(const std::string& serverAddress,
                     const std::string& fileName)
{
    auto bus = tarvex::compat::openSystemBus();
    // Armed first, so the image cannot be published before it is watched.
    monitorForSoftwareAvailable(firmwareWatchSeconds);
    // sd-bus takes a string up to its first zero byte: "fw.tar\0evil" would
    // fetch fw.tar, a file nobody asked for.
    if (fileName.find('\0') != std::string::npos)
    {
        return ccInvalidCommand;
    }
    auto download = bus.new_method_call(downloadService, softwarePath,
                                        tftpInterface, "DownloadViaTFTP");
    download.append(fileName, serverAddress);
    // sd-bus leaves out a string it refuses (D-Bus strings are UTF-8 without
    // noncharacters) and the message stays sendable, so the address alone
    // would go in the file name's place: refuse the download instead.
    if (download.get_signature() != std::string_view("ss"))
    {
        return ccInvalidCommand;
    }
    return dbus::send(bus, download) ? ccSuccess : ccInvalidCommand;
}

} // namespace tarvex::ipmi::firmware
