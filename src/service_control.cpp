#include "oem_command.hpp"

namespace tarvex::ipmi
{

// Network service control is not wired to the service manager in this
// build: every request is refused.
unsigned char TarvexCmdControl::getProtocolState(ProtocolType, bool*, uint16_t*)
{
    return ccInvalidCommand;
}

unsigned char TarvexCmdControl::setProtocolState(ProtocolType, bool)
{
    return ccInvalidCommand;
}

unsigned char TarvexCmdControl::setProtocolPort(ProtocolType, uint16_t)
{
    return ccInvalidCommand;
}

} // namespace tarvex::ipmi
