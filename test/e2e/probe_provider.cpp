// A provider for the daemon's end-to-end tests. It writes a line when it is
// loaded, on every call and from a global destructor, so a test can see
// that a provider's output reaches the daemon's own streams in order and
// that its globals are destroyed when the daemon is stopped.
//
// Commands (NetFn 0x30, an OEM group no real provider uses):
//   0x01 add one: one byte in, that byte + 1 out, privilege User
//   0x02 throw: no bytes in, throws std::runtime_error("probe exploded")
//   0x03 admin only: no bytes in, answers 0x00 with A5, privilege Admin
// OEM router, IANA 0x0ABCDE:
//   0x01 answers the request bytes after the IANA in reverse order
//   0x03 throws std::runtime_error("probe oem exploded")
//   0x04 answers 0xCC with no bytes

#include <ipmid/api.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace
{

constexpr ipmi::NetFn netFnProbe = 0x30;
constexpr ipmi::Cmd cmdAddOne = 0x01;
constexpr ipmi::Cmd cmdThrow = 0x02;
constexpr ipmi::Cmd cmdAdminOnly = 0x03;
constexpr oem::Number probeIana = 0x0ABCDE;
constexpr ipmi_cmd_t probeOemCmd = 0x01;
constexpr ipmi_cmd_t probeOemThrowCmd = 0x03;
constexpr ipmi_cmd_t probeOemRefuseCmd = 0x04;

unsigned callCount = 0;

ipmi::RspType<uint8_t> addOne(uint8_t value)
{
    ++callCount;
    std::printf("probe: call %u add-one %u\n", callCount,
                static_cast<unsigned>(value));
    std::fprintf(stderr, "probe: stderr call %u\n", callCount);
    return ipmi::responseSuccess(static_cast<uint8_t>(value + 1));
}

ipmi::RspType<> throwing()
{
    throw std::runtime_error("probe exploded");
}

ipmi::RspType<uint8_t> adminOnly()
{
    return ipmi::responseSuccess(static_cast<uint8_t>(0xA5));
}

ipmi_ret_t reverseBytes(ipmi_cmd_t, const unsigned char* req,
                        unsigned char* rsp, std::size_t* len)
{
    std::reverse_copy(req, req + *len, rsp);
    std::printf("probe: oem call with %zu bytes\n", *len);
    return ipmi::ccSuccess;
}

ipmi_ret_t oemThrowing(ipmi_cmd_t, const unsigned char*, unsigned char*,
                       std::size_t*)
{
    throw std::runtime_error("probe oem exploded");
}

ipmi_ret_t oemRefusing(ipmi_cmd_t, const unsigned char*, unsigned char*,
                       std::size_t* len)
{
    *len = 0;
    return ipmi::ccInvalidFieldRequest;
}

// Its destructor runs among the provider's globals at daemon exit.
struct ExitLine
{
    ExitLine() = default;
    ExitLine(const ExitLine&) = delete;
    ExitLine& operator=(const ExitLine&) = delete;
    ~ExitLine()
    {
        std::printf("probe: destroyed after %u calls\n", callCount);
    }
};

ExitLine exitLine;

} // namespace

extern "C" __attribute__((constructor)) void registerProbe()
{
    std::printf("probe: loaded\n");
    std::fprintf(stderr, "probe: loaded (stderr)\n");
    ipmi::registerHandler(ipmi::prioOemBase, netFnProbe, cmdAddOne,
                          ipmi::Privilege::User, addOne);
    ipmi::registerHandler(ipmi::prioOemBase, netFnProbe, cmdThrow,
                          ipmi::Privilege::User, throwing);
    ipmi::registerHandler(ipmi::prioOemBase, netFnProbe, cmdAdminOnly,
                          ipmi::Privilege::Admin, adminOnly);
    oem::mutableRouter()->registerHandler(probeIana, probeOemCmd, reverseBytes);
    oem::mutableRouter()->registerHandler(probeIana, probeOemThrowCmd,
                                          oemThrowing);
    oem::mutableRouter()->registerHandler(probeIana, probeOemRefuseCmd,
                                          oemRefusing);
}
