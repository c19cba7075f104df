/*
 * Publishes C++ property objects as D-Bus interfaces. An interface is created with
 * add_interface(), filled through addProperty() and made visible by initialize(), after which its
 * set of properties is fixed. sd-bus then calls the static getProperty() and setProperty() with
 * the dbus_interface as userdata; they find the property by name and let it write to or read from
 * the message. Failures in those callbacks are turned into D-Bus error replies.
 */
#include "sdbusplus/asio/object_server.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>

namespace sdbusplus
{
namespace asio
{

namespace details
{

// Accepts only ASCII letters, digits and underscores, and refuses an empty name. addProperty()
// relies on this to turn bad names away before they reach the vtable.
bool isValidPropertyName(std::string_view name)
{
    if (name.empty())
    {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               (c >= '0' && c <= '9') || c == '_';
    });
}

} // namespace details

namespace
{

/** Turns an exception from a property callback into the D-Bus error
 *  reply sd-bus sends back, so nothing unwinds through sd-bus. */
int reportError(sd_bus_error* error)
{
    // Must be called from inside a catch block: the bare throw re-raises the exception being
    // handled so that it can be sorted by type, and with none active it would end the program.
    try
    {
        throw;
    }
    catch (const exception::SdBusError& e)
    {
        // Keeps the D-Bus error name the callback chose; the handlers below can only report the
        // generic Failed. sd_bus_error_set() returns a negative errno, which makes sd-bus send the
        // error.
        return sd_bus_error_set(error, e.name(), e.description());
    }
    catch (const std::exception& e)
    {
        return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, e.what());
    }
    catch (...)
    {
        return sd_bus_error_set(error, SD_BUS_ERROR_FAILED,
                                "unknown exception");
    }
}

} // namespace

dbus_interface::dbus_interface(std::shared_ptr<connection> conn,
                               std::string path, std::string name) :
    conn(std::move(conn)),
    path(std::move(path)), name(std::move(name))
{}

dbus_interface::~dbus_interface()
{
    // Only an interface that got through initialize() was announced, so only that one announces
    // its removal. This runs before the members are destroyed, while the vtable is still
    // registered.
    if (served)
    {
        served->emit_removed();
    }
}

bool dbus_interface::addProperty(
    std::unique_ptr<details::PropertyBase> property)
{
    // Properties cannot be added later because sd-bus already holds the vtable built from them. A
    // second property of the same name could never be reached, since findProperty() returns the
    // first match.
    if (initialized() || !details::isValidPropertyName(property->name) ||
        findProperty(property->name) != nullptr)
    {
        return false;
    }
    properties.push_back(std::move(property));
    return true;
}

details::PropertyBase*
    dbus_interface::findProperty(std::string_view propertyName)
{
    auto found = std::find_if(
        properties.begin(), properties.end(),
        [propertyName](const auto& p) { return p->name == propertyName; });
    return found != properties.end() ? found->get() : nullptr;
}

bool dbus_interface::initialize(bool skipPropertyChangedSignal)
{
    if (initialized())
    {
        return false;
    }

    // An earlier initialize() that threw may have left entries behind. The vtable is a member
    // because sd-bus keeps a pointer to it, and its entries point into the property names and
    // signatures, which must not change either. Two properties make four entries with the start
    // and end markers.
    vtable.clear();
    vtable.push_back(SD_BUS_VTABLE_START(0));
    for (const auto& p : properties)
    {
        if (p->writable)
        {
            vtable.push_back(SD_BUS_WRITABLE_PROPERTY(
                p->name.c_str(), p->signature.c_str(),
                &dbus_interface::getProperty, &dbus_interface::setProperty, 0,
                SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE));
        }
        else
        {
            vtable.push_back(
                SD_BUS_PROPERTY(p->name.c_str(), p->signature.c_str(),
                                &dbus_interface::getProperty, 0,
                                SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE));
        }
    }
    vtable.push_back(SD_BUS_VTABLE_END);

    // sd-bus stores this as userdata and hands it back to the property callbacks, so the object
    // must stay at the same address while it is served.
    auto added = std::make_unique<sdbusplus::server::interface::interface>(
        *conn, path.c_str(), name.c_str(), vtable.data(), this);
    // A refused signal throws out of here and the vtable goes with
    // `added`: the interface stays uninitialised.
    added->emit_added();
    if (!skipPropertyChangedSignal)
    {
        for (const auto& p : properties)
        {
            added->property_changed(p->name);
        }
    }
    // Stored last, so that a throw above leaves served empty. Requests are dispatched from
    // sd_bus_process(), so setProperty() finds it filled.
    served = std::move(added);
    return true;
}

