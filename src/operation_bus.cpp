#include "operation_bus.hpp"

#include "compat/bus_opening.hpp"

#include <systemd/sd-bus.h>

#include <memory>

#ifndef TARVEX_SHARED_OPERATION_BUS
#define TARVEX_SHARED_OPERATION_BUS 0
#endif

namespace tarvex::ipmi
{

#if TARVEX_SHARED_OPERATION_BUS

namespace
{

struct FlushCloseUnref
{
    void operator()(sd_bus* bus) const
    {
        sd_bus_flush_close_unref(bus);
    }
};

// The one connection; closed when the provider is unloaded.
std::unique_ptr<sd_bus, FlushCloseUnref> held;

// Nothing else reads this connection, so what arrives between operations
// would pile up in its queue; reading it here also notices a socket the bus
// daemon closed. Bounded, so that a peer flooding it cannot hold the thread.
constexpr int maxDrainedPerOperation = 256;

void drain(sd_bus* bus)
{
    for (int i = 0; i < maxDrainedPerOperation; ++i)
    {
        if (sd_bus_process(bus, nullptr) <= 0)
        {
            return;
        }
    }
}

} // namespace

sdbusplus::bus_t operationBus()
{
    if (held)
    {
        drain(held.get());
    }
    if (!held || sd_bus_is_open(held.get()) <= 0)
    {
        sd_bus* bus = nullptr;
        // On failure bus stays null: this operation's calls fail, the next
        // operation tries again.
        sd_bus_open_system(&bus);
        held.reset(bus);
    }
    // A reference of the handle's own: dropping it leaves the connection.
    return sdbusplus::bus_t(held.get());
}

#else

sdbusplus::bus_t operationBus()
{
    return tarvex::compat::openSystemBus();
}

#endif

} // namespace tarvex::ipmi
