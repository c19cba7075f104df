/*
 * Checks the bridge's frame coding and its command-line options without opening a socket. Requests
 * are built as raw bytes, decoded, and compared by status, bytes consumed and fields; replies are
 * encoded and compared with the expected bytes. The option tests pass argument lists to
 * parseOptions, many of them a complete session list with one value changed, so that a refusal
 * points at that value. Multi-byte fields are copied in the host's byte order, so the expected
 * frames follow the machine the tests run on.
 */
#include "dummy_frame.hpp"
#include "options.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using Bytes = std::vector<uint8_t>;
using bridge::dummy::DecodeStatus;

// `dataLen` is given apart from any data, so a header can announce bytes that are not there; the
// incomplete and too-long cases depend on this.
Bytes header(uint8_t netFn, uint8_t lun, uint8_t cmd, uint16_t dataLen)
{
    // A filler other than zero makes a decoder that wrongly reads these bytes give a visibly
    // different result.
    Bytes h(bridge::dummy::requestHeaderSize, 0xAA); // pad and pointer junk
    h[0] = netFn;
    h[1] = lun;
    h[2] = cmd;
    h[3] = 0x5C; // target_cmd, not part of the request
    // The length takes bytes 4 and 5; memcpy writes it without any demand on alignment.
    std::memcpy(h.data() + 4, &dataLen, sizeof(dataLen));
    return h;
}

