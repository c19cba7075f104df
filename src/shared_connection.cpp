#include "startup.hpp"

#include <boost/asio/io_context.hpp>
#include <phosphor-logging/lg2.hpp>

#include <exception>

namespace tarvex::ipmi
{

namespace
{

// Nothing in the library runs this io context: the host daemon processes
// the default bus that the shared connection wraps. Declared before the
// connection so that it is destroyed after it.
boost::asio::io_context libraryIo;

// Runs inside the host's dlopen, where an exception would end the daemon: a
// bus that cannot be reached leaves the connection empty instead.
std::shared_ptr<sdbusplus::asio::connection> makeSharedConnection()
{
    try
    {
        // Wraps the thread's default bus itself (sd_bus_default).
        return std::make_shared<sdbusplus::asio::connection>(libraryIo);
    }
    catch (const std::exception& e)
    {
        lg2::error("No shared bus connection: {ERROR}", "ERROR", e.what());
        return nullptr;
    }
}

} // namespace

std::shared_ptr<sdbusplus::asio::connection> connection =
    makeSharedConnection();

} // namespace tarvex::ipmi
