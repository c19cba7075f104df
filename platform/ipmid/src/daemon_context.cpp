#include "daemon_context.hpp"

#include <ipmid/api.hpp>

namespace ipmi::impl
{

namespace
{
// Namespace scope on purpose, not a function-local static: it must exist
// before main runs, so that it is destroyed after everything a provider
// constructs later.
DaemonContext context;
} // namespace

DaemonContext& daemonContext()
{
    return context;
}

} // namespace ipmi::impl

std::shared_ptr<boost::asio::io_context> getIoContext()
{
    return ipmi::impl::daemonContext().io;
}

std::shared_ptr<sdbusplus::asio::connection> getSdBus()
{
    return ipmi::impl::daemonContext().bus;
}
