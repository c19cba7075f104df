#include "image_watch.hpp"

#include "dbus_call.hpp"
#include "dbus_names.hpp"
#include "firmware_update.hpp"
#include "object_path.hpp"
#include "operation_bus.hpp"
#include "startup.hpp"
#include "watch_decisions.hpp"

#include <boost/asio/post.hpp>
#include <ipmid/api.hpp>
#include <sdbusplus/bus.hpp>
#include <sdbusplus/exception.hpp>

#include <cstdio>
#include <exception>
#include <map>
#include <variant>
#include <vector>

namespace tarvex::ipmi
{

namespace
{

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

// The watcher's lines are read by operators and tests as they stand, each
// one flushed as it is written. Through stdio, which the standard streams
// write to as well.
void writeLine(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

ImageWatch theWatch;

} // namespace

ImageWatch& imageWatch()
{
    return theWatch;
}

void ImageWatch::arm(int timeoutSeconds)
{
    if (armed)
    {
        return;
    }
    const uint64_t armedWatch = ++watch;
    auto limit = std::make_unique<boost::asio::steady_timer>(*getIoContext());
    limit->expires_after(watchLimit(timeoutSeconds));
    limit->async_wait([this, armedWatch](const boost::system::error_code& ec) {
        onWaitDone(armedWatch, ec);
    });
    timer = std::move(limit);
    armed = true;
    if (!connection)
    {
        // No shared bus was had at load time: only the time limit runs.
        writeLine("-----monitorForSoftwareAvailable error");
        return;
    }
    match = std::make_unique<sdbusplus::bus::match_t>(
        *connection, imageAddedRule,
        [this, armedWatch](sdbusplus::message_t& msg) {
            onMatch(armedWatch, msg);
        });
    matchWatch = armedWatch;
}

void ImageWatch::end()
{
    armed = false;
    matchWatch = 0;
    if (match)
    {
        // This may run inside the match's own callback: the match is
        // destroyed once the bus dispatch has returned to the event loop.
        std::shared_ptr<sdbusplus::bus::match_t> retired(std::move(match));
        boost::asio::post(*getIoContext(), [retired]() {});
    }
}

void ImageWatch::onAdded(sdbusplus::message_t& msg)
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

void ImageWatch::onWaitDone(uint64_t armedWatch,
                            const boost::system::error_code& ec)
{
    const ExpiryAction action = expiryAction(armedWatch == watch, ec);
    if (action.endWatch)
    {
        end();
    }
    if (action.report)
    {
        writeLine(asyncWaitFailedLine(ec));
    }
}

void ImageWatch::onMatch(uint64_t armedWatch, sdbusplus::message_t& msg)
{
    // A released match may still see the rest of the batch being
    // dispatched before it is destroyed.
    if (armedWatch != matchWatch)
    {
        return;
    }
    writeLine("Match fired");
    // Nothing may unwind into the bus dispatch.
    try
    {
        onAdded(msg);
    }
    catch (const std::exception&)
    {
        writeLine("-----softwareInterfaceAdded error");
    }
}

// Looks up the owner of a published image and activates it there. False
// when the lookup ended the watch, so no further entry is looked at.
bool ImageWatch::lookUpAndActivate(const std::string& objectPath)
{
    try
    {
        auto bus = operationBus();
        const auto services = dbus::callFor<ObjectServices>(
            bus, mapperService, mapperPath, mapperInterface, "GetObject",
            objectPath,
            std::vector<std::string>{std::string(activationInterface)});
        if (!services)
        {
            writeLine("-----softwareInterfaceAdded error");
            return true;
        }
        const auto service = soleService(*services);
        if (!service)
        {
            end();
            return false;
        }
        // Cancels the time limit; its handler then releases the match.
        timer.reset();
        activateImage(objectPath, *service);
        armed = false;
    }
    catch (const sdbusplus::exception::SdBusError&)
    {
        writeLine("-----softwareInterfaceAdded error");
    }
    return true;
}

void monitorForSoftwareAvailable(int timeoutSeconds)
{
    imageWatch().arm(timeoutSeconds);
}

void softwareInterfaceAdded(sdbusplus::message_t& msg)
{
    imageWatch().onAdded(msg);
}

void activateImage(const std::string& objectPath, const std::string& service)
{
    auto bus = operationBus();
    if (!dbus::setProperty(bus, service, objectPath,
                           std::string(activationInterface),
                           requestedActivation, std::string(activeRequest)))
    {
        writeLine("-----activateImage error");
    }
}

void endImageWatch()
{
    imageWatch().end();
}

} // namespace tarvex::ipmi
