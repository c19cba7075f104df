#pragma once

#include <cstdint>
#include <string>

namespace tarvex::ipmi
{

// A complexity level with the minimum password length that goes with it.
struct PasswordPolicy
{
    uint8_t complexity = 0;
    uint8_t minLength = 0;

    bool operator==(const PasswordPolicy&) const = default;
};

inline constexpr uint8_t passwordLengthFloor = 6;
inline constexpr uint8_t passwordLengthCeiling = 20;
inline constexpr uint8_t highestComplexity = 4;

// The policy as it is written to the user manager: levels 0 and 1 mean "no
// complexity" with a length of 1; levels 2 to 4 keep a length of 6 to 20;
// anything above 4 is taken as 4.
inline PasswordPolicy clampPasswordPolicy(uint8_t complexity, uint8_t minLength)
{
    if (complexity <= 1)
    {
        return {0, 1};
    }
    uint8_t length = minLength;
    if (length > passwordLengthCeiling)
    {
        length = passwordLengthCeiling;
    }
    if (length < passwordLengthFloor)
    {
        length = passwordLengthFloor;
    }
    if (complexity > highestComplexity)
    {
        complexity = highestComplexity;
    }
    return {complexity, length};
}

// The password-policy back-end (OEM 08, 09): the user manager's account
// policy, each property read or written on an operation's connection
// (operation_bus.hpp). 0x00 on success, 0xC1 when a call fails.
namespace password_policy
{

// The level and the minimum length; a failed read leaves what it did not
// read alone.
unsigned char get(uint8_t* complexity, uint8_t* minLength);

// Writes the policy as clampPasswordPolicy brings it into range, unless the
// user manager already holds the values as sent. A refused length puts a
// changed level back.
unsigned char set(uint8_t complexity, uint8_t minLength);

} // namespace password_policy

} // namespace tarvex::ipmi
