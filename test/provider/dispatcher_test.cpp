#include "oem_command.hpp"
#include "recording_control.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvex::ipmi
{
namespace
{

using Bytes = std::vector<unsigned char>;

// Occurs in none of the expected responses, so a written byte stands out. A zero filler would hide
// stray zeros, which several answers contain.
constexpr unsigned char untouchedByte = 0xA5;

using BackendSetup = test::RecordingBackend;

struct DispatchCase
{
    const char* name;
    Bytes request;
    // Copied into the shared recorder before the dispatch. It holds the result and output values
    // that the back-end is to give.
    BackendSetup setup;
    unsigned char expectedCc;
    // Function name and arguments as text, numbers in decimal. An empty list means that no
    // back-end may be called.
    std::vector<std::string> expectedCalls;
    // Empty: the response buffer and the length must stay as they were.
    std::optional<Bytes> expectedResponse;
};

// Lets GoogleTest print a failing case by its name.
std::ostream& operator<<(std::ostream& os, const DispatchCase& c)
{
    return os << c.name;
}

// Puts the name's length in one byte between the head and the name, so a name must stay within 255
// bytes for the length to be true. With fwHead and "fw.tar" the result is 13 bytes: six of head,
// 06, and six of name. The tail is not counted in that length byte.
Bytes firmwareRequest(Bytes head, const std::string& name, Bytes tail = {})
{
    head.push_back(static_cast<unsigned char>(name.size()));
    head.insert(head.end(), name.begin(), name.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Sub-command 4, a reserved byte and the octets of 192.168.1.10. It stops just before the name
// length, so on its own it is a request one byte too short.
const Bytes fwHead{0x04, 0x00, 0xC0, 0xA8, 0x01, 0x0A};

// The outputs are non-zero on purpose: if the dispatcher copied them into an answer that should
// carry no data after a failure, the comparison would show it. With writeOutputs false, the
// unknown service case expects three zero bytes in spite of the values set here.
BackendSetup failing(bool writeOutputs = true)
{
    BackendSetup setup;
    setup.result = 0xC1;
    setup.writeOutputs = writeOutputs;
    setup.value16 = 0x1234;
    setup.state = true;
    setup.complexity = 7;
    setup.minLength = 9;
    return setup;
}

// The 16-bit value serves as threshold, power or port, and comes back low byte first: 635 is
// 0x027B and is answered as 7B 02. The state matters to the protocol state cases alone.
BackendSetup answering(uint16_t value16, bool state = false)
{
    BackendSetup setup;
    setup.value16 = value16;
    setup.state = state;
    return setup;
}

// The answer has the complexity first and the minimum length second, so policy(3, 8) gives 03 08.
BackendSetup policy(uint8_t complexity, uint8_t minLength)
{
    BackendSetup setup;
    setup.complexity = complexity;
    setup.minLength = minLength;
    return setup;
}

// The last field separates two outcomes that look alike. An absent value demands that the length
// keep its incoming value, while an empty Bytes demands that it be set to 0. Multi-byte numbers in
// requests are also low byte first: 16 03 is 0x0316, which reaches the back-end as 790.
const std::vector<DispatchCase> dispatchCases{
    // Requests refused before any back-end is called.
    {"emptyRequest", {}, {}, 0xC1, {}, std::nullopt},
    {"firstUndefinedCode", {0x0A}, {}, 0xC1, {}, std::nullopt},
    {"lastCode", {0xFF, 0x01, 0x02}, {}, 0xC1, {}, std::nullopt},
    {"setThresholdOneByteShort", {0x00, 0x2C}, {}, 0xC1, {}, std::nullopt},
    {"factoryResetNoSelector", {0x03}, {}, 0xC1, {}, std::nullopt},
    {"firmwareSixBytes", fwHead, {}, 0xC1, {}, std::nullopt},
    {"protocolStateNoService", {0x05}, {}, 0xC1, {}, std::nullopt},
    {"setStateNoEnable", {0x06, 0x00}, {}, 0xC1, {}, std::nullopt},
    {"setPortOneByteShort", {0x07, 0x00, 0x16}, {}, 0xC1, {}, std::nullopt},
    {"setPasswordNoLength", {0x08, 0x03}, {}, 0xC1, {}, std::nullopt},
    {"firmwareNameLongerThanRequest",
     {0x04, 0x00, 0x0A, 0x00, 0x00, 0x01, 0x06, 'f', 'w', '.'},
     {},
     0xC1,
     {},
     std::nullopt},

    // Sub-command 0: set the threshold; no data, length 0 also on failure.
    {"setThreshold300",
     {0x00, 0x2C, 0x01},
     {},
     0x00,
     {"setPowerThdProperty(300,PowerThd)"},
     Bytes{}},
    {"setThresholdExtremes",
     {0x00, 0xFF, 0xFF, 0x99},
     {},
     0x00,
     {"setPowerThdProperty(65535,PowerThd)"},
     Bytes{}},
    {"setThresholdFails",
     {0x00, 0x00, 0x00},
     failing(),
     0xC1,
     {"setPowerThdProperty(0,PowerThd)"},
     Bytes{}},

    // Sub-commands 1, 2, 9: data only on success.
    {"getThreshold300",
     {0x01},
     answering(300),
     0x00,
     {"getPowerThdProperty(0,PowerThd)"},
     Bytes{0x2C, 0x01}},
    {"getThresholdIgnoresExtraBytes",
     {0x01, 0xFF, 0xFF},
     answering(300),
     0x00,
     {"getPowerThdProperty(0,PowerThd)"},
     Bytes{0x2C, 0x01}},
    {"getThresholdFails",
     {0x01},
     failing(),
     0xC1,
     {"getPowerThdProperty(0,PowerThd)"},
     std::nullopt},
    {"getPower635",
     {0x02},
     answering(635),
     0x00,
     {"getPower(0,Value)"},
     Bytes{0x7B, 0x02}},
    {"getPowerFails",
     {0x02},
     failing(),
     0xC1,
     {"getPower(0,Value)"},
     std::nullopt},
    {"getPassword",
     {0x09},
     policy(3, 8),
     0x00,
     {"getUserPasswordComplexity(0,0)"},
     Bytes{0x03, 0x08}},
    {"getPasswordFails",
     {0x09},
     failing(),
     0xC1,
     {"getUserPasswordComplexity(0,0)"},
     std::nullopt},

    // Sub-command 3: factory reset selector passed through.
    {"factoryResetSelector1",
     {0x03, 0x01},
     {},
     0x00,
     {"setFactoryReset(1)"},
     Bytes{}},
    {"factoryResetFails",
     {0x03, 0x00},
     failing(),
     0xC1,
     {"setFactoryReset(0)"},
     Bytes{}},

    // Sub-command 4: firmware update; 00 00 and length 2 also on failure.
    {"firmwareUpdate",
     firmwareRequest(fwHead, "fw.tar"),
     {},
     0x00,
     {"updateFirmware(192.168.1.10,fw.tar)"},
     Bytes{0x00, 0x00}},
    {"firmwareReservedByteIgnored",
     firmwareRequest({0x04, 0xFF, 0xC0, 0xA8, 0x01, 0x0A}, "fw.tar"),
     {},
     0x00,
     {"updateFirmware(192.168.1.10,fw.tar)"},
     Bytes{0x00, 0x00}},
    {"firmwareTrailingBytesIgnored",
     firmwareRequest(fwHead, "fw.tar", {0x00, 0x11, 0x22}),
     {},
     0x00,
     {"updateFirmware(192.168.1.10,fw.tar)"},
     Bytes{0x00, 0x00}},
    {"firmwareEmptyName",
     {0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
     {},
     0x00,
     {"updateFirmware(0.0.0.0,)"},
     Bytes{0x00, 0x00}},
    {"firmwareOctetsWithoutLeadingZeros",
     firmwareRequest({0x04, 0x00, 0x0A, 0x00, 0x00, 0x01}, "a"),
     {},
     0x00,
     {"updateFirmware(10.0.0.1,a)"},
     Bytes{0x00, 0x00}},
    {"firmwareBroadcastAddress",
     firmwareRequest({0x04, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, "a"),
     {},
     0x00,
     {"updateFirmware(255.255.255.255,a)"},
     Bytes{0x00, 0x00}},
    {"firmwareNameKeepsZeroByte",
     firmwareRequest(fwHead, std::string("fw\0x", 4)),
     {},
     0x00,
     {"updateFirmware(192.168.1.10,fw\\0x)"},
     Bytes{0x00, 0x00}},
    {"firmwareDownloadRefused",
     firmwareRequest(fwHead, "fw.tar"),
     failing(),
     0xC1,
     {"updateFirmware(192.168.1.10,fw.tar)"},
     Bytes{0x00, 0x00}},

    // Sub-command 5: three bytes also on failure, from the preset values.
    {"ipmiActiveOn623",
     {0x05, 0x01},
     answering(623, true),
     0x00,
     {"getProtocolState(1,0,0)"},
     Bytes{0x01, 0x6F, 0x02}},
    {"protocolStateInactive",
     {0x05, 0x03, 0x77},
     answering(5900, false),
     0x00,
     {"getProtocolState(3,0,0)"},
     Bytes{0x00, 0x0C, 0x17}},
    {"protocolStateUnknownService",
     {0x05, 0x07},
     failing(false),
     0xC1,
     {"getProtocolState(7,0,0)"},
     Bytes{0x00, 0x00, 0x00}},

    // Sub-commands 6 and 7: the completion code repeated as the data byte.
    {"switchKvmOff",
     {0x06, 0x03, 0x00},
     {},
     0x00,
     {"setProtocolState(3,0)"},
     Bytes{0x00}},
    {"anyNonZeroEnableMeansOn",
     {0x06, 0x00, 0x05},
     {},
     0x00,
     {"setProtocolState(0,1)"},
     Bytes{0x00}},
    {"setStateRefused",
     {0x06, 0xFF, 0x01},
     failing(),
     0xC1,
     {"setProtocolState(255,1)"},
     Bytes{0xC1}},
    {"setPortLittleEndian",
     {0x07, 0x00, 0x16, 0x03},
     {},
     0x00,
     {"setProtocolPort(0,790)"},
     Bytes{0x00}},
    {"httpsPortRefused",
     {0x07, 0x02, 0xBB, 0x01},
     failing(),
     0xC1,
     {"setProtocolPort(2,443)"},
     Bytes{0xC1}},

    // Sub-command 8: both bytes passed on unchanged; length 0 on failure.
    {"setPassword",
     {0x08, 0x03, 0x08},
     {},
     0x00,
     {"setUserPasswordComplexity(3,8)"},
     Bytes{}},
    {"setPasswordOutOfRangePassedOn",
     {0x08, 0xC8, 0xFF},
     failing(),
     0xC1,
     {"setUserPasswordComplexity(200,255)"},
     Bytes{}},
};

class DispatchTest : public testing::TestWithParam<DispatchCase>
{
  protected:
    void SetUp() override
    {
        // Replaces the whole recorder, so the calls noted by an earlier case vanish along with its
        // preset values.
        test::backend() = GetParam().setup;
    }
};

TEST_P(DispatchTest, AnswersWithLayoutAndBackendCall)
{
    const DispatchCase& c = GetParam();
    TarvexCmdHandler handler;
    std::array<unsigned char, 64> response{};
    response.fill(untouchedByte);
    // The request is copied to a buffer of its exact size, so a read past
    // it is seen by the address sanitizer.
    std::vector<unsigned char> request(c.request);
    const auto lengthIn = static_cast<unsigned int>(request.size());
    unsigned int len = lengthIn;

    const unsigned char cc =
        rawCmdsControl(&handler, 0x05, request.data(), response.data(), &len);

    EXPECT_EQ(cc, c.expectedCc);
    EXPECT_EQ(test::backend().calls, c.expectedCalls);
    size_t written = 0;
    if (c.expectedResponse)
    {
        ASSERT_EQ(len, c.expectedResponse->size());
        const Bytes got(response.begin(), response.begin() + len);
        EXPECT_EQ(got, *c.expectedResponse);
        written = len;
    }
    else
    {
        // A refusal answers its completion code alone.
        EXPECT_EQ(len, 0U);
    }
    for (size_t i = written; i < response.size(); ++i)
    {
        EXPECT_EQ(response[i], untouchedByte) << "response byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(SubCommands, DispatchTest,
                         testing::ValuesIn(dispatchCases),
                         [](const testing::TestParamInfo<DispatchCase>& info) {
                             // GoogleTest accepts only unique names of letters, digits and
                             // underscores here, which limits what a case may be called.
                             return std::string(info.param.name);
                         });

TEST(DispatchUndefinedCodes, EveryCodeAboveNineIsRefusedUntouched)
{
    TarvexCmdHandler handler;
    for (unsigned int code = 0x0A; code <= 0xFF; ++code)
    {
        test::backend() = test::RecordingBackend{};
        std::array<unsigned char, 4> request{static_cast<unsigned char>(code),
                                             0x00, 0x00, 0x00};
        std::array<unsigned char, 8> response{};
        response.fill(untouchedByte);
        unsigned int len = request.size();
        EXPECT_EQ(rawCmdsControl(&handler, 0x05, request.data(),
                                 response.data(), &len),
                  0xC1)
            << "code " << code;
        EXPECT_EQ(len, 0U);
        EXPECT_TRUE(test::backend().calls.empty());
        for (const unsigned char byte : response)
        {
            EXPECT_EQ(byte, untouchedByte);
        }
    }
}

// Sends 0x77 where the other tests send 0x05. The first request byte alone selects the
// sub-command, so the threshold is still read and 300 comes back as 2C 01.
TEST(DispatchCommandByte, CommandNumberIsNotLookedAt)
{
    test::backend() = test::RecordingBackend{};
    test::backend().value16 = 300;
    TarvexCmdHandler handler;
    const std::array<unsigned char, 1> request{0x01};
    std::array<unsigned char, 4> response{};
    // The answer may be longer than the request: one byte goes in and the length returns as 2.
    unsigned int len = 1;
    EXPECT_EQ(
        rawCmdsControl(&handler, 0x77, request.data(), response.data(), &len),
        0x00);
    EXPECT_EQ(len, 2U);
    EXPECT_EQ(response[0], 0x2C);
    EXPECT_EQ(response[1], 0x01);
}

TEST(DottedQuad, PrintsOctetsInDecimalMostSignificantFirst)
{
    // The octets are given in the order they have in a request, so C0, which comes first, prints
    // as the leading 192. Zero octets print as a single 0, without padding.
    const std::vector<std::pair<std::array<unsigned char, 4>, std::string>>
        cases{{{0xC0, 0xA8, 0x01, 0x0A}, "192.168.1.10"},
              {{0x00, 0x00, 0x00, 0x00}, "0.0.0.0"},
              {{0x0A, 0x00, 0x00, 0x01}, "10.0.0.1"},
              {{0xFF, 0xFF, 0xFF, 0xFF}, "255.255.255.255"}};
    for (const auto& [octets, text] : cases)
    {
        // Only a pointer is passed, with no length, so the caller must provide four readable
        // bytes.
        EXPECT_EQ(dottedQuad(octets.data()), text);
    }
}

} // namespace
} // namespace tarvex::ipmi
