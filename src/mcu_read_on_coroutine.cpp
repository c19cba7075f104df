#include "mcu_read_on_coroutine.hpp"

#include "compat/bus_opening.hpp"
#include "coroutine_bus_call.hpp"
#include "dbus_names.hpp"
#include "mcu_status.hpp"

#include <sdbusplus/bus.hpp>

#include <exception>
#include <variant>

namespace tarvex::ipmi::mcu
{

unsigned char readOnCoroutine(const std::string& name, unsigned char& value,
                              boost::asio::io_context& io,
                              boost::asio::yield_context yield)
{
    // Closed (flushed first) on every way out of here.
    auto bus = tarvex::compat::openSystemBus();
    auto call = bus.new_method_call(requestService, objectPath,
                                    propertiesInterface, "Get");
    call.append(std::string(interfaceName), name);

    std::variant<unsigned char> read;
    try
    {
        auto reply = callOnCoroutine(call, io, yield);
        reply.read(read);
    }
    catch (const std::exception&)
    {
        return readFailed;
    }
    value = std::get<unsigned char>(read);
    return readOk;
}

unsigned char writeOnCoroutine(const std::string& name, unsigned char value,
                               boost::asio::io_context& io,
                               boost::asio::yield_context yield)
{
    auto bus = tarvex::compat::openSystemBus();
    auto call = bus.new_method_call(requestService, objectPath,
                                    propertiesInterface, "Set");
    call.append(std::string(interfaceName), name,
                std::variant<unsigned char>(value));
    try
    {
        callOnCoroutine(call, io, yield);
    }
    catch (const std::exception&)
    {
        return readFailed;
    }
    return readOk;
}

} // namespace tarvex::ipmi::mcu
