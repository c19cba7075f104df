/*
 * Routes OEM requests by the IANA number at the front of their data together with the command.
 * Handlers use a C-style contract, a fixed buffer plus a length pointer, which route turns into a
 * response object. A single router is shared by registration and routing.
 */
#include <ipmid/handler.hpp>
#include <ipmid/oemrouter.hpp>
#include <phosphor-logging/lg2.hpp>

#include <exception>
#include <utility>
#include <vector>

namespace oem
{

void Router::registerHandler(Number oen, ipmi_cmd_t cmd, Handler handler)
{
    // There are no priorities here: the last registration for a pair wins.
    handlers.insert_or_assign(std::make_pair(oen, cmd), std::move(handler));
}

ipmi::Response Router::route(ipmi::Cmd cmd, std::span<const uint8_t> data,
                             ipmi::Privilege privilege) const
{
    if (data.size() < groupMagicSize)
    {
        return {ipmi::ccReqDataLenInvalid, {}};
    }
    // The number comes least significant byte first: 0x34 0x12 0x00 gives 0x001234.
    Number oen = static_cast<Number>(data[0]) |
                 static_cast<Number>(data[1]) << 8 |
                 static_cast<Number>(data[2]) << 16;
    // From here on every reply starts with the IANA bytes, as read.
    ipmi::Response response;
    response.data.assign(data.begin(), data.begin() + groupMagicSize);

    auto it = handlers.find(std::make_pair(oen, cmd));
    // An empty handler counts as unregistered. This test precedes the privilege check, so an
    // unknown command gets ccInvalidCommand at any privilege.
    if (it == handlers.end() || !it->second)
    {
        response.cc = ipmi::ccInvalidCommand;
        return response;
    }
    // OEM commands can change anything on the BMC: Admin only.
    if (privilege < ipmi::Privilege::Admin)
    {
        response.cc = ipmi::ccInsufficientPrivilege;
        return response;
    }

    std::vector<unsigned char> buffer(maxResponseSize);
    std::span<const uint8_t> request = data.subspan(groupMagicSize);
    // len goes in as the request length without the IANA bytes and comes out as the reply length.
    // A handler with no reply data must set it to 0: left alone after a 4-byte request, it would
    // add 4 buffer bytes to the reply.
    unsigned int len = static_cast<unsigned int>(request.size());
    ipmi_ret_t cc = ipmi::ccUnspecifiedError;
    try
    {
        cc = it->second(cmd, request.data(), buffer.data(), &len);
    }
    catch (const std::exception& e)
    {
        lg2::error("Handler failed to catch exception", "EXCEPTION", e.what(),
                   "NETFN", ipmi::hexText(ipmi::netFnOem), "CMD",
                   ipmi::hexText(cmd), "IANA", oen);
        response.cc = ipmi::ccUnspecifiedError;
        return response;
    }
    catch (...)
    {
        // Not an std::exception: no text to log, but the reply still
        // carries the IANA bytes like every other.
        lg2::error("Handler failed to catch exception", "EXCEPTION",
                   "non-standard exception", "NETFN",
                   ipmi::hexText(ipmi::netFnOem), "CMD", ipmi::hexText(cmd),
                   "IANA", oen);
        response.cc = ipmi::ccUnspecifiedError;
        return response;
    }
    // This has to come before the insert below, which would otherwise read past the end of the
    // buffer.
    if (len > buffer.size())
    {
        lg2::error("OEM handler returned more than its buffer holds", "CMD",
                   ipmi::hexText(cmd), "IANA", oen, "LEN", len);
        response.cc = ipmi::ccUnspecifiedError;
        return response;
    }
    // The handler's data is kept even when its completion code reports a failure.
    response.cc = cc;
    response.data.insert(response.data.end(), buffer.begin(),
                         buffer.begin() + len);
    return response;
}

Router* mutableRouter()
{
    static Router router;
    return &router;
}

} // namespace oem
