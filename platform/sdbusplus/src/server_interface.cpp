/*
 * Registers one vtable on an object path and sends the signals that belong to it. The object holds
 * its own bus reference and copies of the path and name, since the emitters need them long after
 * construction. The vtable and context are only passed on, so the caller must keep them valid for
 * as long as the object lives.
 */
#include "emit_check.hpp"
#include "sdbusplus/exception.hpp"
#include "sdbusplus/server/interface.hpp"

namespace sdbusplus
{
namespace server
{
namespace interface
{

interface::interface(sdbusplus::bus_t& bus, const char* path,
                     const char* interf, const sd_bus_vtable* vtable,
                     void* context) :
    bus(sd_bus_ref(bus.get())),
    objectPath(path), interfaceName(interf)
{
    sd_bus_slot* added = nullptr;
    int r = sd_bus_add_object_vtable(this->bus.get(), &added, path, interf,
                                     vtable, context);
    if (r < 0)
    {
        throw exception::SdBusError(-r, "sd_bus_add_object_vtable");
    }
    // Held only after success; releasing the slot later is what unregisters the vtable.
    slot.reset(added);
}

void interface::property_changed(const char* property)
{
    // sd-bus takes a null-terminated list of non-const strings but does not write to them, hence
    // the cast.
    char* names[] = {const_cast<char*>(property), nullptr};
    sdbusplus::details::checkEmit(
        sd_bus_emit_properties_changed_strv(bus.get(), objectPath.c_str(),
                                            interfaceName.c_str(), names),
        "sd_bus_emit_properties_changed_strv");
}

void interface::emit_added()
{
    char* names[] = {interfaceName.data(), nullptr};
    sdbusplus::details::checkEmit(
        sd_bus_emit_interfaces_added_strv(bus.get(), objectPath.c_str(), names),
        "sd_bus_emit_interfaces_added_strv");
}

// Called from destructors: a failure to announce the removal is dropped.
void interface::emit_removed()
{
    char* names[] = {interfaceName.data(), nullptr};
    sd_bus_emit_interfaces_removed_strv(bus.get(), objectPath.c_str(), names);
}

} // namespace interface
} // namespace server
} // namespace sdbusplus
