#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/spawn.hpp>

#include <string>

namespace tarvex::ipmi::mcu
{

// Reads one byte property of the MCU service over a connection of its own,
// as getMcuProperty does, with the reply awaited on the coroutine of
// `yield` (whose io context is `io`). 0x00 with the value stored, or 0xC1
// with it untouched; an error while the call is built is thrown.
unsigned char readOnCoroutine(const std::string& name, unsigned char& value,
                              boost::asio::io_context& io,
                              boost::asio::yield_context yield);

// Writes one byte property of the MCU service the same way (Properties
// Set): 0x00 once the service has accepted it, else 0xC1.
unsigned char writeOnCoroutine(const std::string& name, unsigned char value,
                               boost::asio::io_context& io,
                               boost::asio::yield_context yield);

} // namespace tarvex::ipmi::mcu
