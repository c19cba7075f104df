// A provider for the benchmark only: one OEM command, registered through
// the host's OEM router the way libtarvex registers its own, that does
// nothing. Its round trip is the host's cost of that path (the router's
// legacy handler with its response buffer) with no provider work, the
// transport part of the OEM commands' floors.
//
// Command: NetFn 0x2E, IANA 0x0ABCDF, command 0x05: answers 0x00, no data.

#include <ipmid/api.hpp>
#include <ipmid/oemrouter.hpp>

#include <cstddef>

namespace
{

constexpr oem::Number noopIana = 0x0ABCDF;
constexpr ipmi_cmd_t noopCmd = 0x05;

ipmi_ret_t answerNothing(ipmi_cmd_t, const unsigned char*, unsigned char*,
                         std::size_t* len)
{
    *len = 0;
    return ipmi::ccSuccess;
}

} // namespace

extern "C" __attribute__((constructor)) void registerOemRouterNoop()
{
    oem::mutableRouter()->registerHandler(noopIana, noopCmd, answerNothing);
}
