// A provider loaded before libtarvex that already serves the MCU object's
// interface as a fallback at its path on the daemon's default bus. sd-bus
// refuses a plain object of that interface there (-EPROTOTYPE), so
// libtarvex's set-up fails while it adds its object, after it owns the
// name.
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace
{

struct SlotDeleter
{
    void operator()(sd_bus_slot* slot) const noexcept
    {
        sd_bus_slot_unref(slot);
    }
};

const sd_bus_vtable emptyVtable[] = {SD_BUS_VTABLE_START(0), SD_BUS_VTABLE_END};

std::unique_ptr<sd_bus_slot, SlotDeleter> served;

__attribute__((constructor)) void serveMcuInterface()
{
    sd_bus* bus = nullptr;
    int r = sd_bus_default(&bus);
    if (r >= 0)
    {
        sd_bus_slot* slot = nullptr;
        r = sd_bus_add_fallback_vtable(
            bus, &slot, "/xyz/openbmc_project/state/mcu",
            "xyz.openbmc_project.State.mcu", emptyVtable, nullptr, nullptr);
        served.reset(slot);
        sd_bus_unref(bus);
    }
    std::printf("vtable squatter: %s\n", r < 0 ? std::strerror(-r) : "serving");
    // The daemon's stdout is a file, so nothing would show before exit.
    std::fflush(stdout);
}

} // namespace
