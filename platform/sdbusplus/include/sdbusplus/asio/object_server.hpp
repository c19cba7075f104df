#pragma once

#include "sdbusplus/asio/connection.hpp"
#include "sdbusplus/exception.hpp"
#include "sdbusplus/message.hpp"
#include "sdbusplus/server/interface.hpp"

#include <systemd/sd-bus.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace sdbusplus
{
namespace asio
{

namespace details
{

/** One property's stored value, as the vtable callbacks reach it. */
class PropertyBase
{
  public:
    PropertyBase(std::string name, std::string signature, bool writable) :
        name(std::move(name)), signature(std::move(signature)),
        writable(writable)
    {}
    PropertyBase(const PropertyBase&) = delete;
    PropertyBase& operator=(const PropertyBase&) = delete;
    virtual ~PropertyBase() = default;

    /** Appends the stored value to a Get/GetAll reply or a signal. */
    virtual void get(sdbusplus::message_t& reply) const = 0;

    struct SetResult
    {
        bool accepted;
        bool changed;
    };
    /** Reads the requested value from a client's Set and runs the setter. */
    virtual SetResult set(sdbusplus::message_t& value) = 0;

    const std::string name;
    const std::string signature;
    const bool writable;
};

template <typename T>
class Property final : public PropertyBase
{
  public:
    using Setter = std::function<bool(const T&, T&)>;

    Property(std::string name, const T& value, Setter setter, bool writable) :
        PropertyBase(std::move(name),
                     sdbusplus::message::details::signatureOf<T>(), writable),
        stored(value), setter(std::move(setter))
    {}

    void get(sdbusplus::message_t& reply) const override
    {
        reply.append(stored);
    }

    SetResult set(sdbusplus::message_t& value) override
    {
        T requested{};
        value.read(requested);
        return assign(requested);
    }

    /** Runs the setter; a change is whatever leaves stored different. */
    SetResult assign(const T& requested)
    {
        T before = stored;
        bool accepted = setter(requested, stored);
        return {accepted, !(stored == before)};
    }

  private:
    T stored;
    Setter setter;
};

/** Letters, digits and underscores, at least one: a D-Bus member name
 *  as the interface accepts it for a property. */
bool isValidPropertyName(std::string_view name);

template <typename T>
using StoredType =
    std::conditional_t<std::is_same_v<std::decay_t<T>, const char*> ||
                           std::is_same_v<std::decay_t<T>, char*>,
                       std::string, std::decay_t<T>>;

} // namespace details

/** Properties of one interface at one path, served through an object
 *  vtable once initialize() has run. */
class dbus_interface
{
  public:
    dbus_interface(std::shared_ptr<connection> conn, std::string path,
                   std::string name);
    dbus_interface(const dbus_interface&) = delete;
    dbus_interface& operator=(const dbus_interface&) = delete;
    /** Emits InterfacesRemoved and removes the vtable. */
    ~dbus_interface();

    /** A read-write property with the flag emits-change; the setter
     *  decides what is stored. False after initialize() or for a name
     *  that is not letters, digits and underscores, or a duplicate. */
    template <typename PropertyType, typename Setter>
    bool register_property(const std::string& name, const PropertyType& value,
                           Setter&& setter)
    {
        using T = details::StoredType<PropertyType>;
        return addProperty(std::make_unique<details::Property<T>>(
            name, T(value),
            typename details::Property<T>::Setter(std::forward<Setter>(setter)),
            true));
    }

    /** A read-only property with the flag emits-change; set_property()
     *  still changes it. */
    template <typename PropertyType>
    bool register_property(const std::string& name, const PropertyType& value)
    {
        using T = details::StoredType<PropertyType>;
        return addProperty(std::make_unique<details::Property<T>>(
            name, T(value),
            [](const T& requested, T& stored) {
                stored = requested;
                return true;
            },
            false));
    }

    /** Runs the property's setter with the value; PropertiesChanged only
     *  when the stored value changed. False before initialize(), for an
     *  unknown name or for a value of another type than registered. */
    template <typename PropertyType>
    bool set_property(const std::string& name, const PropertyType& value)
    {
        using T = details::StoredType<PropertyType>;
        if (!initialized())
        {
            return false;
        }
        auto* typed = dynamic_cast<details::Property<T>*>(findProperty(name));
        if (typed == nullptr)
        {
            return false;
        }
        if (typed->assign(T(value)).changed)
        {
            signal_property(name);
        }
        return true;
    }

    /** Adds the vtable, emits InterfacesAdded, then one PropertiesChanged
     *  per property in registration order. False when already done. */
    bool initialize(bool skipPropertyChangedSignal = false);

    bool initialized() const noexcept
    {
        return served != nullptr;
    }

    /** Emits PropertiesChanged for one property; false when unknown. */
    bool signal_property(const std::string& name);

    const std::string& get_object_path() const noexcept
    {
        return path;
    }
    const std::string& get_interface_name() const noexcept
    {
        return name;
    }

  private:
    bool addProperty(std::unique_ptr<details::PropertyBase> property);
    details::PropertyBase* findProperty(std::string_view propertyName);

    static int getProperty(sd_bus* bus, const char* path, const char* interface,
                           const char* property, sd_bus_message* reply,
                           void* userdata, sd_bus_error* error);
    static int setProperty(sd_bus* bus, const char* path, const char* interface,
                           const char* property, sd_bus_message* value,
                           void* userdata, sd_bus_error* error);

    std::shared_ptr<connection> conn;
    std::string path;
    std::string name;
    std::vector<std::unique_ptr<details::PropertyBase>> properties;
    std::vector<sd_bus_vtable> vtable;
    std::unique_ptr<sdbusplus::server::interface::interface> served;
};

/** Hands out interfaces on one connection and, unless skipped, serves an
 *  object manager at "/" for as long as it lives. */
class object_server
{
  public:
    explicit object_server(const std::shared_ptr<connection>& conn,
                           bool skipManager = false);
    object_server(const object_server&) = delete;
    object_server& operator=(const object_server&) = delete;
    ~object_server();

    /** A new interface, not yet initialised; the server keeps a share. */
    std::shared_ptr<dbus_interface> add_interface(const std::string& path,
                                                  const std::string& name);
    /** Drops the server's share of the interface. */
    bool remove_interface(const std::shared_ptr<dbus_interface>& iface);

    /** An extra object manager at path, for the server's life. */
    void add_manager(const std::string& path);

  private:
    struct SlotDeleter
    {
        void operator()(sd_bus_slot* slot) const noexcept
        {
            sd_bus_slot_unref(slot);
        }
    };

    std::shared_ptr<connection> conn;
    std::vector<std::unique_ptr<sd_bus_slot, SlotDeleter>> managers;
    // Declared last: released first, while the managers still cover them.
    std::vector<std::shared_ptr<dbus_interface>> interfaces;
};

} // namespace asio
} // namespace sdbusplus
