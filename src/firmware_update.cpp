#include "firmware_update.hpp"

#include "dbus_names.hpp"
#include "image_watch.hpp"
#include "object_path.hpp"
#include "oem_command.hpp"
#include "startup.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <ipmid/api.hpp>
#include <sdbusplus/bus.hpp>
#include <sdbusplus/bus/match.hpp>
#include <sdbusplus/exception.hpp>
#include <sdbusplus/message.hpp>

#include <cstdint>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvex::ipmi
{

namespace
{

constexpr const char* downloadService = "xyz.openbmc_project.Software.Download";
constexpr const char* tftpInterface = "xyz.openbmc_project.Common.TFTP";
constexpr const char* requestedActivation = "RequestedActivation";
constexpr const char* activeRequest =
    "xyz.openbmc_project.Software.Activation.RequestedActivations.Active";
constexpr const char* imageAddedRule =
    "interface='org.freedesktop.DBus.ObjectManager',type='signal',"
    "member='InterfacesAdded',path='/xyz/openbmc_project/software'";

// Only the interface names matter; property values of other types are
// read past.
using InterfaceMap =
    std::map<std::string, std::map<std::string, std::variant<std::string>>>;

bool imageWatchActive = false;
std::unique_ptr<sdbusplus::bus::match_t> imageAddedMatch;
std::unique_ptr<boost::asio::steady_timer> imageWaitTimer;

// Numbers the watches, so that a timer or a match knows whether it still
// belongs to the watch that armed it. imageMatchWatch is the watch of the
// held match, 0 once it is released.
uint64_t imageWatch = 0;
uint64_t imageMatchWatch = 0;

void writeLine(const std::string& text)
{
    std::cout << text << std::endl;
}

void onImageWaitDone(uint64_t watch, const boost::system::error_code& ec)
{
    const ExpiryAction action = expiryAction(watch == imageWatch, ec);
    if (action.endWatch)
    {
        endImageWatch();
    }
    if (action.report)
    {
        writeLine(asyncWaitFailedLine(ec));
    }
}

void onImageAdded(uint64_t watch, sdbusplus::message_t& msg)
{
    // A released match may still see the rest of the batch being
    // dispatched before it is destroyed.
    if (watch != imageMatchWatch)
    {
        return;
    }
    writeLine("Match fired");
    // Nothing may unwind into the bus dispatch.
    try
    {
        softwareInterfaceAdded(msg);
    }
    catch (const std::exception&)
    {
        writeLine("-----softwareInterfaceAdded error");
    }
}

// Looks up the owner of a published image and activates it there. False
// when the lookup ended the watch, so no further entry is looked at.
bool lookUpAndActivate(const std::string& objectPath)
{
    try
    {
        auto bus = sdbusplus::bus::new_system();
        auto lookup = bus.new_method_call(mapperService, mapperPath,
                                          mapperInterface, "GetObject");
        lookup.append(objectPath, std::vector<std::string>{
                                      std::string(activationInterface)});
        auto reply = bus.call(lookup);
        ObjectServices services;
        reply.read(services);
        const auto service = soleService(services);
        if (!service)
        {
            endImageWatch();
            return false;
        }
        // Cancels the time limit; its handler then releases the match.
        imageWaitTimer.reset();
        activateImage(objectPath, *service);
        imageWatchActive = false;
    }
    catch (const sdbusplus::exception::SdBusError&)
    {
        writeLine("-----softwareInterfaceAdded error");
    }
    return true;
}

} // namespace

void monitorForSoftwareAvailable(int timeoutSeconds)
{
    if (imageWatchActive)
    {
        return;
    }
    const uint64_t watch = ++imageWatch;
    auto timer = std::make_unique<boost::asio::steady_timer>(*getIoContext());
    timer->expires_after(watchLimit(timeoutSeconds));
    timer->async_wait([watch](const boost::system::error_code& ec) {
        onImageWaitDone(watch, ec);
    });
    imageWaitTimer = std::move(timer);
    imageWatchActive = true;
    if (!connection)
    {
        // No shared bus was had at load time: only the time limit runs.
        writeLine("-----monitorForSoftwareAvailable error");
        return;
    }
    auto match = std::make_unique<sdbusplus::bus::match_t>(
        *connection, imageAddedRule,
        [watch](sdbusplus::message_t& msg) { onImageAdded(watch, msg); });
    imageAddedMatch = std::move(match);
    imageMatchWatch = watch;
}

void softwareInterfaceAdded(sdbusplus::message_t& msg)
{
    ObjectPath objectPath;
    InterfaceMap interfaces;
    try
    {
        msg.read(objectPath, interfaces);
    }
    catch (const sdbusplus::exception::SdBusError&)
    {
        writeLine("-----softwareInterfaceAdded malformed signal");
        return;
    }
    for (const auto& entry : interfaces)
    {
        if (!isActivationInterface(entry.first))
        {
            continue;
        }
        if (!lookUpAndActivate(objectPath.str))
        {
            return;
        }
    }
}

void activateImage(const std::string& objectPath, const std::string& service)
{
    auto bus = sdbusplus::bus::new_system();
    auto set = bus.new_method_call(service.c_str(), objectPath.c_str(),
                                   propertiesInterface, "Set");
    set.append(std::string(activationInterface),
               std::string(requestedActivation),
               std::variant<std::string>(activeRequest));
    try
    {
        bus.call(set);
    }
    catch (const sdbusplus::exception::SdBusError&)
    {
        writeLine("-----activateImage error");
    }
}

void endImageWatch()
{
    imageWatchActive = false;
    imageMatchWatch = 0;
    if (imageAddedMatch)
    {
        // This may run inside the match's own callback: the match is
        // destroyed once the bus dispatch has returned to the event loop.
        std::shared_ptr<sdbusplus::bus::match_t> retired(
            std::move(imageAddedMatch));
        boost::asio::post(*getIoContext(), [retired]() {});
    }
}

unsigned char TarvexCmdControl::updateFirmware(const std::string& serverAddress,
                                               const std::string& fileName)
{
    auto bus = sdbusplus::bus::new_system();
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
    try
    {
        bus.call(download);
    }
    catch (const sdbusplus::exception::SdBusError&)
    {
        return ccInvalidCommand;
    }
    return ccSuccess;
}

} // namespace tarvex::ipmi