// Update the value before calling this: sd-bus reads it back through getProperty() while it builds
// the signal. Returns false for an unknown property or before initialize().
bool dbus_interface::signal_property(const std::string& propertyName)
{
    if (!initialized() || findProperty(propertyName) == nullptr)
    {
        return false;
    }
    served->property_changed(propertyName);
    return true;
}

int dbus_interface::getProperty(sd_bus* /*bus*/, const char* /*path*/,
                                const char* /*interface*/, const char* property,
                                sd_bus_message* reply, void* userdata,
                                sd_bus_error* error)
{
    auto* self = static_cast<dbus_interface*>(userdata);
    try
    {
        auto* p = self->findProperty(property);
        if (p == nullptr)
        {
            return sd_bus_error_set(error, SD_BUS_ERROR_UNKNOWN_PROPERTY,
                                    property);
        }
        // The wrapper adds a reference for its own lifetime, so sd-bus keeps its hold on the reply
        // while the property appends its value.
        sdbusplus::message_t msg(reply);
        p->get(msg);
        return 1;
    }
    catch (...)
    {
        return reportError(error);
    }
}

int dbus_interface::setProperty(sd_bus* /*bus*/, const char* /*path*/,
                                const char* /*interface*/, const char* property,
                                sd_bus_message* value, void* userdata,
                                sd_bus_error* error)
{
    auto* self = static_cast<dbus_interface*>(userdata);
    try
    {
        auto* p = self->findProperty(property);
        if (p == nullptr)
        {
            return sd_bus_error_set(error, SD_BUS_ERROR_UNKNOWN_PROPERTY,
                                    property);
        }
        sdbusplus::message_t msg(value);
        auto result = p->set(msg);
        // Tested apart from accepted, and first, so that a setter which altered the value but
        // refused the request still has the change announced. A write that changes nothing sends
        // no signal.
        if (result.changed)
        {
            self->served->property_changed(p->name);
        }
        if (!result.accepted)
        {
            return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS,
                                    "value refused");
        }
        return 1;
    }
    catch (...)
    {
        return reportError(error);
    }
}

object_server::object_server(const std::shared_ptr<connection>& conn,
                             bool skipManager) :
    conn(conn)
{
    if (!skipManager)
    {
        // Serving without a manager is still serving: a failure only
        // costs the InterfacesAdded/Removed signals, so it is not raised.
        sd_bus_slot* slot = nullptr;
        // A manager at "/" covers every object path. Its slot is kept in managers because dropping
        // the slot would remove the manager again.
        if (sd_bus_add_object_manager(this->conn->get(), &slot, "/") >= 0)
        {
            managers.emplace_back(slot);
        }
    }
}

object_server::~object_server() = default;

std::shared_ptr<dbus_interface>
    object_server::add_interface(const std::string& path,
                                 const std::string& name)
{
    // The server and the caller share ownership, so the interface stays published if the caller
    // drops its pointer. Nothing is registered on the bus until initialize() is called.
    auto iface = std::make_shared<dbus_interface>(conn, path, name);
    interfaces.push_back(iface);
    return iface;
}

// Drops only the server's reference. The interface leaves the bus when the last shared_ptr goes,
// so a caller still holding one keeps it served. Returns false if it is not in the list.
bool object_server::remove_interface(
    const std::shared_ptr<dbus_interface>& iface)
{
    auto found = std::find(interfaces.begin(), interfaces.end(), iface);
    if (found == interfaces.end())
    {
        return false;
    }
    interfaces.erase(found);
    return true;
}

void object_server::add_manager(const std::string& path)
{
    sd_bus_slot* slot = nullptr;
    // Here the caller asked for a manager by path, so a failure is raised, unlike in the
    // constructor.
    int r = sd_bus_add_object_manager(conn->get(), &slot, path.c_str());
    if (r < 0)
    {
        throw exception::SdBusError(-r, "sd_bus_add_object_manager");
    }
    managers.emplace_back(slot);
}

} // namespace asio
} // namespace sdbusplus
