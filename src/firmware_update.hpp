#pragma once

#include <sdbusplus/message.hpp>

#include <string>

namespace tarvex::ipmi
{

// How long a watch armed by a firmware-update request waits for its image.
inline constexpr int firmwareWatchSeconds = 600;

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

} // namespace tarvex::ipmi
