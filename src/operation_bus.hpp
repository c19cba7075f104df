#pragma once

#include <sdbusplus/bus.hpp>

namespace tarvex::ipmi
{

// The system-bus connection one back-end operation makes its calls on.
//
// By default (dbus-connection=per-operation) a new private connection,
// flushed and closed when the returned handle goes: nothing of one
// operation outlives it. Built with dbus-connection=shared, a handle on one
// long-lived private connection of the provider's, kept from one operation
// to the next: before each one, whatever came in meanwhile (a reply that
// came after its call's time-out, the bus daemon's own signals) is read and
// dropped, and a connection the bus has closed (the bus daemon restarted)
// is replaced by a new one. A connection that cannot be made is retried at
// the next operation; the calls on the empty handle fail as a new
// connection's would.
//
// Call on the host's request thread only, as every back-end does.
sdbusplus::bus_t operationBus();

} // namespace tarvex::ipmi
