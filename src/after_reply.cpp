#include "after_reply.hpp"

#include "after_reply_stops.hpp"
#include "service_control.hpp"

#include <ipmid/api.hpp>
#include <phosphor-logging/lg2.hpp>

namespace tarvex::ipmi
{

void installAfterReplyRunner()
{
    setDeferredStops(
        AfterReplyStops::create(*::getIoContext(), [](const std::string& unit) {
            lg2::error("Switching IPMI over LAN off: a unit did not stop "
                       "after the answer was sent",
                       "UNIT", unit);
        }));
}

} // namespace tarvex::ipmi
