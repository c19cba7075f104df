#include "oem_command.hpp"

namespace tarvex::ipmi
{

// The power reading and the in-band service's threshold are not wired to
// D-Bus in this build: every request is refused.
unsigned char TarvexCmdControl::setPowerThdProperty(uint16_t,
                                                    const std::string&)
{
    return ccInvalidCommand;
}

unsigned char TarvexCmdControl::getPowerThdProperty(uint16_t*,
                                                    const std::string&)
{
    return ccInvalidCommand;
}

unsigned char TarvexCmdControl::getPower(uint16_t*, const std::string&)
{
    return ccInvalidCommand;
}

} // namespace tarvex::ipmi
