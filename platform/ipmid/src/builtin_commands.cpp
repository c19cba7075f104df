#include "builtin_commands.hpp"

#include <ipmid/handler.hpp>

#include <cstdint>

namespace ipmid
{

namespace
{

constexpr ipmi::Cmd cmdGetDeviceId = 0x01;
constexpr ipmi::Cmd cmdGroupProbe = 0x00;

ipmi::RspType<uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t,
              uint8_t, uint8_t, uint16_t, uint32_t>
    getDeviceId()
{
    constexpr uint8_t deviceId = 0x20;
    constexpr uint8_t revision = 0x01;
    constexpr uint8_t fwMajor = 0x01; // bit 7 clear: normal operation
    constexpr uint8_t fwMinor = 0x00; // BCD
    constexpr uint8_t ipmiVersion = 0x02;
    constexpr uint8_t additionalSupport = 0x00;
    // Manufacturer 0 is "unspecified": this daemon is no vendor's.
    constexpr uint8_t manufacturer[3] = {0x00, 0x00, 0x00};
    constexpr uint16_t productId = 0x0000;
    constexpr uint32_t aux = 0x00000000;
    return ipmi::responseSuccess(
        deviceId, revision, fwMajor, fwMinor, ipmiVersion, additionalSupport,
        manufacturer[0], manufacturer[1], manufacturer[2], productId, aux);
}

// No group extension is supported; the group byte is echoed so the client
// can tell which probe this answers.
ipmi::RspType<uint8_t> groupProbe(uint8_t group)
{
    return ipmi::response(ipmi::ccInvalidCommand, group);
}

} // namespace

void registerBuiltinCommands(ipmi::impl::HandlerTable& table)
{
    table.add(ipmi::prioNone, ipmi::netFnApp, cmdGetDeviceId,
              ipmi::Privilege::User, ipmi::makeHandler(getDeviceId));
    table.add(ipmi::prioNone, ipmi::netFnGroup, cmdGroupProbe,
              ipmi::Privilege::User, ipmi::makeHandler(groupProbe));
}

} // namespace ipmid
