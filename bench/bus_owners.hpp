#pragma once

#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

// Owners of the sd-bus objects the benchmark's programs make, and the
// checks and opening they share.
namespace bench
{

struct BusCloser
{
    void operator()(sd_bus* bus) const noexcept
    {
        sd_bus_flush_close_unref(bus);
    }
};

struct MessageUnref
{
    void operator()(sd_bus_message* msg) const noexcept
    {
        sd_bus_message_unref(msg);
    }
};

using Bus = std::unique_ptr<sd_bus, BusCloser>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// A negative sd-bus result as an exception naming the call.
inline int check(int r, const char* what)
{
    if (r < 0)
    {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(-r));
    }
    return r;
}

// A new connection to the system bus, flushed and closed by its owner.
inline Bus openSystemBus()
{
    sd_bus* opened = nullptr;
    check(sd_bus_open_system(&opened), "sd_bus_open_system");
    return Bus(opened);
}

} // namespace bench
