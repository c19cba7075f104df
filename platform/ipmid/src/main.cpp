#include "builtin_commands.hpp"
#include "daemon_context.hpp"
#include "dummy_server.hpp"
#include "execute_server.hpp"
#include "handler_table.hpp"
#include "options.hpp"

#include <dlfcn.h>
#include <systemd/sd-bus.h>

#include <boost/asio/signal_set.hpp>
#include <ipmid/handler.hpp>
#include <ipmid/oemrouter.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace
{

using BusPtr = std::unique_ptr<sd_bus, decltype(&sd_bus_unref)>;

// Providers stay loaded until the process ends: their handlers and
// globals are used up to exit, so the handles are never closed.
void loadProviders(const ipmid::Options& options)
{
    std::vector<std::string> errors;
    std::vector<std::string> files = ipmid::providerFiles(options, errors);
    for (const auto& error : errors)
    {
        std::fprintf(stderr, "ipmid: %s\n", error.c_str());
    }
    for (const auto& file : files)
    {
        if (dlopen(file.c_str(), RTLD_NOW) == nullptr)
        {
            const char* why = dlerror();
            std::fprintf(stderr, "ipmid: cannot load provider %s: %s\n",
                         file.c_str(), why != nullptr ? why : "unknown error");
        }
    }
}

ipmi::Response executeGuarded(const ipmi::Request& request)
{
    try
    {
        return ipmi::impl::executeRequest(request);
    }
    catch (...)
    {
        // HandlerBase and the OEM router catch std::exception; this is
        // anything else, which must not end the daemon either.
        std::fprintf(stderr,
                     "ipmid: handler for netfn %s cmd %s threw a "
                     "non-standard exception\n",
                     ipmi::hexText(request.netFn).c_str(),
                     ipmi::hexText(request.cmd).c_str());
        return {ipmi::ccUnspecifiedError, {}};
    }
}

int run(const ipmid::Options& options)
{
    auto& context = ipmi::impl::daemonContext();
    boost::asio::io_context& io = *context.io;

    // sd_bus_default() in a provider then hands out this same connection.
    setenv("DBUS_STARTER_BUS_TYPE", "system", 1);
    sd_bus* raw = nullptr;
    int r = sd_bus_default_system(&raw);
    if (r < 0)
    {
        std::fprintf(stderr, "ipmid: cannot connect to the system bus: %s\n",
                     std::strerror(-r));
        return EXIT_FAILURE;
    }
    BusPtr bus(raw, &sd_bus_unref);
    context.bus = std::make_shared<sdbusplus::asio::connection>(io, raw);

    ipmid::registerBuiltinCommands(ipmi::impl::handlerTable());
    // The router exists before any provider registers with it.
    oem::mutableRouter();
    loadProviders(options);

    r = sd_bus_request_name(raw, ipmid::execute::serviceName, 0);
    if (r < 0)
    {
        std::fprintf(stderr, "ipmid: cannot own %s: %s\n",
                     ipmid::execute::serviceName, std::strerror(-r));
        return EXIT_FAILURE;
    }
    ipmid::execute::Server executeServer(raw, executeGuarded);

    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait(
        [&io](const boost::system::error_code&, int) { io.stop(); });

    // Opened last: once the socket exists, the daemon answers.
    ipmid::dummy::Server dummyServer(
        io, options.dummySocket, [&context](const ipmi::Request& request) {
            ipmi::Response response = executeGuarded(request);
            // A handler blocking on the bus leaves what arrived meanwhile
            // queued in sd-bus.
            context.bus->process_queued();
            return response;
        });

    io.run();
    return EXIT_SUCCESS;
}

} // namespace

int main(int argc, char** argv)
{
    // Providers write whole lines; keep them whole and in order with ours.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);

    ipmid::ParsedOptions parsed =
        ipmid::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.options)
    {
        std::fprintf(stderr, "ipmid: %s\n%s", parsed.error.c_str(),
                     ipmid::usage);
        return 2;
    }
    if (parsed.options->help)
    {
        std::fputs(ipmid::usage, stdout);
        return EXIT_SUCCESS;
    }
    try
    {
        return run(*parsed.options);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "ipmid: %s\n", e.what());
        return EXIT_FAILURE;
    }
}
