/*
 * Drives an sd-bus connection it does not own from a Boost.Asio io_context. wake() posts a call to
 * process(), which drains sd-bus and then calls arm() to wait for the descriptor or the next
 * timeout, and those handlers lead back to process(). A generation number lets only the newest
 * waits act. The first processing error sets lost, which stops the loop for good.
 */
#include "bus_loop.hpp"

#include <poll.h>
#include <time.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace bridge
{

BusLoop::BusLoop(boost::asio::io_context& io, sd_bus* bus) :
    io(io), bus(bus), descriptor(io, sd_bus_get_fd(bus)), timer(io)
{
    // The connection's hello is still in flight.
    wake();
}

BusLoop::~BusLoop()
{
    timer.cancel();
    // The descriptor belongs to the bus, so detach it here instead of letting the destructor close
    // it.
    descriptor.release();
}

void BusLoop::wake()
{
    // Several wakes before the posted handler runs share one run of process().
    if (wakePosted || lost)
    {
        return;
    }
    wakePosted = true;
    boost::asio::post(io, [this] {
        // Cleared before process(), so a wake() made by a bus callback posts another run instead
        // of being swallowed.
        wakePosted = false;
        process();
    });
}

void BusLoop::process()
{
    if (lost)
    {
        return;
    }
    for (;;)
    {
        // A broken connection first answers every pending call with an
        // error, then fails here.
        int r = sd_bus_process(bus, nullptr);
        if (r < 0)
        {
            lost = true;
            std::fprintf(stderr,
                         "ipmi-dummy-bridge: bus connection lost: %s; "
                         "requests are answered 0xFF\n",
                         std::strerror(-r));
            // cancel() cannot stop a handler already queued with a success code, but the new
            // number makes it stale.
            ++generation;
            descriptor.cancel();
            timer.cancel();
            return;
        }
        if (r == 0)
        {
            break;
        }
    }
    arm();
}

void BusLoop::arm()
{
    // Each call outdates the earlier waits. If this moves generation from 4 to 5, a queued handler
    // holding 4 returns without processing. The same happens to the second handler when reading
    // and writing become ready together.
    const unsigned armed = ++generation;
    descriptor.cancel();
    auto onReady = [this, armed](const boost::system::error_code& ec) {
        if (!ec && armed == generation)
        {
            process();
        }
    };

    int events = sd_bus_get_events(bus);
    if (events < 0)
    {
        // Without an answer from sd-bus, wait for reading so that activity on the descriptor still
        // leads to process().
        events = POLLIN;
    }
    if ((events & POLLIN) != 0)
    {
        descriptor.async_wait(boost::asio::posix::descriptor_base::wait_read,
                              onReady);
    }
    // Wait for writing only while sd-bus asks for it; a socket is usually writable, so a standing
    // wait would spin.
    if ((events & POLLOUT) != 0)
    {
        descriptor.async_wait(boost::asio::posix::descriptor_base::wait_write,
                              onReady);
    }

    // An absolute CLOCK_MONOTONIC time, UINT64_MAX for none.
    uint64_t deadline = UINT64_MAX;
    if (sd_bus_get_timeout(bus, &deadline) < 0 || deadline == UINT64_MAX)
    {
        timer.cancel();
        return;
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t nowUsec = static_cast<uint64_t>(now.tv_sec) * 1000000U +
                             static_cast<uint64_t>(now.tv_nsec) / 1000U;
    // A deadline in the past gives 0 and fires at once, where the unsigned difference would wrap.
    const uint64_t waitUsec = deadline > nowUsec ? deadline - nowUsec : 0;
    timer.expires_after(std::chrono::microseconds(waitUsec));
    timer.async_wait(onReady);
}

} // namespace bridge
