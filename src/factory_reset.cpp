#include "dbus_names.hpp"
#include "oem_command.hpp"

#include <sdbusplus/bus.hpp>
#include <sdbusplus/exception.hpp>
#include <sdbusplus/message.hpp>

#include <cstdint>
#include <string>
#include <variant>

namespace tarvex::ipmi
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

unsigned char TarvexCmdControl::setFactoryReset(uint8_t selector)
{
    // Only selector 0 asks for anything; the others are accepted as no-ops.
    if (selector != 0)
    {
        return ccSuccess;
    }

    auto bus = sdbusplus::bus::new_system();

    auto reset = bus.new_method_call(updaterService, softwarePath,
                                     factoryResetInterface, "Reset");
    try
    {
        bus.call(reset);
    }
    catch (const sdbusplus::exception_t&)
    {
        return ccInvalidCommand;
    }

    // Rebooting is asked for only once the updater has taken the reset.
    auto reboot = bus.new_method_call(bmcStateService, bmcStatePath,
                                      propertiesInterface, "Set");
    reboot.append(bmcStateInterface, transitionProperty,
                  std::variant<std::string>(rebootTransition));
    try
    {
        bus.call(reboot);
    }
    catch (const sdbusplus::exception_t&)
    {
        return ccInvalidCommand;
    }
    return ccSuccess;
}

} // namespace tarvex::ipmi
