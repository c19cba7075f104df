// ipmi-dummy-bridge: ipmitool's dummy interface in front of the real ipmid,
// every request forwarded to its execute method on the system bus.
#include "bus_loop.hpp"
#include "forwarder.hpp"
#include "options.hpp"
#include "server.hpp"

#include <systemd/sd-bus.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    const bridge::ParsedOptions parsed = bridge::parseOptions(args);
    if (!parsed.options)
    {
        std::fprintf(
            stderr, "ipmi-dummy-bridge: %s\n%.*s", parsed.error.c_str(),
            static_cast<int>(bridge::usage().size()), bridge::usage().data());
        return 2;
    }
    const bridge::Options& options = *parsed.options;
    if (options.help)
    {
        std::fwrite(bridge::usage().data(), 1, bridge::usage().size(), stdout);
        return 0;
    }

    // A client gone before its reply must not end the bridge.
    std::signal(SIGPIPE, SIG_IGN);

    boost::asio::io_context io;

    sd_bus* rawBus = nullptr;
    int r = sd_bus_open_system(&rawBus);
    if (r < 0)
    {
        std::fprintf(stderr,
                     "ipmi-dummy-bridge: cannot connect to the system bus: "
                     "%s\n",
                     std::strerror(-r));
        return 1;
    }
    bridge::BusPtr bus(rawBus);

    if (options.channel)
    {
        // No queueing, no replacing: either the name is ours now, or
        // ipmid would take our requests for some other channel's.
        const std::string name = bridge::channelBusName(*options.channel);
        r = sd_bus_request_name(bus.get(), name.c_str(), 0);
        if (r < 0)
        {
            std::fprintf(stderr, "ipmi-dummy-bridge: cannot own %s: %s\n",
                         name.c_str(),
                         r == -EEXIST ? "another connection owns it"
                                      : std::strerror(-r));
            return 1;
        }
    }

    bridge::BusLoop loop(io, bus.get());
    bridge::Forwarder forwarder(bus.get(), loop,
                                bridge::executeOptions(options.channel),
                                options.timeoutUsec);

    // Armed before the socket file appears, so whoever waits for the file
    // may stop the bridge at once.
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait(
        [&io](const boost::system::error_code& ec, int /*signal*/) {
            if (!ec)
            {
                io.stop();
            }
        });

    std::optional<bridge::Server> server;
    try
    {
        server.emplace(io, options.socketPath, forwarder);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "ipmi-dummy-bridge: cannot serve %s: %s\n",
                     options.socketPath.c_str(), e.what());
        return 1;
    }

    io.run();
    return 0;
}
