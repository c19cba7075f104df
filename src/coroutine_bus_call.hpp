#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/spawn.hpp>
#include <sdbusplus/message.hpp>

namespace tarvex::ipmi
{

// Sends a method call on the connection it was made on, one of its own
// that nothing else processes, and waits for the reply on the coroutine of
// `yield` (whose io context is `io`): the io context's thread serves other work
// meanwhile. Like bus.call: the bus's default time-out, and a failure to send,
// an error reply or no reply in time is thrown as an SdBusError.
sdbusplus::message_t callOnCoroutine(sdbusplus::message_t& call,
                                     boost::asio::io_context& io,
                                     boost::asio::yield_context yield);

} // namespace tarvex::ipmi
