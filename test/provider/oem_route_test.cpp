// The dispatcher as the host's OEM router calls it: bound into an
// oem::Handler the way the provider registers it, the length handed over
// as a std::size_t and read back from there.
#include "oem_command.hpp"
#include "recording_control.hpp"

#include <ipmid/oemrouter.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvex::ipmi
{
namespace
{

using Bytes = std::vector<unsigned char>;

constexpr unsigned char untouchedByte = 0xA5;
// The host's command byte; the dispatcher is registered for it alone.
constexpr ipmi_cmd_t oemCmd = 0x05;

// Lengths that unsigned int cannot hold, where std::size_t is wider: the
// low 32 bits alone would read as 0, 1 or 2.
constexpr std::size_t unsignedLimit = std::numeric_limits<unsigned int>::max();
constexpr bool sizeIsWider = sizeof(std::size_t) > sizeof(unsigned int);
constexpr std::size_t beyondUnsigned(std::size_t lowBits)
{
    return sizeIsWider ? unsignedLimit + 1 + lowBits : 0;
}

struct RouteCase
{
    const char* name;
    Bytes request;
    std::size_t lengthIn;
    unsigned char expectedCc;
    std::vector<std::string> expectedCalls;
    Bytes expectedResponse;
    std::size_t expectedLength;
    // Claims a length that unsigned int cannot hold.
    bool wide = false;
};

std::ostream& operator<<(std::ostream& os, const RouteCase& c)
{
    return os << c.name;
}

const std::vector<RouteCase> routeCases{
    {"getThreshold",
     {0x01},
     1,
     0x00,
     {"getPowerThdProperty(0,PowerThd)"},
     {0x2C, 0x01},
     2},
    {"setThresholdAnswersNoData",
     {0x00, 0x2C, 0x01},
     3,
     0x00,
     {"setPowerThdProperty(300,PowerThd)"},
     {},
     0},
    {"protocolStateThreeBytes",
     {0x05, 0x01},
     2,
     0x00,
     {"getProtocolState(1,0,0)"},
     {0x00, 0x2C, 0x01},
     3},
    // A refusal answers no data, whatever the request's length: the host
    // sends as many bytes of its zeroed buffer as the length says.
    {"refusedAnswersNoData", {0x0A, 0x11, 0x22}, 3, 0xC1, {}, {}, 0},
    {"emptyRefused", {}, 0, 0xC1, {}, {}, 0},
    {"refusedLongerThanTheReplyBuffer",
     {0x0A},
     hostReplyBufferSize + 4,
     0xC1,
     {},
     {},
     0},
    {"refusedAsLongAsTheReplyBuffer",
     {0x0A},
     hostReplyBufferSize,
     0xC1,
     {},
     {},
     0},
    {"shortSetPortAnswersNoData", {0x07, 0x00, 0x16}, 3, 0xC1, {}, {}, 0},
    // Too long for unsigned int: still at least as long as every layout,
    // and the response length replaces it whole.
    {"lengthWithLowBitsOne",
     {0x01},
     beyondUnsigned(1),
     0x00,
     {"getPowerThdProperty(0,PowerThd)"},
     {0x2C, 0x01},
     2,
     true},
    {"lengthWithLowBitsZero",
     {0x01},
     beyondUnsigned(0),
     0x00,
     {"getPowerThdProperty(0,PowerThd)"},
     {0x2C, 0x01},
     2,
     true},
    {"setThresholdLengthWithLowBitsTwo",
     {0x00, 0x2C, 0x01},
     beyondUnsigned(2),
     0x00,
     {"setPowerThdProperty(300,PowerThd)"},
     {},
     0,
     true},
    {"largestLength",
     {0x02},
     std::numeric_limits<std::size_t>::max(),
     0x00,
     {"getPower(0,Value)"},
     {0x2C, 0x01},
     2,
     true},
};

class RouteTest : public testing::TestWithParam<RouteCase>
{
  protected:
    void SetUp() override
    {
        if (GetParam().wide && !sizeIsWider)
        {
            GTEST_SKIP() << "std::size_t is no wider than unsigned int";
        }
        test::backend() = test::RecordingBackend{};
        test::backend().value16 = 300;
    }
};

TEST_P(RouteTest, BytesAndLengthThroughTheRoutersSignature)
{
    const RouteCase& c = GetParam();
    TarvexCmdHandler handler;
    const oem::Handler route = std::bind_front(routeOemRequest, &handler);
    // Exactly the request's bytes, so a read past them is seen by the
    // address sanitizer, whatever length is claimed.
    const Bytes request(c.request);
    std::array<unsigned char, 64> response{};
    response.fill(untouchedByte);
    std::size_t len = c.lengthIn;

    const ipmi_ret_t cc = route(oemCmd, request.data(), response.data(), &len);

    EXPECT_EQ(cc, c.expectedCc);
    EXPECT_EQ(len, c.expectedLength);
    EXPECT_EQ(test::backend().calls, c.expectedCalls);
    const Bytes written(response.begin(),
                        response.begin() + c.expectedResponse.size());
    EXPECT_EQ(written, c.expectedResponse);
    for (std::size_t i = c.expectedResponse.size(); i < response.size(); ++i)
    {
        EXPECT_EQ(response[i], untouchedByte) << "response byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(OemRouter, RouteTest, testing::ValuesIn(routeCases),
                         [](const testing::TestParamInfo<RouteCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace tarvex::ipmi
