/*
 * Implements the connection wrapper as thin calls into sd-bus, turning negative return codes into
 * SdBusError. Each factory obtains a raw pointer, checks the result and only then adopts the
 * reference, so a failure throws before any wrapper exists. Moves, assignment and destruction all
 * rely on a null pointer meaning that nothing is owned, and release() is the one place where a
 * connection is given up.
 */
#include "sdbusplus/bus.hpp"

#include "emit_check.hpp"

namespace sdbusplus
{
namespace bus
{

namespace
{

// sd-bus returns failures as negative errno values while SdBusError takes a positive one, so
// -ENOENT is passed on as ENOENT. Zero and positive results pass through.
void check(int r, const char* what)
{
    if (r < 0)
    {
        throw exception::SdBusError(-r, what);
    }
}

/** A NULL-terminated array of the names, as sd-bus' *_strv want it. */
std::vector<char*> toStrv(const std::vector<std::string>& names)
{
    // The pointers borrow from the given strings, so the vector must be used before those are
    // changed or destroyed. Two names give three entries, and no names give just the terminator.
    std::vector<char*> strv;
    strv.reserve(names.size() + 1);
    for (const auto& name : names)
    {
        // The cast only satisfies the char** parameter type; the names are not to be modified
        // through it.
        strv.push_back(const_cast<char*>(name.c_str()));
    }
    strv.push_back(nullptr);
    return strv;
}

} // namespace

bus::bus(busp_t b) : _bus(sd_bus_ref(b))
{}

bus::bus(busp_t b, std::false_type) noexcept : _bus(b)
{}

bus::bus(bus&& other) noexcept :
    _bus(other._bus), shouldClose(other.shouldClose)
{
    // Leaves the source owning nothing, so its destructor does not drop the reference a second
    // time.
    other._bus = nullptr;
}

bus& bus::operator=(bus&& other) noexcept
{
    // Without this test, self-assignment would release the connection and then keep using it.
    if (this != &other)
    {
        // The old connection goes first, while shouldClose still holds the setting that belongs to
        // it.
        release();
        _bus = other._bus;
        shouldClose = other.shouldClose;
        other._bus = nullptr;
    }
    return *this;
}

bus::~bus()
{
    release();
}

void bus::release() noexcept
{
    if (_bus == nullptr)
    {
        return;
    }
    if (shouldClose)
    {
        // Sends queued messages and closes the connection before dropping the reference, which
        // would cut off other holders of a shared connection.
        sd_bus_flush_close_unref(_bus);
    }
    else
    {
        sd_bus_unref(_bus);
    }
    _bus = nullptr;
}

bus bus::new_default()
{
    sd_bus* b = nullptr;
    check(sd_bus_default(&b), "sd_bus_default");
    // sd_bus_default() already returned a reference for the caller, so it is adopted; taking
    // another would leak one.
    return bus(b, std::false_type{});
}

bus bus::new_system()
{
    sd_bus* b = nullptr;
    check(sd_bus_open_system(&b), "sd_bus_open_system");
    bus opened(b, std::false_type{});
    opened.set_should_close(true);
    return opened;
}

bus bus::new_default_system()
{
    sd_bus* b = nullptr;
    check(sd_bus_default_system(&b), "sd_bus_default_system");
    return bus(b, std::false_type{});
}

message_t bus::new_method_call(const char* service, const char* objpath,
                               const char* interf, const char* method)
{
    sd_bus_message* m = nullptr;
    check(sd_bus_message_new_method_call(_bus, &m, service, objpath, interf,
                                         method),
          "sd_bus_message_new_method_call");
    return message_t(m, std::false_type{});
}

message_t bus::new_signal(const char* objpath, const char* interf,
                          const char* member)
{
    sd_bus_message* m = nullptr;
    check(sd_bus_message_new_signal(_bus, &m, objpath, interf, member),
          "sd_bus_message_new_signal");
    return message_t(m, std::false_type{});
}

message_t bus::call(message_t& m, uint64_t timeout_us)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // Blocks until the reply, an error or the time-out; an error reply from the peer also comes
    // back as a negative result.
    int r = sd_bus_call(_bus, m.get(), timeout_us, &error, &reply);
    if (r < 0)
    {
        // Fills in the error from the errno when sd-bus left it unset, so the exception has a name
        // and message either way.
        if (!sd_bus_error_is_set(&error))
        {
            sd_bus_error_set_errno(&error, -r);
        }
        // The exception takes over the error's contents, so no sd_bus_error_free() is needed here.
        throw exception::SdBusError(&error, "sd_bus_call");
    }
    return message_t(reply, std::false_type{});
}

void bus::call_noreply(message_t& m, uint64_t timeout_us)
{
    call(m, timeout_us);
}

message_t bus::process()
{
    sd_bus_message* m = nullptr;
    check(sd_bus_process(_bus, &m), "sd_bus_process");
    // The pointer stays null when nothing was pending or the item was handled internally, so an
    // empty message does not prove the queue is drained.
    return message_t(m, std::false_type{});
}

bool bus::process_discard()
{
    int r = sd_bus_process(_bus, nullptr);
    check(r, "sd_bus_process");
    // True means some work was done and more may be waiting; callers can loop until it returns
    // false, then wait().
    return r > 0;
}

void bus::wait(uint64_t timeout_us)
{
    // A time-out yields 0 and so returns normally, just as a wake-up does.
    check(sd_bus_wait(_bus, timeout_us), "sd_bus_wait");
}

void bus::flush()
{
    check(sd_bus_flush(_bus), "sd_bus_flush");
}

void bus::close()
{
    sd_bus_close(_bus);
}

void bus::request_name(const char* service)
{
    // With no flags the request neither queues nor replaces an owner, so a name held by another
    // connection throws.
    check(sd_bus_request_name(_bus, service, 0), "sd_bus_request_name");
}

std::string bus::get_unique_name()
{
    const char* unique = nullptr;
    check(sd_bus_get_unique_name(_bus, &unique), "sd_bus_get_unique_name");
    // The text belongs to the connection; returning std::string copies it.
    return unique;
}

void bus::emit_interfaces_added(const char* path,
                                const std::vector<std::string>& ifaces)
{
    // Kept in a local so the pointer array lives until the emit call returns.
    auto strv = toStrv(ifaces);
    sdbusplus::details::checkEmit(
        sd_bus_emit_interfaces_added_strv(_bus, path, strv.data()),
        "sd_bus_emit_interfaces_added_strv");
}

void bus::emit_interfaces_removed(const char* path,
                                  const std::vector<std::string>& ifaces)
{
    auto strv = toStrv(ifaces);
    sdbusplus::details::checkEmit(
        sd_bus_emit_interfaces_removed_strv(_bus, path, strv.data()),
        "sd_bus_emit_interfaces_removed_strv");
}

} // namespace bus
} // namespace sdbusplus
