#pragma once

#include <ipmid/types.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <utility>

using ipmi_cmd_t = unsigned char;
using ipmi_ret_t = unsigned char;

namespace oem
{

// An IANA private enterprise number; only its low 24 bits travel.
using Number = uint32_t;

constexpr size_t groupMagicSize = 3;

// The response buffer handed to an OEM handler; far more than any IPMI
// transport can carry, so a handler never has to check its size.
constexpr size_t maxResponseSize = 64 * 1024;

// (command, request after the IANA bytes, response buffer, length): *len
// holds the request length on entry and the response length on return.
using Handler = std::function<ipmi_ret_t(ipmi_cmd_t, const unsigned char*,
                                         unsigned char*, unsigned int*)>;

// Routes NetFn 0x2E requests by (IANA, command). The three IANA bytes are
// stripped before the handler sees the request and put back in front of
// every reply once they have been read.
class Router
{
  public:
    // A later registration for the same (IANA, command) replaces the
    // earlier one.
    void registerHandler(Number oen, ipmi_cmd_t cmd, Handler handler);

    ipmi::Response route(ipmi::Cmd cmd, std::span<const uint8_t> data,
                         ipmi::Privilege privilege) const;

  private:
    std::map<std::pair<Number, ipmi_cmd_t>, Handler> handlers;
};

// The daemon's one router, valid from before any provider is loaded.
Router* mutableRouter();

} // namespace oem
