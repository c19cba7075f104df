#pragma once

#include <ipmid/api.hpp>
#include <sdbusplus/asio/object_server.hpp>

#include <cstdint>
#include <memory>
#include <string>

// Sets up the MCU subsystem: the MCU response object and the four MCU
// status commands. Called once, as the last step of loading; an error
// leaves it as an exception and no MCU command is registered.
void register_tarvex_functions();

// Counts Get Heart Beat Signal requests since loading; wraps at 2^32.
extern uint32_t heartBeatCount;

// The library's object under "xyz.openbmc_project.MCU.response"; empty
// until register_tarvex_functions has set it up.
extern std::shared_ptr<sdbusplus::asio::dbus_interface> mcuIface;

// Reads one property of the MCU service on the operation's connection
// (operation_bus.hpp).
// 0x00 with the value stored (0 for a variant that is not a byte), or
// 0xC1 with value untouched when the call or its reply fails; an error
// while the call is built is thrown.
template <typename T>
unsigned char getMcuProperty(const std::string& name, T& value);

ipmi::RspType<unsigned char, unsigned char> ipmiGetHeartBeatSignal();
// Set HardDish Status as the host runs it: the waits for the MCU's
// confirmation are timers on the host's io context and its reads are
// awaited the same way, on the request's coroutine; a request waits there
// for one under way, unless the line is full or it waited until its
// requester certainly gave up (0xC0, nothing published).
ipmi::RspType<unsigned char, unsigned char>
    ipmiSetHardDishStatus(ipmi::Context::ptr ctx, unsigned char id,
                          unsigned char state);
// The same for a caller outside the host's coroutines: it sleeps on the
// calling thread between the reads, and answers 0xFF without publishing
// while another request's sequence is under way.
ipmi::RspType<unsigned char, unsigned char>
    ipmiSetHardDishStatus(unsigned char id, unsigned char state);
ipmi::RspType<unsigned char> ipmiGetPowerStatus();
ipmi::RspType<unsigned char> ipmiGetPowerButtonStatus();
