#pragma once

#include "oem_command.hpp"

#include <sdbusplus/asio/connection.hpp>

#include <memory>

namespace tarvex::ipmi
{

// The OEM command number under the vendor's IANA number.
inline constexpr unsigned char oemCommand = 0x05;

// The one handler object; only its address is bound into the OEM router.
extern TarvexCmdHandler handler;

// The provider's shared connection: it wraps the thread's default bus,
// which the host daemon processes, so matches installed on it are
// dispatched on the request thread.
extern std::shared_ptr<sdbusplus::asio::connection> connection;

} // namespace tarvex::ipmi

// Runs when the host daemon loads the library: registers the OEM command,
// then sets up the MCU subsystem.
void setupTarvexCmdControl() __attribute__((constructor));
