#pragma once

#include <sdbusplus/message.hpp>

#include <string>

namespace tarvex::ipmi
{

// How long a watch armed by a firmware-update request waits for its image.
inline constexpr int firmwareWatchSeconds = 600;

// The exported entry points of the image watch (image_watch.cpp), called
// by other providers and tests as they always were.

// Starts watching for a published image, limited to `timeoutSeconds`,
// unless a watch is running. Returns at once; the limit runs on the host
// daemon's event loop, the same thread that serves requests.
void monitorForSoftwareAvailable(int timeoutSeconds);

// Evaluates one InterfacesAdded signal of the software manager: an object
// carrying the Activation interface is looked up and activated. Writes its
// diagnostics to standard output and throws nothing for a bus error.
void softwareInterfaceAdded(sdbusplus::message_t& msg);

// Sets the image's RequestedActivation to Active on `service`.
void activateImage(const std::string& objectPath, const std::string& service);

// Ends the running watch: clears the flag and releases the match.
void endImageWatch();

// The firmware-update back-end (OEM 04).
namespace firmware
{

// Arms the image watch, then asks the download service to fetch
// `fileName` from `serverAddress` over TFTP, on the operation's connection
// (operation_bus.hpp): 0x00 when it took the request, 0xC1 when the call fails
// or the name cannot be sent as it is.
unsigned char update(const std::string& serverAddress,
                     const std::string& fileName);

} // namespace firmware

} // namespace tarvex::ipmi
