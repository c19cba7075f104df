#include "restricted_mode_filter.hpp"

#include "coroutine_bus_call.hpp"
#include "dbus_names.hpp"
#include "restricted_mode.hpp"
#include "startup.hpp"
#include "tarvex_config.hpp"

#include <ipmid/api.hpp>
#include <ipmid/filter.hpp>
#include <phosphor-logging/lg2.hpp>
#include <sdbusplus/bus.hpp>

#include <cstdint>
#include <exception>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tarvex::ipmi
{

namespace
{

namespace mode = restricted_mode;

using ObjectServices = std::map<std::string, std::vector<std::string>>;

// Whether host `hostIdx` is in restricted mode, found as ipmid's allowlist
// filter finds it: the mapper's RestrictionMode objects from the root, in
// path order, one per host; the first service listed for that object; its
// RestrictionMode property. Asked on the request's coroutine, each time,
// so a change of the mode counts at once. A lookup or read that fails
// restricts, as it does in the filter; a bus with no such object has no
// mode to restrict by.
bool hostRestricted(int hostIdx, boost::asio::io_context& io,
                    boost::asio::yield_context yield)
{
    try
    {
        auto bus = sdbusplus::bus::new_system();
        // The paths, then the one object's services: the same answer as
        // the filter's whole subtree, read in the shapes the provider
        // reads elsewhere.
        auto lookup = bus.new_method_call(mapperService, mapperPath,
                                          mapperInterface, "GetSubTreePaths");
        const std::vector<std::string> interfaces{mode::modeInterface};
        lookup.append(std::string("/"), int32_t{0}, interfaces);
        std::vector<std::string> paths;
        callOnCoroutine(lookup, io, yield).read(paths);
        if (paths.empty())
        {
            return false;
        }
        if (hostIdx < 0 || static_cast<std::size_t>(hostIdx) >= paths.size())
        {
            return true;
        }
        // The mapper lists them in path order (its map's), the order the
        // filter's map holds them in.
        const auto& path = paths[static_cast<std::size_t>(hostIdx)];
        auto object = bus.new_method_call(mapperService, mapperPath,
                                          mapperInterface, "GetObject");
        object.append(path, interfaces);
        ObjectServices services;
        callOnCoroutine(object, io, yield).read(services);
        if (services.empty())
        {
            return true;
        }
        auto get =
            bus.new_method_call(services.begin()->first.c_str(), path.c_str(),
                                propertiesInterface, "Get");
        get.append(std::string(mode::modeInterface),
                   std::string(mode::modeProperty));
        std::variant<std::string> value;
        callOnCoroutine(get, io, yield).read(value);
        return mode::restricts(std::get<std::string>(value));
    }
    catch (const std::exception&)
    {
        return true;
    }
}

::ipmi::Cc filterRequest(::ipmi::message::Request::ptr request)
{
    const auto& ctx = *request->ctx;
    const auto& raw = request->payload.raw;
    if (!mode::dependsOnMode(ctx.channel, ctx.netFn, ctx.cmd,
                             std::span<const uint8_t>(raw.data(), raw.size()),
                             oemIana, oemCommand))
    {
        return ::ipmi::ccSuccess;
    }
    if (!hostRestricted(ctx.hostIdx, *::getIoContext(), ctx.yield))
    {
        return ::ipmi::ccSuccess;
    }
    const unsigned int subCommand = raw.size() > 3 ? raw[3] : 0x100;
    lg2::info("OEM sub-command refused in restricted mode", "SUB_COMMAND",
              lg2::hex, subCommand);
    return mode::ccInsufficientPrivilege;
}

} // namespace

void installRestrictedModeFilter()
{
    // A lambda: the host's registration copies what it is given, and a
    // function cannot be copied as a variable.
    ::ipmi::registerFilter(::ipmi::prioOpenBmcBase,
                           [](::ipmi::message::Request::ptr request) {
                               return filterRequest(std::move(request));
                           });
}

} // namespace tarvex::ipmi
