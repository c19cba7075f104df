#include "factory_reset.hpp"

#include "compat/bus_opening.hpp"
#include "completion_code.hpp"
#include "dbus_call.hpp"
#include "dbus_names.hpp"

#include <sdbusplus/bus.hpp>

#include <cstdint>
#include <string>

namespace tarvex::ipmi::factory_reset
{

namespace
{

constexpr const char* updaterService =
    "xyz.openbmc_project.Software.BMC.Updater";
constexpr const char* factoryResetInterface =
    "xyz.openbmc_project.Common.FactoryReset";

constexpr const char* bmcStateService = "xyz.openbmc_project.State.BMC";
constexpr const char* bmcStatePath = "/xyz/openbmc_project/state/bmc0";
constexpr const char* bmcStateInterface = "xyz.openbmc_project.State.BMC";
constexpr const char* transitionProperty = "RequestedBMCTransition";
constexpr const char* rebootTransition =
    "xyz.openbmc_project.State.BMC.Transition.Reboot";

} // namespace

unsigned char request(uint8_t selector)
{
    // Only selector 0 asks for anything; the others are accepted as no-ops.
    if (selector != 0)
    {
        return ccSuccess;
    }

    auto bus = tarvex::compat::openSystemBus();
    if (!dbus::call(bus, updaterService, softwarePath, factoryResetInterface,
                    "Reset"))
    {
        return ccInvalidCommand;
    }
    // Rebooting is asked for only once the updater has taken the reset.
    if (!dbus::setProperty(bus, bmcStateService, bmcStatePath,
                           bmcStateInterface, transitionProperty,
                           std::string(rebootTransition)))
    {
        return ccInvalidCommand;
    }
    return ccSuccess;
}

} // namespace tarvex::ipmi::factory_reset
