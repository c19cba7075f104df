#pragma once

#include <cstdint>

// The factory-reset back-end (OEM 03).
namespace tarvex::ipmi::factory_reset
{

// Selector 0 asks the software updater for a factory reset and, once it has
// taken it, the BMC state manager for a reboot, on the operation's
// connection (operation_bus.hpp): 0x00 when both took it, 0xC1 when either call
// fails. Any other selector is accepted as a no-op.
unsigned char request(uint8_t selector);

} // namespace tarvex::ipmi::factory_reset
