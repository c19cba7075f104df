#include "power.hpp"

#include "dbus_names.hpp"
#include "object_path.hpp"
#include "oem_command.hpp"

#include <sdbusplus/bus.hpp>
#include <sdbusplus/exception.hpp>
#include <sdbusplus/message.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace tarvex::ipmi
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

unsigned char TarvexCmdControl::setPowerThdProperty(uint16_t value,
                                                    const std::string& property)
{
    auto bus = sdbusplus::bus::new_system();

    auto set = bus.new_method_call(inbandService, inbandPath,
                                   propertiesInterface, "Set");
    set.append(inbandInterface, property, std::variant<uint16_t>(value));
    try
    {
        bus.call(set);
    }
    catch (const sdbusplus::exception_t&)
    {
        return ccInvalidCommand;
    }

    // The property is written by now; a refused SetPower leaves it so.
    auto setPower = bus.new_method_call(inbandService, inbandPath,
                                        inbandInterface, "SetPower");
    setPower.append(value);
    try
    {
        bus.call(setPower);
    }
    catch (const sdbusplus::exception_t&)
    {
        return ccInvalidCommand;
    }
    return ccSuccess;
}

unsigned char TarvexCmdControl::getPowerThdProperty(uint16_t* value,
                                                    const std::string& property)
{
    auto bus = sdbusplus::bus::new_system();

    auto getAll = bus.new_method_call(inbandService, inbandPath,
                                      propertiesInterface, "GetAll");
    getAll.append(inbandInterface);
    std::map<std::string, std::variant<uint16_t>> properties;
    try
    {
        auto reply = bus.call(getAll);
        reply.read(properties);
    }
    catch (const sdbusplus::exception_t&)
    {
        return ccInvalidCommand;
    }

    // A threshold the service does not publish reads as 0.
    auto found = properties.find(property);
    *value = found == properties.end() ? 0 : std::get<uint16_t>(found->second);
    return ccSuccess;
}

unsigned char TarvexCmdControl::getPower(uint16_t* power,
                                         const std::string& property)
{
    // The thread's default connection: only our reference to it is dropped.
    auto bus = sdbusplus::bus::new_default();

    auto subTree = bus.new_method_call(mapperService, mapperPath,
                                       mapperInterface, "GetSubTreePaths");
    subTree.append(powerSensorTree, int32_t{0},
                   std::vector<std::string>{sensorValueInterface});
    std::vector<std::string> paths;
    try
    {
        auto reply = bus.call(subTree);
        reply.read(paths);
    }
    catch (const sdbusplus::exception_t&)
    {
        return ccInvalidCommand;
    }

    if (paths.empty())
    {
        *power = 0;
        return ccSuccess;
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
        auto get = bus.new_method_call(psuSensorService, path.c_str(),
                                       propertiesInterface, "Get");
        get.append(sensorValueInterface, property);
        std::variant<double> reading;
        try
        {
            auto reply = bus.call(get);
            reply.read(reading);
        }
        catch (const sdbusplus::exception_t&)
        {
            return ccInvalidCommand;
        }
        sum += std::get<double>(reading);
    }

    *power = powerFromSum(sum);
    return ccSuccess;
}

} // namespace tarvex::ipmi
