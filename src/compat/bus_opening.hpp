#pragma once

#include <sdbusplus/bus.hpp>
#include <sdbusplus/exception.hpp>

#include <type_traits>

namespace tarvex::compat
{

// A connection to the system bus, or, when none can be made, a bus whose
// every call fails (the first one throws SdBusError). sdbusplus up to 2023
// gives the latter from new_system() itself; later ones throw from
// new_system(). The provider keeps one behaviour on both: a handler's
// failure to reach the bus shows at its first call, where it is handled.
inline sdbusplus::bus_t openSystemBus()
{
    try
    {
        return sdbusplus::bus::new_system();
    }
    catch (const sdbusplus::exception::SdBusError&)
    {
        return sdbusplus::bus_t(nullptr, std::false_type{});
    }
}

// The same for the thread's shared default connection (new_default()).
inline sdbusplus::bus_t openDefaultBus()
{
    try
    {
        return sdbusplus::bus::new_default();
    }
    catch (const sdbusplus::exception::SdBusError&)
    {
        return sdbusplus::bus_t(nullptr, std::false_type{});
    }
}

} // namespace tarvex::compat
