#pragma once

#include "sdbusplus/bus.hpp"

#include <systemd/sd-bus.h>

#include <memory>
#include <string>

namespace sdbusplus
{
namespace server
{
namespace interface
{

/** A vtable served at one path under one interface name, for the
 *  object's life (sd_bus_add_object_vtable). */
class interface final
{
  public:
    /** The vtable and context must outlive the object. */
    interface(sdbusplus::bus_t& bus, const char* path, const char* interf,
              const sd_bus_vtable* vtable, void* context);

    interface(const interface&) = delete;
    interface& operator=(const interface&) = delete;
    interface(interface&&) noexcept = default;
    interface& operator=(interface&&) noexcept = default;
    ~interface() = default;

    /** Emits PropertiesChanged for one property of this interface. */
    void property_changed(const char* property);
    void property_changed(const std::string& property)
    {
        property_changed(property.c_str());
    }

    /** InterfacesAdded / InterfacesRemoved for this interface; sd-bus
     *  sends them only when an object manager covers the path. */
    void emit_added();
    void emit_removed();

    const std::string& path() const noexcept
    {
        return objectPath;
    }
    const std::string& name() const noexcept
    {
        return interfaceName;
    }

  private:
    struct SlotDeleter
    {
        void operator()(sd_bus_slot* slot) const noexcept
        {
            sd_bus_slot_unref(slot);
        }
    };

    struct BusDeleter
    {
        void operator()(sd_bus* bus) const noexcept
        {
            sd_bus_unref(bus);
        }
    };

    // A reference of our own, so signals never go to a freed bus.
    std::unique_ptr<sd_bus, BusDeleter> bus;
    std::string objectPath;
    std::string interfaceName;
    std::unique_ptr<sd_bus_slot, SlotDeleter> slot;
};

} // namespace interface

using interface_t = interface::interface;

} // namespace server
} // namespace sdbusplus
