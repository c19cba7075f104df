#include "startup.hpp"

#include <systemd/sd-bus.h>

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstring>

namespace tarvex::ipmi
{

namespace
{

// Nothing in the library runs this io context: the host daemon processes
// the default bus that the shared connection wraps. Declared before the
// connection so that it is destroyed after it.
boost::asio::io_context libraryIo;

// Runs inside the host's dlopen, so a bus that cannot be reached leaves the
// connection empty instead of throwing out of static initialisation.
std::shared_ptr<sdbusplus::asio::connection> makeSharedConnection()
{
    sd_bus* bus = nullptr;
    const int r = sd_bus_default(&bus);
    if (r < 0)
    {
        std::fprintf(stderr, "No default bus for the shared connection: %s\n",
                     std::strerror(-r));
        return nullptr;
    }
    auto shared = std::make_shared<sdbusplus::asio::connection>(libraryIo, bus);
    sd_bus_unref(bus);
    return shared;
}

} // namespace

std::shared_ptr<sdbusplus::asio::connection> connection =
    makeSharedConnection();

} // namespace tarvex::ipmi
