// Drives the OEM command the way the host's OEM router does: the payload
// after the NetFn/command, IANA bytes first; the host looks the IANA up,
// calls the provider's registered oem::Handler (routeOemRequest bound to the
// handler, as start-up registers it) with the rest, a 64 KiB reply buffer
// and the length as a std::size_t, then answers the IANA bytes and the
// reply cut to that length. Under it the dispatcher runs over a recording
// back-end, and every answer is checked against the command's layout
// table: completion code, length out, the response bytes, and the one
// back-end call made. Around that, the invariants of the whole path: the
// reply bytes, which the host answers behind the IANA bytes, hold no IANA
// of their own; the length never reaches beyond the reply buffer; and a
// request the dispatcher refuses (or the host, for an IANA that is not the
// provider's) reaches no back-end. The request is an exact-size heap copy and
// the reply buffer is poisoned past the most bytes any sub-command may write,
// so a read past the request or a write past the layout traps at once.
#include "oem_command.hpp"
#include "recording_control.hpp"

#include <sanitizer/asan_interface.h>

#include <ipmid/oemrouter.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using tarvex::ipmi::test::backend;
using tarvex::ipmi::test::RecordingBackend;

// The router hands every OEM handler a buffer of this size.
constexpr size_t responseBufferSize = 64 * 1024;
constexpr unsigned char sentinel = 0xA5;
constexpr unsigned char invalidCommand = 0xC1;
constexpr ipmi_cmd_t oemCmd = 0x05;
// The IANA the provider registers (the build's default, least significant
// byte first, as on the wire).
constexpr oem::Group providerIana{0x01, 0xFF, 0x7F};

// Input: result, flags (bit 0 the getters write their outputs, bit 1 the
// state), value (2, little-endian), complexity, minimum length; then the
// OEM payload as the host receives it: three IANA bytes and the request.
constexpr size_t knobBytes = 6;

struct Expected
{
    unsigned char cc = 0;
    unsigned int len = 0;
    std::vector<unsigned char> rsp;
    std::vector<std::string> calls;
};

template <typename... Args>
std::string callText(const char* operation, const Args&... args)
{
    std::ostringstream text;
    text << operation << '(';
    const char* separator = "";
    ((text << separator << args, separator = ","), ...);
    text << ')';
    return text.str();
}

uint16_t le16(const unsigned char* bytes)
{
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

std::vector<unsigned char> le16Bytes(uint16_t value)
{
    return {static_cast<unsigned char>(value & 0xFF),
            static_cast<unsigned char>(value >> 8)};
}

// What the layout table says the dispatcher must answer. Shorter than the
// minimum, unknown, or empty: 0xC1 and nothing after the IANA bytes; a
// failed read answers its code and nothing after them too.
Expected model(const unsigned char* req, unsigned int len,
               const RecordingBackend& b)
{
    Expected e;
    e.cc = invalidCommand;
    e.len = 0;
    if (len == 0)
    {
        return e;
    }
    const unsigned char result = b.result;
    const uint16_t out16 = b.writeOutputs ? b.value16 : 0;
    const bool outState = b.writeOutputs ? b.state : false;
    const unsigned int complexity = b.writeOutputs ? b.complexity : 0;
    const unsigned int minLength = b.writeOutputs ? b.minLength : 0;
    switch (req[0])
    {
        case 0x00:
            if (len >= 3)
            {
                e.calls = {
                    callText("setPowerThdProperty", le16(&req[1]), "PowerThd")};
                e.cc = result;
                e.len = 0;
            }
            break;
        case 0x01:
        case 0x02:
            e.calls = {req[0] == 0x01
                           ? callText("getPowerThdProperty", 0, "PowerThd")
                           : callText("getPower", 0, "Value")};
            e.cc = result;
            if (result == 0)
            {
                e.rsp = le16Bytes(out16);
                e.len = 2;
            }
            break;
        case 0x03:
            if (len >= 2)
            {
                e.calls = {callText("setFactoryReset", unsigned{req[1]})};
                e.cc = result;
                e.len = 0;
            }
            break;
        case 0x04:
            if (len >= 7 && len - 7 >= req[6])
            {
                std::ostringstream quad;
                quad << unsigned{req[2]} << '.' << unsigned{req[3]} << '.'
                     << unsigned{req[4]} << '.' << unsigned{req[5]};
                std::string name;
                for (unsigned int i = 0; i < req[6]; ++i)
                {
                    name += req[7 + i] == 0
                                ? std::string("\\0")
                                : std::string(1, static_cast<char>(req[7 + i]));
                }
                e.calls = {callText("updateFirmware", quad.str(), name)};
                e.cc = result;
                e.rsp = {0x00, 0x00};
                e.len = 2;
            }
            break;
        case 0x05:
            if (len >= 2)
            {
                e.calls = {
                    callText("getProtocolState", unsigned{req[1]}, false, 0)};
                e.cc = result;
                e.rsp = le16Bytes(out16);
                e.rsp.insert(e.rsp.begin(), outState ? 1 : 0);
                e.len = 3;
            }
            break;
        case 0x06:
            if (len >= 3)
            {
                e.calls = {callText("setProtocolState", unsigned{req[1]},
                                    req[2] != 0)};
                e.cc = result;
                e.rsp = {result};
                e.len = 1;
            }
            break;
        case 0x07:
            if (len >= 4)
            {
                e.calls = {callText("setProtocolPort", unsigned{req[1]},
                                    le16(&req[2]))};
                e.cc = result;
                e.rsp = {result};
                e.len = 1;
            }
            break;
        case 0x08:
            if (len >= 3)
            {
                e.calls = {callText("setUserPasswordComplexity",
                                    unsigned{req[1]}, unsigned{req[2]})};
                e.cc = result;
                e.len = 0;
            }
            break;
        case 0x09:
            e.calls = {callText("getUserPasswordComplexity", 0, 0)};
            e.cc = result;
            if (result == 0)
            {
                e.rsp = {static_cast<unsigned char>(complexity),
                         static_cast<unsigned char>(minLength)};
                e.len = 2;
            }
            break;
        default:
            break;
    }
    return e;
}

// The most response bytes a sub-command's layout allows.
size_t layoutLimit(const unsigned char* req, unsigned int len)
{
    if (len == 0)
    {
        return 0;
    }
    switch (req[0])
    {
        case 0x01:
        case 0x02:
        case 0x04:
        case 0x09:
            return 2;
        case 0x05:
            return 3;
        case 0x06:
        case 0x07:
            return 1;
        default:
            return 0;
    }
}

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "oem_dispatch_fuzz: %s\n", what);
    std::abort();
}

