#include "oem_command.hpp"

namespace tarvex::ipmi
{

// The password policy is not wired to the user manager in this build: every
// request is refused.
unsigned char TarvexCmdControl::getUserPasswordComplexity(uint8_t*, uint8_t*)
{
    return ccInvalidCommand;
}

unsigned char TarvexCmdControl::setUserPasswordComplexity(uint8_t, uint8_t)
{
    return ccInvalidCommand;
}

} // namespace tarvex::ipmi
