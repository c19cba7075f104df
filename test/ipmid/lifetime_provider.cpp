// A provider shaped like a real one for the daemon tests: globals that
// hold a timer on the daemon's io_context and a connection of their own
// on the thread's default bus, a load-time constructor that registers an
// OEM command and two App commands, one of which throws.
#include <boost/asio/steady_timer.hpp>
#include <ipmid/api.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace
{

constexpr oem::Number testIana = 0x7FFF01;

struct Globals
{
    Globals() :
        connection(std::make_shared<sdbusplus::asio::connection>(ownIo)),
        daemonIo(getIoContext()), timer(*getIoContext())
    {
        // Still pending when the process exits.
        timer.expires_after(std::chrono::hours(1));
        timer.async_wait([](const boost::system::error_code&) {});
        std::printf("lifetime provider: loaded, daemon bus %s\n",
                    getSdBus() ? "valid" : "missing");
    }

    // The timer below is destroyed right after this body, so the
    // daemon's io_context must still be alive here.
    ~Globals()
    {
        std::printf("lifetime provider: globals destroyed, daemon "
                    "io_context %s\n",
                    daemonIo.expired() ? "gone" : "alive");
    }

    Globals(const Globals&) = delete;
    Globals& operator=(const Globals&) = delete;

    boost::asio::io_context ownIo;
    std::shared_ptr<sdbusplus::asio::connection> connection;
    std::weak_ptr<boost::asio::io_context> daemonIo;
    boost::asio::steady_timer timer;
};

Globals globals;

// Answers its request reversed.
ipmi_ret_t reverse(ipmi_cmd_t, const unsigned char* req, unsigned char* rsp,
                   unsigned int* len)
{
    for (unsigned int i = 0; i < *len; ++i)
    {
        rsp[i] = req[*len - 1 - i];
    }
    return ipmi::ccSuccess;
}

ipmi::RspType<uint8_t, uint16_t> sum(uint8_t a, uint8_t b)
{
    return ipmi::responseSuccess(uint8_t{0x5A},
                                 static_cast<uint16_t>(a * 256 + b));
}

// Blocks on the thread's default bus, as a real handler's property read
// does, while the daemon may be dispatching that same bus.
ipmi::RspType<uint8_t> busIdLength()
{
    sd_bus* bus = nullptr;
    if (sd_bus_default(&bus) < 0)
    {
        return ipmi::response(ipmi::ccUnspecifiedError);
    }
    std::unique_ptr<sd_bus, decltype(&sd_bus_unref)> owner(bus, &sd_bus_unref);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r =
        sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetId", &error, &reply, "");
    sd_bus_error_free(&error);
    if (r < 0)
    {
        return ipmi::response(ipmi::ccUnspecifiedError);
    }
    std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> msg(
        reply, &sd_bus_message_unref);
    const char* id = nullptr;
    if (sd_bus_message_read(reply, "s", &id) < 0)
    {
        return ipmi::response(ipmi::ccUnspecifiedError);
    }
    return ipmi::responseSuccess(static_cast<uint8_t>(std::strlen(id)));
}

ipmi::RspType<> fail(uint8_t)
{
    throw std::runtime_error("provider fault");
}

} // namespace

__attribute__((constructor)) void registerLifetimeProvider()
{
    oem::mutableRouter()->registerHandler(testIana, 0x01, reverse);
    ipmi::registerHandler(ipmi::prioOemBase, ipmi::netFnApp, 0x65,
                          ipmi::Privilege::Operator, sum);
    ipmi::registerHandler(ipmi::prioOemBase, ipmi::netFnApp, 0x66,
                          ipmi::Privilege::User, fail);
    ipmi::registerHandler(ipmi::prioOemBase, ipmi::netFnApp, 0x67,
                          ipmi::Privilege::User, busIdLength);
}
