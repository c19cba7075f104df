/*
 * Runs an sd-bus connection from a Boost.Asio io_context. Waits on the descriptor and a timer lead
 * to processAll(), which drains sd-bus and then calls armWaits() to set up the next waits, so the
 * loop keeps itself going until sd-bus reports an error. Handlers hold a weak_ptr to alive and
 * return early once the destructor has reset it. The descriptor stays the property of sd-bus
 * unless a duplicate had to be made.
 */
#include "sdbusplus/asio/connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <time.h>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <chrono>
#include <cstdint>

namespace sdbusplus
{
namespace asio
{

namespace
{

/** Microseconds from now until an absolute CLOCK_MONOTONIC time. */
std::chrono::microseconds untilMonotonic(uint64_t deadlineUsec)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t nowUsec = static_cast<uint64_t>(now.tv_sec) * 1000000U +
                       static_cast<uint64_t>(now.tv_nsec) / 1000U;
    // A deadline already past must give zero, because the unsigned subtraction below would wrap to
    // a huge wait. With now at 4250000 and a deadline of 5000000 the result is 750000
    // microseconds.
    if (deadlineUsec <= nowUsec)
    {
        return std::chrono::microseconds(0);
    }
    return std::chrono::microseconds(deadlineUsec - nowUsec);
}

} // namespace

connection::connection(boost::asio::io_context& io, sd_bus* bus) :
    sdbusplus::bus::bus(bus), io(io), socket(io), timer(io)
{
    startWatching();
}

connection::connection(boost::asio::io_context& io) :
    sdbusplus::bus::bus(sdbusplus::bus::bus::new_default()), io(io), socket(io),
    timer(io)
{
    startWatching();
}

connection::~connection()
{
    // Expire the token before cancelling: a handler already queued with a success code is not
    // stopped by cancel(), and only the token keeps it from using this object.
    alive.reset();
    boost::system::error_code ec;
    timer.cancel();
    socket.cancel(ec);
    if (ownsFd)
    {
        socket.close(ec);
    }
    else
    {
        // Give the descriptor back unclosed. The stream_descriptor would otherwise close it on
        // destruction, under the bus that still owns it.
        socket.release();
    }
}

void connection::startWatching()
{
    int fd = sd_bus_get_fd(get());
    if (fd < 0)
    {
        throw exception::SdBusError(-fd, "sd_bus_get_fd");
    }
    try
    {
        socket.assign(fd);
    }
    catch (const boost::system::system_error& e)
    {
        // Another connection already watches this fd on the same
        // io_context (epoll refuses it twice): watch a duplicate instead.
        if (e.code().value() != EEXIST)
        {
            throw;
        }
        // The lower bound of 3 keeps the duplicate off the standard streams.
        int dup = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (dup < 0)
        {
            throw exception::SdBusError(errno, "fcntl");
        }
        ownsFd = true;
        socket.assign(dup);
    }

    // Messages sd-bus has already read are not announced by the fd.
    process_queued();
    // Arm now as well as after the posted run; the armed flags keep that second call from stacking
    // waits.
    armWaits();
}

// Posting keeps bus callbacks from running inside the caller, which may be the constructor.
void connection::process_queued()
{
    std::weak_ptr<bool> token = alive;
    boost::asio::post(io, [this, token]() {
        if (!token.expired())
        {
            processAll();
        }
    });
}

void connection::processAll()
{
    int r = 0;
    // A positive result means sd-bus made progress and may have more to do, so repeat until it
    // returns 0. Messages left in its buffer would not make the descriptor readable again.
    do
    {
        r = sd_bus_process(get(), nullptr);
    } while (r > 0);
    if (r < 0)
    {
        // Disconnected or broken: nothing more will arrive.
        return;
    }
    armWaits();
}

void connection::armWaits()
{
    int events = sd_bus_get_events(get());
    if (events < 0)
    {
        return;
    }
    std::weak_ptr<bool> token = alive;

    // processAll() can be reached from the timer or a posted call while this wait is still
    // pending, so the flag limits it to one outstanding read wait.
    if ((events & POLLIN) != 0 && !readArmed)
    {
        readArmed = true;
        socket.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                          [this, token](const boost::system::error_code& ec) {
                              if (ec || token.expired())
                              {
                                  return;
                              }
                              // Clear the flag before processing, or the armWaits() call at the
                              // end of processAll() would skip the read wait.
                              readArmed = false;
                              processAll();
                          });
    }
    if ((events & POLLOUT) != 0 && !writeArmed)
    {
        writeArmed = true;
        socket.async_wait(boost::asio::posix::stream_descriptor::wait_write,
                          [this, token](const boost::system::error_code& ec) {
                              if (ec || token.expired())
                              {
                                  return;
                              }
                              writeArmed = false;
                              processAll();
                          });
    }

    uint64_t deadline = 0;
    if (sd_bus_get_timeout(get(), &deadline) < 0 || deadline == UINT64_MAX)
    {
        timer.cancel();
        return;
    }
    // Re-arming cancels the previous wait; its handler sees aborted.
    timer.expires_after(untilMonotonic(deadline));
    timer.async_wait([this, token](const boost::system::error_code& ec) {
        if (ec || token.expired())
        {
            return;
        }
        processAll();
    });
}

} // namespace asio
} // namespace sdbusplus
