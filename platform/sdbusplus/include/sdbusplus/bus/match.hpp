#pragma once

#include "sdbusplus/bus.hpp"
#include "sdbusplus/message.hpp"

#include <systemd/sd-bus.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace sdbusplus
{
namespace bus
{
namespace match
{

/** A bus match rule and its callback, installed for the object's life.
 *
 *  An exception that leaves the callback ends the process through
 *  std::terminate (it would otherwise unwind through sd-bus): callbacks
 *  must catch what they throw. */
class match
{
  public:
    using callback_t = std::function<void(sdbusplus::message_t&)>;

    match(sdbusplus::bus_t& bus, const char* rule, callback_t callback);
    match(sdbusplus::bus_t& bus, const std::string& rule, callback_t callback);

    match(const match&) = delete;
    match& operator=(const match&) = delete;
    match(match&&) noexcept = default;
    match& operator=(match&&) noexcept = default;
    ~match() = default;

  private:
    struct SlotDeleter
    {
        void operator()(sd_bus_slot* slot) const noexcept
        {
            sd_bus_slot_unref(slot);
        }
    };

    static int dispatch(sd_bus_message* m, void* userdata,
                        sd_bus_error* error) noexcept;

    // Kept on the heap so the address sd-bus holds survives a move.
    std::unique_ptr<callback_t> callback;
    std::unique_ptr<sd_bus_slot, SlotDeleter> slot;
};

/** Helpers that build the usual match rule fragments. */
namespace rules
{

std::string sender(std::string_view name);
std::string path(std::string_view path);
std::string pathNamespace(std::string_view path);
std::string interface(std::string_view iface);
std::string member(std::string_view name);
std::string argN(unsigned n, std::string_view value);
std::string argNpath(unsigned n, std::string_view value);

namespace type
{
std::string signal();
std::string methodCall();
std::string methodReturn();
std::string error();
} // namespace type

/** PropertiesChanged of one interface at one path. */
std::string propertiesChanged(std::string_view path, std::string_view iface);
/** InterfacesAdded anywhere, and below one object-manager path. */
std::string interfacesAdded();
std::string interfacesAdded(std::string_view path);
std::string interfacesRemoved();
std::string interfacesRemoved(std::string_view path);

} // namespace rules

} // namespace match

using match_t = match::match;

} // namespace bus
} // namespace sdbusplus