// The announced length always matches the data as long as that is at most 65535 bytes; the cast
// would wrap a larger size.
Bytes frame(uint8_t netFn, uint8_t cmd, const Bytes& data, uint8_t lun = 0)
{
    Bytes f = header(netFn, lun, cmd, static_cast<uint16_t>(data.size()));
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Reads the signed 32-bit length at offset 8. The reply must hold at least 12 bytes, which its
// caller asserts first.
int32_t replyDataLen(const Bytes& reply)
{
    int32_t dataLen = -1;
    std::memcpy(&dataLen, reply.data() + 8, sizeof(dataLen));
    return dataLen;
}

struct DecodeCase
{
    // Becomes part of the test's name, so gtest needs it to be unique in the table and made of
    // letters, digits or underscores.
    const char* name;
    Bytes buffer;
    DecodeStatus status;
    // Header plus data once a whole frame was read, such as 16 + 3 = 19 for WithDataAndLun; 0
    // while the frame is incomplete or refused as too long.
    size_t consumed;
    bridge::Request request; // expected once a header was read
};

class FrameDecode : public testing::TestWithParam<DecodeCase>
{};

TEST_P(FrameDecode, StatusConsumedAndRequest)
{
    const auto& c = GetParam();
    auto decoded = bridge::dummy::decodeRequest(c.buffer);
    EXPECT_EQ(decoded.status, c.status);
    EXPECT_EQ(decoded.consumed, c.consumed);
    // With fewer than 16 bytes no field is settled, so the request is left uncompared. From 16
    // bytes on, even an incomplete or refused frame must give its netFn, lun and cmd, with empty
    // data.
    if (c.buffer.size() >= bridge::dummy::requestHeaderSize)
    {
        EXPECT_EQ(decoded.request, c.request);
    }
}

// A goodbye is netFn 0x3F with cmd 0xFF and no data; with one byte of data or another cmd it is an
// ordinary request. FirstOfTwo consumes 16 + 1 = 17 bytes and leaves the second frame in the
// buffer. Data may be 4096 bytes long at most, tested on both sides of that limit.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameDecode,
    testing::Values(
        DecodeCase{"Empty", {}, DecodeStatus::incomplete, 0, {}},
        DecodeCase{
            "ShortHeader", Bytes(15, 0), DecodeStatus::incomplete, 0, {}},
        DecodeCase{"DataMissing",
                   header(0x06, 0, 0x01, 2),
                   DecodeStatus::incomplete,
                   0,
                   {0x06, 0, 0x01, {}}},
        DecodeCase{"DataPartial",
                   concat(header(0x06, 0, 0x01, 2), {0x01}),
                   DecodeStatus::incomplete,
                   0,
                   {0x06, 0, 0x01, {}}},
        DecodeCase{"NoData",
                   frame(0x06, 0x01, {}),
                   DecodeStatus::request,
                   16,
                   {0x06, 0, 0x01, {}}},
        DecodeCase{"WithDataAndLun",
                   frame(0x2E, 0x05, {0xCF, 0xC2, 0x00}, 2),
                   DecodeStatus::request,
                   19,
                   {0x2E, 2, 0x05, {0xCF, 0xC2, 0}}},
        DecodeCase{"FirstOfTwo",
                   concat(frame(0x06, 0x01, {9}), frame(0x30, 0x02, {})),
                   DecodeStatus::request,
                   17,
                   {0x06, 0, 0x01, {9}}},
        DecodeCase{"Goodbye",
                   frame(0x3F, 0xFF, {}),
                   DecodeStatus::goodbye,
                   16,
                   {0x3F, 0, 0xFF, {}}},
        DecodeCase{"GoodbyeCmdWithData",
                   frame(0x3F, 0xFF, {0x00}),
                   DecodeStatus::request,
                   17,
                   {0x3F, 0, 0xFF, {0}}},
        DecodeCase{"GoodbyeNetFnOnly",
                   frame(0x3F, 0xFE, {}),
                   DecodeStatus::request,
                   16,
                   {0x3F, 0, 0xFE, {}}},
        DecodeCase{"LargestAllowed",
                   frame(0x30, 0x01, Bytes(4096, 0x11)),
                   DecodeStatus::request,
                   16 + 4096,
                   {0x30, 0, 0x01, Bytes(4096, 0x11)}},
        DecodeCase{"LargestAllowedPending",
                   header(0x06, 0, 0x01, 4096),
                   DecodeStatus::incomplete,
                   0,
                   {0x06, 0, 0x01, {}}},
        // The header alone tells: no need to wait for the data.
        DecodeCase{"JustTooLong",
                   header(0x06, 1, 0x01, 4097),
                   DecodeStatus::tooLong,
                   0,
                   {0x06, 1, 0x01, {}}},
        DecodeCase{"AbsurdMax",
                   header(0x06, 0, 0x01, 0xFFFF),
                   DecodeStatus::tooLong,
                   0,
                   {0x06, 0, 0x01, {}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameDecode, ReportsDataLenOfTooLong)
{
    auto decoded = bridge::dummy::decodeRequest(header(0x06, 0, 0x01, 5000));
    // A refused frame still gives the length its header announced, although none of the data has
    // arrived.
    EXPECT_EQ(decoded.dataLen, 5000U);
}

TEST(FrameEncode, HeaderLayout)
{
    Bytes reply =
        bridge::dummy::encodeReply({0x2F, 0x01, 0x05, 0xC1, {0xCF, 0xC2}});
    // Starting from zeros also requires the bytes not set below to be 0: the seq at offset 2, the
    // gap at 5 to 7 and all from 12 to 23.
    Bytes expected(24, 0);
    expected[0] = 0x2F;
    expected[1] = 0x05; // cmd before lun, seq between
    expected[3] = 0x01;
    expected[4] = 0xC1;
    int32_t dataLen = 2;
    std::memcpy(expected.data() + 8, &dataLen, sizeof(dataLen));
    expected.insert(expected.end(), {0xCF, 0xC2});
    EXPECT_EQ(reply, expected);
}

struct EncodeSizeCase
{
    size_t dataSize;
    uint8_t cc;
    uint8_t sentCc;
    size_t sentSize;
};

class FrameEncodeSize : public testing::TestWithParam<EncodeSizeCase>
{};

TEST_P(FrameEncodeSize, RefusesMoreThanClientBuffer)
{
    const auto& c = GetParam();
    Bytes reply = bridge::dummy::encodeReply(
        {0x31, 0, 0x05, c.cc, Bytes(c.dataSize, 0x11)});
    EXPECT_EQ(reply[4], c.sentCc);
    // This has to stop the test on a mismatch, because the iterator at offset 24 below is valid
    // only if the reply is that long.
    ASSERT_EQ(reply.size(), 24 + c.sentSize);
    EXPECT_EQ(static_cast<size_t>(replyDataLen(reply)), c.sentSize);
    EXPECT_EQ(Bytes(reply.begin() + 24, reply.end()), Bytes(c.sentSize, 0x11));
}

// Up to 1024 data bytes go out unchanged with their own code. One more and the data is dropped
// whole, not cut, and 0xCA replaces the code, even one that was already 0xC1. 65539 is 65536 + 3,
// so a size narrowed to 16 bits before the check would pass as 3.
INSTANTIATE_TEST_SUITE_P(Table, FrameEncodeSize,
                         testing::Values(EncodeSizeCase{0, 0x00, 0x00, 0},
                                         EncodeSizeCase{1024, 0xD5, 0xD5, 1024},
                                         EncodeSizeCase{1025, 0x00, 0xCA, 0},
                                         EncodeSizeCase{65539, 0xC1, 0xCA, 0}));

TEST(ReplyTo, ResponseNetFnOfTheRequest)
{
    // The reply's netFn is the request's with the lowest bit set, 0x2E giving 0x2F. The lun and
    // cmd are carried over, while the request's data {1, 2} is not echoed.
    EXPECT_EQ(bridge::replyTo({0x2E, 3, 0x05, {1, 2}}, 0xFF),
              (bridge::Reply{0x2F, 3, 0x05, 0xFF, {}}));
    // An odd NetFn is a response already; it stays.
    EXPECT_EQ(bridge::replyTo({0x07, 0, 0x01, {}}, 0xC7),
              (bridge::Reply{0x07, 0, 0x01, 0xC7, {}}));
}

struct OptionsCase
{
    const char* name;
    std::vector<std::string> args;
    bool ok;
};

class OptionsParse : public testing::TestWithParam<OptionsCase>
{};

TEST_P(OptionsParse, AcceptsOnlyWhatTheBridgeCanUse)
{
    const auto& c = GetParam();
    auto parsed = bridge::parseOptions(c.args);
    EXPECT_EQ(parsed.options.has_value(), c.ok) << parsed.error;
    // A refused list must come with an error text and an accepted one without, so a caller can
    // rely on either.
    EXPECT_EQ(parsed.error.empty(), c.ok);
}

// A complete list that parses. Each flag is followed directly by its value, which sessionWith
// relies on.
const std::vector<std::string> session = {
    "--socket", "/s",        "--channel", "eth0",         "--privilege",
    "2",        "--user-id", "7",         "--session-id", "1"};

// Gives the session list with the value after `flag` replaced. A flag that is not in the list
// changes nothing, so a misspelt one would quietly test the plain session.
std::vector<std::string> sessionWith(const std::string& flag,
                                     const std::string& value)
{
    std::vector<std::string> args = session;
    for (size_t i = 0; i + 1 < args.size(); ++i)
    {
        if (args[i] == flag)
        {
            args[i + 1] = value;
        }
    }
    return args;
}

// The channel and its three credentials are accepted only together. Numbers must be used up to
// their last character and stay in range: privilege to 5, user ID to 255, session ID to
// 4294967295. The channel name ends up as the last element of a bus name, where a dot would start
// another element and a leading digit is not allowed.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionsParse,
    testing::Values(
        OptionsCase{"SocketOnly", {"--socket", "/s"}, true},
        OptionsCase{"Session", session, true},
        OptionsCase{"Help", {"--help"}, true},
        OptionsCase{"Timeout", {"--socket", "/s", "--timeout-ms", "250"}, true},
        OptionsCase{"NoSocket", {}, false},
        OptionsCase{"EmptySocket", {"--socket", ""}, false},
        OptionsCase{"MissingValue", {"--socket"}, false},
        OptionsCase{"Unknown", {"--socket", "/s", "--verbose"}, false},
        OptionsCase{"Twice", {"--socket", "/s", "--socket", "/t"}, false},
        OptionsCase{
            "ChannelAlone", {"--socket", "/s", "--channel", "eth0"}, false},
        OptionsCase{"ChannelWithoutSessionId",
                    {"--socket", "/s", "--channel", "eth0", "--privilege", "2",
                     "--user-id", "7"},
                    false},
        OptionsCase{"CredentialsWithoutChannel",
                    {"--socket", "/s", "--privilege", "2"},
                    false},
        OptionsCase{"PrivilegeOem", sessionWith("--privilege", "5"), true},
        OptionsCase{"PrivilegeTooHigh", sessionWith("--privilege", "6"), false},
        OptionsCase{"PrivilegeNegative", sessionWith("--privilege", "-1"),
                    false},
        OptionsCase{"PrivilegeTrailing", sessionWith("--privilege", "2x"),
                    false},
        OptionsCase{"UserIdByte", sessionWith("--user-id", "255"), true},
        OptionsCase{"UserIdTooHigh", sessionWith("--user-id", "256"), false},
        OptionsCase{"SessionIdHexMax",
                    sessionWith("--session-id", "0xFFFFFFFF"), true},
        OptionsCase{"SessionIdTooHigh",
                    sessionWith("--session-id", "4294967296"), false},
        OptionsCase{"SessionIdBareHexPrefix", sessionWith("--session-id", "0x"),
                    false},
        OptionsCase{"ChannelWithDot", sessionWith("--channel", "eth0.1"),
                    false},
        OptionsCase{"ChannelLeadingDigit", sessionWith("--channel", "0eth"),
                    false},
        OptionsCase{"ChannelEmpty", sessionWith("--channel", ""), false},
        OptionsCase{"ChannelUnderscoreDash",
                    sessionWith("--channel", "lan_2-b"), true},
        OptionsCase{
            "TimeoutZero", {"--socket", "/s", "--timeout-ms", "0"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Options, SessionChannelValues)
{
    auto parsed =
        bridge::parseOptions(sessionWith("--session-id", "0xDEADBEEF"));
    ASSERT_TRUE(parsed.options) << parsed.error;
    EXPECT_EQ(parsed.options->socketPath, "/s");
    // The order is name, privilege, user ID, session ID. 0xDEADBEEF is above the int32 range, so
    // this also shows that the session ID is kept unsigned.
    EXPECT_EQ(parsed.options->channel,
              (bridge::Channel{"eth0", 2, 7, 0xDEADBEEF}));
    EXPECT_EQ(bridge::channelBusName(*parsed.options->channel),
              "xyz.openbmc_project.Ipmi.Channel.eth0");
    // 0 stands for no timeout given; the option itself refuses 0, so the two cannot be confused.
    EXPECT_EQ(parsed.options->timeoutUsec, 0U);

    auto timed =
        bridge::parseOptions({"--socket", "/s", "--timeout-ms", "250"});
    ASSERT_TRUE(timed.options);
    // Milliseconds become microseconds: 250 * 1000 = 250000.
    EXPECT_EQ(timed.options->timeoutUsec, 250000U);
    EXPECT_FALSE(timed.options->channel);
}

TEST(ExecuteOptions, NoneWithoutChannel)
{
    EXPECT_TRUE(bridge::executeOptions(std::nullopt).empty());
}

// ipmid reads privilege and userId as int32 and currentSessionId as uint32:
// another type is as bad as a missing key.
TEST(ExecuteOptions, ExactlyTheThreeCredentialsWithTheirTypes)
{
    // 0x80000001 does not fit an int32, so the session ID has to stay unsigned from the channel to
    // the option.
    bridge::ExecuteOptions expected = {
        {"privilege", bridge::OptionValue{int32_t{3}}},
        {"userId", bridge::OptionValue{int32_t{9}}},
        {"currentSessionId", bridge::OptionValue{uint32_t{0x80000001}}}};
    EXPECT_EQ(bridge::executeOptions(bridge::Channel{"eth1", 3, 9, 0x80000001}),
              expected);
}

} // namespace
