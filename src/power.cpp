#include "power.hpp"

#include "compat/bus_opening.hpp"
#include "completion_code.hpp"
#include "dbus_call.hpp"
#include "dbus_names.hpp"
#include "object_path.hpp"
#include "operation_bus.hpp"

#include <sdbusplus/bus.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarvex::ipmi::power
{

namespace
{

constexpr const char* powerSensorTree = "/xyz/openbmc_project/sensors/power";
constexpr const char* sensorValueInterface = "xyz.openbmc_project.Sensor.Value";
constexpr const char* psuSensorService = "xyz.openbmc_project.PSUSensor";

constexpr const char* inbandService = "xyz.openbmc_project.Smbios.MDR_V2";
constexpr const char* inbandPath = "/xyz/openbmc_project/Smbios/InbandService";
constexpr const char* inbandInterface = "xyz.openbmc_project.Inband.Inband";

std::optional<std::vector<std::string>> subtreePaths(sdbusplus::bus_t& bus,
                                                     const std::string& tree)
{
    return dbus::callFor<std::vector<std::string>>(
        bus, mapperService, mapperPath, mapperInterface, "GetSubTreePaths",
        tree, int32_t{0}, std::vector<std::string>{sensorValueInterface});
}

} // namespace

std::vector<std::string> inPowerTree(const std::vector<std::string>& paths)
{
    const std::string prefix = std::string(powerSensorTree) + "/";
    std::vector<std::string> kept;
    for (const auto& path : paths)
    {
        if (path.starts_with(prefix))
        {
            kept.push_back(path);
        }
    }
    return kept;
}

unsigned char setThreshold(uint16_t value, const std::string& property)
{
    auto bus = operationBus();
    if (!dbus::setProperty(bus, inbandService, inbandPath, inbandInterface,
                           property, value))
    {
        return ccInvalidCommand;
    }
    // The property is written by now; a refused SetPower leaves it so.
    if (!dbus::call(bus, inbandService, inbandPath, inbandInterface, "SetPower",
                    value))
    {
        return ccInvalidCommand;
    }
    return ccSuccess;
}

unsigned char getThreshold(uint16_t* value, const std::string& property)
{
    auto bus = operationBus();
    using Properties = std::map<std::string, std::variant<uint16_t>>;
    const auto properties = dbus::callFor<Properties>(
        bus, inbandService, inbandPath, propertiesInterface, "GetAll",
        std::string(inbandInterface));
    if (!properties)
    {
        return ccInvalidCommand;
    }
    // A threshold the service does not publish reads as 0.
    auto found = properties->find(property);
    *value = found == properties->end() ? 0 : std::get<uint16_t>(found->second);
    return ccSuccess;
}

unsigned char getReading(uint16_t* power, const std::string& property)
{
    // The thread's default connection: only our reference to it is dropped.
    auto bus = tarvex::compat::openDefaultBus();

    // Asked from the root and kept to the power tree: the mapper forgets a
    // node no service lists interfaces on whenever any peer leaves the bus
    // (netipmid, when IPMI over LAN is switched off), and a query under a
    // forgotten node fails though its sensors are still there. The root
    // is never forgotten.
    const auto all = subtreePaths(bus, "/");
    if (!all)
    {
        return ccInvalidCommand;
    }
    auto paths = inPowerTree(*all);
    // None found: asked under the tree itself, as ever, for the answer a
    // board without power sensors gets (the mapper refuses a tree it does
    // not know, and answers none for one it knows).
    if (paths.empty() && !subtreePaths(bus, powerSensorTree))
    {
        return ccInvalidCommand;
    }

    // Added up as read and converted once, so fractions of several sensors
    // still count; one unreadable sensor fails the whole reading.
    double sum = 0.0;
    for (const auto& path : paths)
    {
        if (!isInputPowerSensor(ObjectPath(path).filename()))
        {
            continue;
        }
        const auto reading = dbus::getProperty<double>(
            bus, psuSensorService, path, sensorValueInterface, property);
        if (!reading)
        {
            return ccInvalidCommand;
        }
        sum += *reading;
    }

    *power = powerFromSum(sum);
    return ccSuccess;
}

} // namespace tarvex::ipmi::power
