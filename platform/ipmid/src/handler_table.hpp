#pragma once

#include <ipmid/handler.hpp>
#include <ipmid/oemrouter.hpp>
#include <ipmid/types.hpp>

#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace ipmi::impl
{

// Registered handlers by (NetFn, command), each with the priority it was
// registered at and the least privilege a request needs.
class HandlerTable
{
  public:
    // A registration at an equal or higher priority replaces the one in
    // place; false (and nothing changed) when it is lower or empty.
    bool add(int prio, NetFn netFn, Cmd cmd, Privilege priv,
             std::shared_ptr<HandlerBase> handler);

    // Empty when nobody registered (netFn, cmd).
    std::optional<Response> dispatch(const Request& request) const;

  private:
    struct Entry
    {
        int prio;
        Privilege priv;
        std::shared_ptr<HandlerBase> handler;
    };
    std::map<std::pair<NetFn, Cmd>, Entry> entries;
};

// The daemon's table, filled by providers through registerHandler.
HandlerTable& handlerTable();

// The whole routing decision for one request: the table first, then the
// OEM router for NetFn 0x2E, else 0xC1.
Response executeRequest(const HandlerTable& table, const oem::Router& router,
                        const Request& request);

// executeRequest on the daemon's own table and router.
Response executeRequest(const Request& request);

} // namespace ipmi::impl
