#pragma once

#include <systemd/sd-bus.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>

namespace bridge
{

struct BusClose
{
    void operator()(sd_bus* bus) const
    {
        sd_bus_flush_close_unref(bus);
    }
};

// The bridge's own connection: flushed and closed when it goes.
using BusPtr = std::unique_ptr<sd_bus, BusClose>;

// Runs an sd-bus connection on an io_context: waits for what sd-bus asks
// (readable, writable, its next time-out) and processes it. Unlike a
// read-only watch, the timer makes a call that never gets a reply end in
// its time-out error even when nothing else arrives on the bus.
class BusLoop
{
  public:
    BusLoop(boost::asio::io_context& io, sd_bus* bus);
    // The descriptor is the bus's: released, not closed.
    ~BusLoop();

    BusLoop(const BusLoop&) = delete;
    BusLoop& operator=(const BusLoop&) = delete;

    // After queueing a message or a call: what sd-bus waits for changed.
    void wake();

  private:
    void process();
    void arm();

    boost::asio::io_context& io;
    sd_bus* bus;
    boost::asio::posix::stream_descriptor descriptor;
    boost::asio::steady_timer timer;
    // Waits of an earlier arm() that complete late are ignored.
    unsigned generation = 0;
    bool wakePosted = false;
    bool lost = false;
};

} // namespace bridge
