#pragma once

// The image watch's decisions, apart from its bus and timer so that unit
// tests reach them directly; the watch itself is image_watch.cpp.

#include <boost/system/error_code.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::ipmi
{

// The interface a published image carries while it can be activated.
inline constexpr std::string_view activationInterface =
    "xyz.openbmc_project.Software.Activation";

// Only the exact name counts: interface names are case-sensitive on the
// bus, so a name that differs in case or length belongs to someone else.
bool isActivationInterface(std::string_view name);

// The object mapper's GetObject answer: service name to its interfaces.
using ObjectServices = std::map<std::string, std::vector<std::string>>;

// The service to activate the image on: the only one the mapper names.
// None when it names no service or several, since then the image's owner
// is not known.
std::optional<std::string> soleService(const ObjectServices& services);

// What the watch timer's completion handler does.
struct ExpiryAction
{
    bool endWatch;
    bool report;
};

// `ownWatch` tells whether the timer was armed by the newest watch. Expiry
// and cancellation of that timer end the watch quietly; a timer of an
// earlier watch never ends a newer one. Any other wait error is reported,
// whichever watch it belongs to.
ExpiryAction expiryAction(bool ownWatch, const boost::system::error_code& ec);

// The line written for a failed wait: the text, then "category:number".
std::string asyncWaitFailedLine(const boost::system::error_code& ec);

// A watch's time limit, counted in 64-bit nanoseconds so that any int of
// seconds fits; zero or less expires at once.
std::chrono::nanoseconds watchLimit(int timeoutSeconds);

} // namespace tarvex::ipmi
