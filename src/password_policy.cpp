#include "password_policy.hpp"

#include "compat/bus_opening.hpp"
#include "completion_code.hpp"
#include "dbus_call.hpp"

#include <phosphor-logging/lg2.hpp>
#include <sdbusplus/bus.hpp>

#include <cstdint>
#include <optional>

namespace tarvex::ipmi::password_policy
{

namespace
{

constexpr const char* userManagerService = "xyz.openbmc_project.User.Manager";
constexpr const char* userManagerPath = "/xyz/openbmc_project/user";
constexpr const char* accountPolicyInterface =
    "xyz.openbmc_project.User.AccountPolicy";
constexpr const char* complexityProperty = "PasswordComplexity";
constexpr const char* minLengthProperty = "MinPasswordLength";

// One property of the account policy, over a connection of its own.
std::optional<uint8_t> getPolicyProperty(const char* property)
{
    auto bus = tarvex::compat::openSystemBus();
    return dbus::getProperty<uint8_t>(bus, userManagerService, userManagerPath,
                                      accountPolicyInterface, property);
}

bool setPolicyProperty(const char* property, uint8_t value)
{
    auto bus = tarvex::compat::openSystemBus();
    return dbus::setProperty(bus, userManagerService, userManagerPath,
                             accountPolicyInterface, property, value);
}

} // namespace

unsigned char get(uint8_t* complexity, uint8_t* minLength)
{
    const auto level = getPolicyProperty(complexityProperty);
    if (!level)
    {
        return ccInvalidCommand;
    }
    *complexity = *level;
    const auto length = getPolicyProperty(minLengthProperty);
    if (!length)
    {
        return ccInvalidCommand;
    }
    *minLength = *length;
    return ccSuccess;
}

unsigned char set(uint8_t complexity, uint8_t minLength)
{
    PasswordPolicy current;
    if (get(&current.complexity, &current.minLength) != ccSuccess)
    {
        return ccInvalidCommand;
    }

    // Compared as the client sent them, before they are brought into range.
    if (current == PasswordPolicy{complexity, minLength})
    {
        return ccSuccess;
    }

    const PasswordPolicy wanted = clampPasswordPolicy(complexity, minLength);
    if (!setPolicyProperty(complexityProperty, wanted.complexity))
    {
        return ccInvalidCommand;
    }
    if (!setPolicyProperty(minLengthProperty, wanted.minLength))
    {
        // The user manager holds the two as separate properties: a refused
        // length (a user manager with a higher floor refuses 6 and 7) must
        // not leave the new level with the old length behind an answer that
        // says nothing changed.
        if (wanted.complexity != current.complexity &&
            !setPolicyProperty(complexityProperty, current.complexity))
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

} // namespace tarvex::ipmi::password_policy
