#pragma once

// Small helpers for tests where one thread drives both a served connection
// (through its io_context) and a client bus.

#include "private_bus.hpp"

#include <boost/asio/io_context.hpp>
#include <sdbusplus/bus.hpp>
#include <sdbusplus/message.hpp>

#include <functional>
#include <memory>

namespace sdbusplus
{
namespace test
{

/** One round of work: the io_context's ready handlers, then the client. */
inline void pumpOnce(boost::asio::io_context& io, sdbusplus::bus_t& client)
{
    if (io.stopped())
    {
        io.restart();
    }
    io.poll();
    while (client.process_discard())
    {}
    client.wait(5000);
}

/** Sends the call without blocking, pumps both sides until the reply is
 *  in and returns it (a method error comes back as a message too). */
inline sdbusplus::message_t callPumping(boost::asio::io_context& io,
                                        sdbusplus::bus_t& client,
                                        sdbusplus::message_t& call,
                                        uint64_t timeoutUs = 0)
{
    struct State
    {
        sdbusplus::message_t reply;
        bool done = false;
    } state;
    auto onReply = [](sd_bus_message* m, void* userdata,
                      sd_bus_error* /*error*/) -> int {
        auto* s = static_cast<State*>(userdata);
        s->reply = sdbusplus::message_t(m);
        s->done = true;
        return 0;
    };
    sd_bus_slot* raw = nullptr;
    int r = sd_bus_call_async(client.get(), &raw, call.get(), onReply, &state,
                              timeoutUs);
    if (r < 0)
    {
        throw sdbusplus::exception::SdBusError(-r, "sd_bus_call_async");
    }
    std::unique_ptr<sd_bus_slot, sd_bus_slot* (*)(sd_bus_slot*)> slot(
        raw, sd_bus_slot_unref);
    pumpUntil([&state]() { return state.done; },
              [&io, &client]() { pumpOnce(io, client); });
    return state.reply;
}

} // namespace test
} // namespace sdbusplus