tarvex::ipmi::TarvexCmdHandler& handler()
{
    static tarvex::ipmi::TarvexCmdHandler instance;
    return instance;
}

// What start-up registers with the host's router.
const oem::Handler& registered()
{
    static const oem::Handler route =
        std::bind_front(tarvex::ipmi::routeOemRequest, &handler());
    return route;
}

void check(bool condition, const char* what)
{
    if (!condition)
    {
        fail(what);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < knobBytes)
    {
        return 0;
    }
    RecordingBackend& b = backend();
    b.result = data[0];
    b.writeOutputs = (data[1] & 0x01) != 0;
    b.state = (data[1] & 0x02) != 0;
    b.value16 = static_cast<uint16_t>(data[2] | (data[3] << 8));
    b.complexity = data[4];
    b.minLength = data[5];
    b.calls.clear();

    const uint8_t* payload = data + knobBytes;
    const size_t payloadSize = size - knobBytes;
    if (payloadSize < oem::groupMagicSize ||
        std::memcmp(payload, providerIana.data(), oem::groupMagicSize) != 0)
    {
        // The host answers these itself (0xC7 for a payload too short for
        // the IANA bytes, 0xC1 for an IANA nobody registered) and never
        // calls the provider.
        check(b.calls.empty(),
              "a request the host refuses reached the back-end");
        return 0;
    }

    const size_t reqSize = payloadSize - oem::groupMagicSize;
    // Exactly the request's bytes, in an allocation of their own.
    auto req = std::make_unique<unsigned char[]>(reqSize);
    if (reqSize != 0)
    {
        std::memcpy(req.get(), payload + oem::groupMagicSize, reqSize);
    }
    auto rsp = std::make_unique<unsigned char[]>(responseBufferSize);
    std::memset(rsp.get(), sentinel, responseBufferSize);
    const size_t limit = layoutLimit(req.get(), reqSize);
    ASAN_POISON_MEMORY_REGION(rsp.get() + limit, responseBufferSize - limit);

    std::size_t len = reqSize;
    const unsigned char cc = registered()(oemCmd, req.get(), rsp.get(), &len);
    ASAN_UNPOISON_MEMORY_REGION(rsp.get() + limit, responseBufferSize - limit);

    // The host resizes its reply to the length: beyond the buffer it would
    // send bytes nobody wrote.
    check(len <= responseBufferSize,
          "the length out reaches beyond the reply buffer");

    const Expected e = model(req.get(), static_cast<unsigned int>(reqSize), b);
    check(!e.calls.empty() || b.calls.empty(),
          "a request the dispatcher refuses reached the back-end");
    check(cc == e.cc, "completion code differs from the layout");
    // A refusal answers its code and the IANA bytes alone, whatever the
    // request's length.
    check(len == std::min<std::size_t>(e.len, responseBufferSize),
          "length out differs from the layout");
    check(b.calls == e.calls, "back-end calls differ from the layout");
    // The host puts the IANA bytes in front of these: a provider that wrote
    // them itself would differ here.
    check(e.rsp.empty() ||
              std::memcmp(rsp.get(), e.rsp.data(), e.rsp.size()) == 0,
          "response bytes differ from the layout");
    for (size_t i = e.rsp.size(); i < limit; ++i)
    {
        check(rsp[i] == sentinel,
              "a response byte the layout does not write was written");
    }
    return 0;
}
