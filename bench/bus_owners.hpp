#pragma once

#include <systemd/sd-bus.h>

#include <memory>

// Owners of the sd-bus objects the benchmark's programs make.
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

} // namespace bench
