#pragma once

#include "sdbusplus/exception.hpp"

#include <cerrno>

namespace sdbusplus
{
namespace details
{

/** The result of an sd_bus_emit_* call: sd-bus declines InterfacesAdded
 *  and InterfacesRemoved with -ESRCH when no object manager covers the
 *  path, which is not the caller's failure; any other error throws. */
inline void checkEmit(int r, const char* what)
{
    if (r < 0 && r != -ESRCH)
    {
        throw exception::SdBusError(-r, what);
    }
}

} // namespace details
} // namespace sdbusplus
