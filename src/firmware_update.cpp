#include "oem_command.hpp"

namespace tarvex::ipmi
{

// The TFTP download is not wired to D-Bus in this build: every request is
// refused.
unsigned char TarvexCmdControl::updateFirmware(const std::string&,
                                               const std::string&)
{
    return ccInvalidCommand;
}

} // namespace tarvex::ipmi
