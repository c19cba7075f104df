/*
 * Subscribes C++ callables to D-Bus messages and builds the match rule strings for it. The
 * constructor gives sd-bus the address of the heap-held callback as userdata, and dispatch() casts
 * it back and calls it with the wrapped message. The rules functions return fragments that end in
 * a comma, so they can be joined in whatever order by plain concatenation.
 */
#include "sdbusplus/bus/match.hpp"

#include "sdbusplus/exception.hpp"

namespace sdbusplus
{
namespace bus
{
namespace match
{

// The callback lives on the heap because sd-bus keeps its raw address; that address does not
// depend on where the match object itself is stored.
match::match(sdbusplus::bus_t& bus, const char* rule, callback_t callback) :
    callback(std::make_unique<callback_t>(std::move(callback)))
{
    sd_bus_slot* added = nullptr;
    int r = sd_bus_add_match(bus.get(), &added, rule, &match::dispatch,
                             this->callback.get());
    if (r < 0)
    {
        throw exception::SdBusError(-r, "sd_bus_add_match");
    }
    slot.reset(added);
}

match::match(sdbusplus::bus_t& bus, const std::string& rule,
             callback_t callback) :
    match(bus, rule.c_str(), std::move(callback))
{}

// noexcept on purpose: an escaping exception reaches std::terminate here
// instead of unwinding through sd-bus.
int match::dispatch(sd_bus_message* m, void* userdata,
                    sd_bus_error* /*error*/) noexcept
{
    auto* callback = static_cast<callback_t*>(userdata);
    // The wrapper takes its own reference, so a callback can keep a copy of the message after
    // dispatch() returns.
    sdbusplus::message_t msg(m);
    (*callback)(msg);
    // Zero tells sd-bus to go on offering the message to other handlers.
    return 0;
}

namespace rules
{

namespace
{

// The key "member" with the value "Foo" gives member='Foo', with the comma included. The value
// goes in unchanged.
std::string keyValue(std::string_view key, std::string_view value)
{
    std::string rule(key);
    rule += "='";
    rule += value;
    rule += "',";
    return rule;
}

} // namespace

std::string sender(std::string_view name)
{
    return keyValue("sender", name);
}

std::string path(std::string_view path)
{
    return keyValue("path", path);
}

// Matches the path itself and everything below it, where path() matches one exact path.
std::string pathNamespace(std::string_view path)
{
    return keyValue("path_namespace", path);
}

std::string interface(std::string_view iface)
{
    return keyValue("interface", iface);
}

std::string member(std::string_view name)
{
    return keyValue("member", name);
}

// argN(0, "x") gives arg0='x', so n counts message arguments from zero.
std::string argN(unsigned n, std::string_view value)
{
    return keyValue("arg" + std::to_string(n), value);
}

std::string argNpath(unsigned n, std::string_view value)
{
    return keyValue("arg" + std::to_string(n) + "path", value);
}

namespace type
{

std::string signal()
{
    return "type='signal',";
}

std::string methodCall()
{
    return "type='method_call',";
}

std::string methodReturn()
{
    return "type='method_return',";
}

std::string error()
{
    return "type='error',";
}

} // namespace type

// The signal is sent on the Properties interface and names the changed interface in its first
// argument, hence argN(0, iface). The rules:: qualifier is needed because the path parameter hides
// the function.
std::string propertiesChanged(std::string_view path, std::string_view iface)
{
    return type::signal() + member("PropertiesChanged") + rules::path(path) +
           interface("org.freedesktop.DBus.Properties") + argN(0, iface);
}

std::string interfacesAdded()
{
    return type::signal() + interface("org.freedesktop.DBus.ObjectManager") +
           member("InterfacesAdded");
}

// The path is that of the object manager sending the signal, not of the object that was added,
// which travels in the message body.
std::string interfacesAdded(std::string_view path)
{
    return interfacesAdded() + rules::path(path);
}

std::string interfacesRemoved()
{
    return type::signal() + interface("org.freedesktop.DBus.ObjectManager") +
           member("InterfacesRemoved");
}

std::string interfacesRemoved(std::string_view path)
{
    return interfacesRemoved() + rules::path(path);
}

} // namespace rules

} // namespace match
} // namespace bus
} // namespace sdbusplus
