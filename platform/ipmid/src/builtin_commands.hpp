#pragma once

#include "handler_table.hpp"

namespace ipmid
{

// What the daemon answers by itself: App Get Device ID, and the Group
// Extension probes that ipmitool sends before a raw request. Registered
// below every provider priority, so a provider may replace them.
void registerBuiltinCommands(ipmi::impl::HandlerTable& table);

} // namespace ipmid
