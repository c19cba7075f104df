#include "power.hpp"

#include "compat/bus_opening.hpp"
#include "completion_code.hpp"
#include "dbus_call.hpp"
#include "dbus_names.hpp"
#include "object_path.hpp"

#include <sdbusplus/bus.hpp>

#include <cstdint>
#include <map>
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

} // namespace

unsigned char setThreshold(uint16_t value, const std::string& property)
{
    auto bus = tarvex::compat::openSystemBus();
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
    auto bus = tarvex::compat::openSystemBus();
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

    const auto paths = dbus::callFor<std::vector<std::string>>(
        bus, mapperService, mapperPath, mapperInterface, "GetSubTreePaths",
        std::string(powerSensorTree), int32_t{0},
        std::vector<std::string>{sensorValueInterface});
    if (!paths)
    {
        return ccInvalidCommand;
    }

    // Added up as read and converted once, so fractions of several sensors
    // still count; one unreadable sensor fails the whole reading.
    double sum = 0.0;
    for (const auto& path : *paths)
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
