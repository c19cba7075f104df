#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <sdbusplus/bus/match.hpp>
#include <sdbusplus/message.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace tarvex::ipmi
{

// The watch a firmware-update request arms for the image it asked for: a
// match on the software manager's InterfacesAdded on the shared connection
// and a time limit on the host daemon's event loop, the same thread that
// serves requests. The provider has one (the exported entry points in
// firmware_update.hpp call it); its diagnostics are whole lines on
// standard output.
class ImageWatch
{
  public:
    // Starts watching, limited to `timeoutSeconds`, unless a watch is
    // armed. Without the shared connection only the time limit runs.
    void arm(int timeoutSeconds);

    // Ends the running watch: clears the flag and releases the match, also
    // from inside the match's own callback.
    void end();

    // One InterfacesAdded signal: an object carrying the Activation
    // interface is looked up and activated. Throws nothing for a bus error.
    void onAdded(sdbusplus::message_t& msg);

  private:
    void onWaitDone(uint64_t armedWatch, const boost::system::error_code& ec);
    void onMatch(uint64_t armedWatch, sdbusplus::message_t& msg);
    bool lookUpAndActivate(const std::string& objectPath);

    bool armed = false;
    std::unique_ptr<sdbusplus::bus::match_t> match;
    std::unique_ptr<boost::asio::steady_timer> timer;
    // Numbers the watches, so that a timer or a match knows whether it
    // still belongs to the watch that armed it. matchWatch is the watch of
    // the held match, 0 once it is released.
    uint64_t watch = 0;
    uint64_t matchWatch = 0;
};

// The provider's one watch.
ImageWatch& imageWatch();

} // namespace tarvex::ipmi
