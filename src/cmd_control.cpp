/*
 * Each method hands its arguments on unchanged and returns the callee's completion code as it
 * comes. The class keeps no data, so calls share nothing through it and need no order among
 * themselves. Nothing is checked or caught here: ranges, property names and output pointers reach
 * the back-end as the caller gave them, and an exception would pass straight through.
 */
#include "cmd_control.hpp"

#include "factory_reset.hpp"
#include "firmware_update.hpp"
#include "password_policy.hpp"
#include "power.hpp"
#include "service_control.hpp"

namespace tarvex::ipmi
{

unsigned char TarvexCmdControl::setPowerThdProperty(uint16_t value,
                                                    const std::string& property)
{
    return power::setThreshold(value, property);
}

unsigned char TarvexCmdControl::getPowerThdProperty(uint16_t* value,
                                                    const std::string& property)
{
    return power::getThreshold(value, property);
}

unsigned char TarvexCmdControl::getPower(uint16_t* power,
                                         const std::string& property)
{
    return power::getReading(power, property);
}

unsigned char TarvexCmdControl::setFactoryReset(uint8_t selector)
{
    return factory_reset::request(selector);
}

unsigned char TarvexCmdControl::updateFirmware(const std::string& serverAddress,
                                               const std::string& fileName)
{
    return firmware::update(serverAddress, fileName);
}

// Both results come back through the pointers; the returned byte is only the completion code.
unsigned char TarvexCmdControl::getProtocolState(ProtocolType type, bool* state,
                                                 uint16_t* port)
{
    return services::getState(type, state, port);
}

unsigned char TarvexCmdControl::setProtocolState(ProtocolType type, bool enable)
{
    return services::setState(type, enable);
}

unsigned char TarvexCmdControl::setProtocolPort(ProtocolType type,
                                                uint16_t port)
{
    return services::setPort(type, port);
}

unsigned char TarvexCmdControl::getUserPasswordComplexity(uint8_t* complexity,
                                                          uint8_t* minLength)
{
    return password_policy::get(complexity, minLength);
}

// Both arguments are uint8_t, so swapping them would still compile; keep complexity first and
// minLength second, as in the getter.
unsigned char TarvexCmdControl::setUserPasswordComplexity(uint8_t complexity,
                                                          uint8_t minLength)
{
    return password_policy::set(complexity, minLength);
}

} // namespace tarvex::ipmi
