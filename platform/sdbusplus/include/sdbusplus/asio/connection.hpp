#pragma once

#include "sdbusplus/bus.hpp"

#include <systemd/sd-bus.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>

namespace sdbusplus
{
namespace asio
{

/** A bus connection processed by a boost::asio io_context: whenever the
 *  bus's fd is ready or one of sd-bus's own time-outs expires, everything
 *  pending is dispatched on the io_context's thread. */
class connection : public sdbusplus::bus::bus
{
  public:
    /** Takes its own reference to the bus. */
    connection(boost::asio::io_context& io, sd_bus* bus);
    /** Wraps the thread's default connection. */
    explicit connection(boost::asio::io_context& io);

    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    connection(connection&&) = delete;
    connection& operator=(connection&&) = delete;

    /** Stops watching the fd (it stays open: the bus owns it), then drops
     *  the reference to the bus. */
    ~connection();

    boost::asio::io_context& get_io_context() noexcept
    {
        return io;
    }

    /** Dispatches, from the io_context, what sd-bus has already read: a
     *  blocking call made outside the dispatch (a request handler's
     *  sd_bus_call) queues what arrives meanwhile, and the fd no longer
     *  announces it. */
    void process_queued();

  private:
    void startWatching();
    /** Dispatches everything sd-bus has pending, then waits again. */
    void processAll();
    /** Waits for what sd-bus asks for: input, output or its time-out. */
    void armWaits();

    boost::asio::io_context& io;
    boost::asio::posix::stream_descriptor socket;
    boost::asio::steady_timer timer;
    /** Handlers still queued after destruction see it expired. */
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    bool readArmed = false;
    bool writeArmed = false;
    /** Set when the fd is a duplicate of the bus's, owned by us. */
    bool ownsFd = false;
};

} // namespace asio
} // namespace sdbusplus
