#include "oem_command.hpp"

namespace tarvex::ipmi
{

// Factory reset is not wired to D-Bus in this build: every request is
// refused.
unsigned char TarvexCmdControl::setFactoryReset(uint8_t)
{
    return ccInvalidCommand;
}

} // namespace tarvex::ipmi
