#include "after_reply.hpp"

#include "service_control.hpp"

#include <boost/asio/steady_timer.hpp>
#include <ipmid/api.hpp>
#include <phosphor-logging/lg2.hpp>

#include <exception>
#include <memory>

namespace tarvex::ipmi
{

namespace
{

void runLater(AfterReplyWork work)
{
    auto timer = std::make_shared<boost::asio::steady_timer>(*::getIoContext(),
                                                             afterReplyDelay);
    // The pending handler owns its timer: it lives until it has run, or
    // until the host's io context is destroyed at exit.
    timer->async_wait([timer, work = std::move(work)](
                          const boost::system::error_code& ec) {
        if (ec)
        {
            return;
        }
        try
        {
            if (!work())
            {
                lg2::error("Switching IPMI over LAN off: a unit did not stop "
                           "after the answer was sent");
            }
        }
        catch (const std::exception& e)
        {
            // Nothing may escape into the host's event loop.
            lg2::error("Switching IPMI over LAN off failed after the answer: "
                       "{ERROR}",
                       "ERROR", e.what());
        }
    });
}

} // namespace

void installAfterReplyRunner()
{
    setAfterReplyRunner(runLater);
}

} // namespace tarvex::ipmi
