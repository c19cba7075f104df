#include "coroutine_bus_call.hpp"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <sdbusplus/exception.hpp>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>

namespace tarvex::ipmi
{

namespace
{

using Descriptor = boost::asio::posix::stream_descriptor;

struct Outcome
{
    sd_bus_message* reply = nullptr;
};

// Takes its own reference, because sd-bus drops its one after the callback. A time-out arrives
// here too, as an error reply made by sd-bus.
int onReply(sd_bus_message* reply, void* userdata, sd_bus_error*)
{
    static_cast<Outcome*>(userdata)->reply = sd_bus_message_ref(reply);
    return 0;
}

struct SlotUnref
{
    void operator()(sd_bus_slot* slot) const noexcept
    {
        // Also cancels a call still waiting for its reply.
        sd_bus_slot_unref(slot);
    }
};

// sd-bus gives deadlines as absolute CLOCK_MONOTONIC microseconds: 5000000 at time 4250000 gives
// 750000, and a past one gives 0 instead of wrapping round.
std::chrono::microseconds untilMonotonic(uint64_t usec)
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000U +
                     static_cast<uint64_t>(now.tv_nsec) / 1000U;
    return std::chrono::microseconds(usec > nowUs ? usec - nowUs : 0);
}

// Waits on the coroutine until the bus wants processing: its descriptor is
// ready for what sd-bus waits for, or its next time-out is due.
void waitForBus(sd_bus* bus, const std::shared_ptr<Descriptor>& fd,
                boost::asio::io_context& io, boost::asio::yield_context yield)
{
    int events = sd_bus_get_events(bus);
    uint64_t due = UINT64_MAX;
    sd_bus_get_timeout(bus, &due);
    // Destroyed with its wait still queued, the timer cancels it; the
    // handler keeps the descriptor alive for when it runs late.
    boost::asio::steady_timer timer(io);
    if (due != UINT64_MAX)
    {
        timer.expires_after(untilMonotonic(due));
        timer.async_wait([fd](const boost::system::error_code& ec) {
            if (!ec)
            {
                boost::system::error_code ignored;
                fd->cancel(ignored);
            }
        });
    }
    boost::system::error_code ec;
    fd->async_wait(events > 0 && (events & POLLOUT) != 0
                       ? Descriptor::wait_write
                       : Descriptor::wait_read,
                   yield[ec]);
    timer.cancel();
}

} // namespace

sdbusplus::message_t callOnCoroutine(sdbusplus::message_t& call,
                                     boost::asio::io_context& io,
                                     boost::asio::yield_context yield)
{
    sd_bus* bus = sd_bus_message_get_bus(call.get());
    Outcome outcome;
    sd_bus_slot* rawSlot = nullptr;
    int r = sd_bus_call_async(bus, &rawSlot, call.get(), onReply, &outcome, 0);
    if (r < 0)
    {
        throw sdbusplus::exception::SdBusError(-r, "sd_bus_call_async");
    }
    // Declared after outcome and so destroyed first: if an exception leaves early, the pending
    // call is cancelled before its userdata goes away.
    std::unique_ptr<sd_bus_slot, SlotUnref> slot(rawSlot);

    // A descriptor of its own, so that asio's closing it leaves the bus's.
    int fd = ::dup(sd_bus_get_fd(bus));
    if (fd < 0)
    {
        throw sdbusplus::exception::SdBusError(errno, "dup");
    }
    auto watched = std::make_shared<Descriptor>(io, fd);
    while (outcome.reply == nullptr)
    {
        r = sd_bus_process(bus, nullptr);
        if (r < 0)
        {
            throw sdbusplus::exception::SdBusError(-r, "sd_bus_process");
        }
        // A positive result means progress was made and more may be queued already, so it
        // processes again before waiting.
        if (r == 0 && outcome.reply == nullptr)
        {
            waitForBus(bus, watched, io, yield);
        }
    }
    // std::false_type adopts the reference onReply took instead of adding another.
    sdbusplus::message_t reply(outcome.reply, std::false_type());
    if (sd_bus_message_is_method_error(reply.get(), nullptr) > 0)
    {
        // SD_BUS_ERROR_NULL, without its C compound literal.
        sd_bus_error error{nullptr, nullptr, 0};
        sd_bus_error_copy(&error, sd_bus_message_get_error(reply.get()));
        throw sdbusplus::exception::SdBusError(&error, "sd_bus_call");
    }
    return reply;
}

} // namespace tarvex::ipmi
