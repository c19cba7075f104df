/*
 * Waits for the reply and discards it, so only success or an sdbusplus exception counts.
 */
#include "dbus_call.hpp"

#include <sdbusplus/exception.hpp>

namespace tarvex::ipmi::dbus
{

bool send(sdbusplus::bus_t& bus, sdbusplus::message_t& message)
{
    try
    {
        bus.call(message);
    }
    catch (const sdbusplus::exception_t&)
    {
        return false;
    }
    return true;
}

} // namespace tarvex::ipmi::dbus
