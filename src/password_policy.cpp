#include "password_policy.hpp"

#include "dbus_names.hpp"
#include "oem_command.hpp"

#include <phosphor-logging/lg2.hpp>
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

constexpr const char* userManagerService = "xyz.openbmc_project.User.Manager";
constexpr const char* userManagerPath = "/xyz/openbmc_project/user";
constexpr const char* accountPolicyInterface =
    "xyz.openbmc_project.User.AccountPolicy";
constexpr const char* complexityProperty = "PasswordComplexity";
constexpr const char* minLengthProperty = "MinPasswordLength";

} // namespace

unsigned char getPasswordPorperty(std::string property, uint8_t& value)
{
    auto bus = sdbusplus::bus::new_system();

    auto get = bus.new_method_call(userManagerService, userManagerPath,
                                   propertiesInterface, "Get");
    get.append(accountPolicyInterface, property);
    std::variant<uint8_t> held;
    try
    {
        auto reply = bus.call(get);
        reply.read(held);
    }
    catch (const sdbusplus::exception_t&)
    {
        return ccInvalidCommand;
    }
    value = std::get<uint8_t>(held);
    return ccSuccess;
}

unsigned char setPasswordPorperty(std::string property, uint8_t value)
{
    auto bus = sdbusplus::bus::new_system();

    auto set = bus.new_method_call(userManagerService, userManagerPath,
                                   propertiesInterface, "Set");
    set.append(accountPolicyInterface, property, std::variant<uint8_t>(value));
    try
    {
        bus.call(set);
    }
    catch (const sdbusplus::exception_t&)
    {
        return ccInvalidCommand;
    }
    return ccSuccess;
}

unsigned char TarvexCmdControl::getUserPasswordComplexity(uint8_t* complexity,
                                                          uint8_t* minLength)
{
    uint8_t value = 0;
    if (getPasswordPorperty(complexityProperty, value) != ccSuccess)
    {
        return ccInvalidCommand;
    }
    *complexity = value;
    if (getPasswordPorperty(minLengthProperty, value) != ccSuccess)
    {
        return ccInvalidCommand;
    }
    *minLength = value;
    return ccSuccess;
}

unsigned char TarvexCmdControl::setUserPasswordComplexity(uint8_t complexity,
                                                          uint8_t minLength)
{
    PasswordPolicy current;
    if (getPasswordPorperty(complexityProperty, current.complexity) !=
            ccSuccess ||
        getPasswordPorperty(minLengthProperty, current.minLength) != ccSuccess)
    {
        return ccInvalidCommand;
    }

    // Compared as the client sent them, before they are brought into range.
    if (current == PasswordPolicy{complexity, minLength})
    {
        return ccSuccess;
    }

    const PasswordPolicy wanted = clampPasswordPolicy(complexity, minLength);
    if (setPasswordPorperty(complexityProperty, wanted.complexity) != ccSuccess)
    {
        return ccInvalidCommand;
    }
    if (setPasswordPorperty(minLengthProperty, wanted.minLength) != ccSuccess)
    {
        // The user manager holds the two as separate properties: a refused
        // length (a user manager with a higher floor refuses 6 and 7) must
        // not leave the new level with the old length behind an answer that
        // says nothing changed.
        if (wanted.complexity != current.complexity &&
            setPasswordPorperty(complexityProperty, current.complexity) !=
                ccSuccess)
        {
            lg2::error("Password policy half applied: the minimum length "
                       "{LENGTH} was refused and the complexity level could "
                       "not be put back from {LEVEL} to {OLD_LEVEL}",
                       "LENGTH", wanted.minLength, "LEVEL", wanted.complexity,
                       "OLD_LEVEL", current.complexity);
        }
        return ccInvalidCommand;
    }
    return ccSuccess;
}

} // namespace tarvex::ipmi
