#pragma once

#include <systemd/sd-bus.h>

#include <sdbusplus/sdbus.hpp>
#include <sdbusplus/slot.hpp>

#include <type_traits>
#include <utility>

namespace bridge
{

// An sdbusplus::slot_t that owns a slot sd-bus handed out. The owning
// constructor took the slot alone (an rvalue) up to mid 2023; since, it also
// takes the interface that releases it, which for a plain sd-bus slot is
// sdbusplus's own.
template <typename Slot = sdbusplus::slot_t>
Slot adoptSlot(sd_bus_slot* raw)
{
    if constexpr (std::is_constructible_v<Slot, sd_bus_slot*,
                                          sdbusplus::SdBusInterface*>)
    {
        return Slot(raw, &sdbusplus::sdbus_impl);
    }
    else
    {
        return Slot(std::move(raw));
    }
}

} // namespace bridge
