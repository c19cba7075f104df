#pragma once

#include "dbus_names.hpp"

#include <sdbusplus/bus.hpp>
#include <sdbusplus/message.hpp>

#include <optional>
#include <string>
#include <variant>

// The back-ends' D-Bus calls, in the shape of libipmid's getDbusProperty and
// setDbusProperty, on the bus the caller gives (a system-bus connection of
// the operation's own, or the thread's default bus, as each operation
// needs). Unlike those, a failure comes back as a value rather than an
// exception and nothing is logged, and the call waits the bus's default
// time-out, not libipmid's 5 s: each back-end maps a failure to its own
// completion code or line.
//
// The message is built before anything is caught, as the back-ends always
// did: a name or path sd-bus refuses is thrown to the caller; the call and
// the reading of its reply are what can fail here.
namespace tarvex::ipmi::dbus
{

// Sends a built call and waits for its reply; false when the call fails
// (no connection, an error reply, no reply in time).
bool send(sdbusplus::bus_t& bus, sdbusplus::message_t& message);

// Sends a built call and reads the reply's one value; none when the call
// fails or the reply does not read as a Reply.
template <typename Reply>
std::optional<Reply> sendFor(sdbusplus::bus_t& bus,
                             sdbusplus::message_t& message)
{
    try
    {
        auto reply = bus.call(message);
        Reply value{};
        reply.read(value);
        return value;
    }
    catch (const sdbusplus::exception_t&)
    {
        return std::nullopt;
    }
}

// Calls a method that answers nothing the caller reads.
template <typename... Args>
bool call(sdbusplus::bus_t& bus, const std::string& service,
          const std::string& path, const std::string& interface,
          const std::string& method, const Args&... args)
{
    auto message = bus.new_method_call(service.c_str(), path.c_str(),
                                       interface.c_str(), method.c_str());
    message.append(args...);
    return send(bus, message);
}

// Calls a method and reads its answer as a Reply.
template <typename Reply, typename... Args>
std::optional<Reply> callFor(sdbusplus::bus_t& bus, const std::string& service,
                             const std::string& path,
                             const std::string& interface,
                             const std::string& method, const Args&... args)
{
    auto message = bus.new_method_call(service.c_str(), path.c_str(),
                                       interface.c_str(), method.c_str());
    message.append(args...);
    return sendFor<Reply>(bus, message);
}

// One property through org.freedesktop.DBus.Properties.Get, read as a
// variant of T alone.
template <typename T>
std::optional<T> getProperty(sdbusplus::bus_t& bus, const std::string& service,
                             const std::string& path,
                             const std::string& interface,
                             const std::string& property)
{
    auto held = callFor<std::variant<T>>(
        bus, service, path, propertiesInterface, "Get", interface, property);
    if (!held)
    {
        return std::nullopt;
    }
    return std::get<T>(*held);
}

// One property through org.freedesktop.DBus.Properties.Set, sent as a
// variant of T.
template <typename T>
bool setProperty(sdbusplus::bus_t& bus, const std::string& service,
                 const std::string& path, const std::string& interface,
                 const std::string& property, const T& value)
{
    return call(bus, service, path, propertiesInterface, "Set", interface,
                property, std::variant<T>(value));
}

} // namespace tarvex::ipmi::dbus
