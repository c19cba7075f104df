#pragma once

#include <boost/asio/io_context.hpp>
#include <sdbusplus/asio/connection.hpp>

#include <memory>

namespace ipmi::impl
{

// The daemon's event loop and bus connection. The one instance has
// static storage in libipmid, so it is constructed when libipmid is
// loaded, before any provider, and destroyed at exit after every
// provider's globals: timers and connections that those hold on the
// io_context stay valid until they are gone. The connection is declared
// last so that it is released before the io_context it waits on.
struct DaemonContext
{
    std::shared_ptr<boost::asio::io_context> io =
        std::make_shared<boost::asio::io_context>();
    std::shared_ptr<sdbusplus::asio::connection> bus;
};

DaemonContext& daemonContext();

} // namespace ipmi::impl
