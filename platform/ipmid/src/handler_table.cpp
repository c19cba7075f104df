/*
 * Keeps command handlers in a map and decides who answers a request. Registration fills the map,
 * and routing asks it first, turning to the OEM router only when the map has no entry. An entry
 * under the OEM NetFn therefore hides the router for that command. The shared table is built on
 * first use, so registration needs no earlier setup.
 */
#include "handler_table.hpp"

#include <utility>

namespace ipmi::impl
{

bool HandlerTable::add(int prio, NetFn netFn, Cmd cmd, Privilege priv,
                       std::shared_ptr<HandlerBase> handler)
{
    if (!handler)
    {
        return false;
    }
    auto key = std::make_pair(netFn, cmd);
    auto it = entries.find(key);
    // With priority 10 in place, 5 is refused while 10 and 20 both replace it.
    if (it != entries.end() && it->second.prio > prio)
    {
        return false;
    }
    entries.insert_or_assign(key, Entry{prio, priv, std::move(handler)});
    return true;
}

std::optional<Response> HandlerTable::dispatch(const Request& request) const
{
    auto it = entries.find(std::make_pair(request.netFn, request.cmd));
    if (it == entries.end())
    {
        return std::nullopt;
    }
    if (request.privilege < it->second.priv)
    {
        // A refusal is a filled response, not an empty one, so executeRequest does not go on to
        // the router.
        return Response{ccInsufficientPrivilege, {}};
    }
    return it->second.handler->call(request);
}

HandlerTable& handlerTable()
{
    static HandlerTable table;
    return table;
}

Response executeRequest(const HandlerTable& table, const oem::Router& router,
                        const Request& request)
{
    if (auto response = table.dispatch(request))
    {
        return std::move(*response);
    }
    if (request.netFn == netFnOem)
    {
        return router.route(request.cmd, request.data, request.privilege);
    }
    return {ccInvalidCommand, {}};
}

Response executeRequest(const Request& request)
{
    return executeRequest(handlerTable(), *oem::mutableRouter(), request);
}

bool registerHandler(int prio, NetFn netFn, Cmd cmd, Privilege priv,
                     std::shared_ptr<HandlerBase> handler)
{
    return handlerTable().add(prio, netFn, cmd, priv, std::move(handler));
}

} // namespace ipmi::impl
