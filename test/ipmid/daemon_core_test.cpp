/*
 * Tests the daemon's building blocks in one process, without a socket or a bus. Request bytes go
 * through decodeRequest and toRequest, and replies come back through encodeReply; the execute
 * method's arguments and replies, the command line and the provider directory scan have their own
 * tables. The last fixture registers the built-in commands in a handler table and sends requests
 * through executeRequest, as a whole request would go. Sizes and offsets are written out as
 * numbers here, so a change of the wire layout fails instead of moving the tests along with it.
 */
#include "builtin_commands.hpp"
#include "dummy_frame.hpp"
#include "execute_args.hpp"
#include "handler_table.hpp"
#include "options.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using Bytes = std::vector<uint8_t>;
using ipmid::dummy::DecodeStatus;

// Builds a bare request header whose dataLen need not match what follows, which is how the
// incomplete and too long cases are made.
Bytes header(uint8_t netFn, uint8_t lun, uint8_t cmd, uint16_t dataLen)
{
    // The bytes not set below stay 0xAA, so a decoder that read meaning into them would not pass.
    Bytes h(ipmid::dummy::requestHeaderSize, 0xAA); // pad and pointer junk
    h[0] = netFn;
    h[1] = lun;
    h[2] = cmd;
    h[3] = 0x00;
    std::memcpy(h.data() + 4, &dataLen, sizeof(dataLen));
    return h;
}

// A complete request: the length field is taken from the data, so header and data agree.
Bytes frame(uint8_t netFn, uint8_t cmd, const Bytes& data)
{
    Bytes f = header(netFn, 0, cmd, static_cast<uint16_t>(data.size()));
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// consumed is the number of bytes the caller may drop from its buffer: 0 unless a whole frame was
// decoded.
struct DecodeCase
{
    const char* name;
    Bytes buffer;
    DecodeStatus status;
    size_t consumed;
};

class FrameDecode : public testing::TestWithParam<DecodeCase>
{};

TEST_P(FrameDecode, Status)
{
    const auto& c = GetParam();
    auto decoded = ipmid::dummy::decodeRequest(c.buffer);
    EXPECT_EQ(decoded.status, c.status);
    EXPECT_EQ(decoded.consumed, c.consumed);
}

// The header is 16 bytes, so three data bytes make 19. With two frames in the buffer only the
// first is consumed, 16 + 1 = 17, and the rest is left for the next call. Goodbye needs NetFn
// 0x3F, command 0xFF and no data together; with one of them missing it is an ordinary request. A
// length of 4096 still waits for its data, while 4097 is refused from the header alone.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameDecode,
    testing::Values(
        DecodeCase{"Empty", {}, DecodeStatus::incomplete, 0},
        DecodeCase{"ShortHeader", Bytes(15, 0), DecodeStatus::incomplete, 0},
        DecodeCase{"DataMissing", header(0x06, 0, 0x01, 2),
                   DecodeStatus::incomplete, 0},
        DecodeCase{"DataPartial", concat(header(0x06, 0, 0x01, 2), {0x01}),
                   DecodeStatus::incomplete, 0},
        DecodeCase{"NoData", frame(0x06, 0x01, {}), DecodeStatus::request, 16},
        DecodeCase{"WithData", frame(0x2E, 0x05, {1, 2, 3}),
                   DecodeStatus::request, 19},
        DecodeCase{"TwoFrames",
                   concat(frame(0x06, 0x01, {9}), frame(0x06, 0x01, {})),
                   DecodeStatus::request, 17},
        DecodeCase{"Goodbye", frame(0x3F, 0xFF, {}), DecodeStatus::goodbye, 16},
        DecodeCase{"GoodbyeCmdWithData", frame(0x3F, 0xFF, {0x00}),
                   DecodeStatus::request, 17},
        DecodeCase{"GoodbyeNetFnOnly", frame(0x3F, 0xFE, {}),
                   DecodeStatus::request, 16},
        DecodeCase{"LargestAllowedPending", header(0x06, 0, 0x01, 4096),
                   DecodeStatus::incomplete, 0},
        DecodeCase{"Absurd", header(0x06, 0, 0x01, 4097), DecodeStatus::tooLong,
                   0},
        DecodeCase{"AbsurdMax", header(0x06, 0, 0x01, 0xFFFF),
                   DecodeStatus::tooLong, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameDecode, ReadsHeaderFieldsAndData)
{
    Bytes buffer = header(0x2E, 0x02, 0x05, 3);
    buffer[3] = 0x77;
    // One data byte is 0x00, so data cut at a zero byte would be noticed.
    buffer.insert(buffer.end(), {0xCF, 0xC2, 0x00});
    auto decoded = ipmid::dummy::decodeRequest(buffer);
    ASSERT_EQ(decoded.status, DecodeStatus::request);
    EXPECT_EQ(decoded.frame.netFn, 0x2E);
    EXPECT_EQ(decoded.frame.lun, 0x02);
    EXPECT_EQ(decoded.frame.cmd, 0x05);
    EXPECT_EQ(decoded.frame.targetCmd, 0x77);
    EXPECT_EQ(decoded.frame.data, (Bytes{0xCF, 0xC2, 0x00}));

    // The dummy frame has no privilege field; toRequest gives each such request Admin.
    ipmi::Request request = ipmid::dummy::toRequest(decoded.frame);
    EXPECT_EQ(request.netFn, 0x2E);
    EXPECT_EQ(request.lun, 0x02);
    EXPECT_EQ(request.cmd, 0x05);
    EXPECT_EQ(request.privilege, ipmi::Privilege::Admin);
    EXPECT_EQ(request.data, (Bytes{0xCF, 0xC2, 0x00}));
}

TEST(FrameDecode, ReportsAbsurdLength)
{
    auto decoded = ipmid::dummy::decodeRequest(header(0x06, 0, 0x01, 5000));
    // The refused length is still handed back, so the caller can name it in its log.
    EXPECT_EQ(decoded.dataLen, 5000U);
}

TEST(FrameEncode, HeaderLayout)
{
    ipmid::dummy::RequestFrame request{0x2E, 0x01, 0x05, 0x00, {}};
    Bytes reply = ipmid::dummy::encodeReply(request, {0xC1, {0xCF, 0xC2}});
    // Checked with ASSERT because the lines below index up to byte 25. The reply header is 24
    // bytes, eight more than the request's.
    ASSERT_EQ(reply.size(), 24U + 2);
    EXPECT_EQ(reply[0], 0x2F); // response NetFn
    EXPECT_EQ(reply[1], 0x05);
    EXPECT_EQ(reply[2], 0x00);
    EXPECT_EQ(reply[3], 0x01);
    EXPECT_EQ(reply[4], 0xC1);
    // Starts at -1 so that a copy that did nothing could not pass for a length.
    int32_t dataLen = -1;
    std::memcpy(&dataLen, reply.data() + 8, sizeof(dataLen));
    EXPECT_EQ(dataLen, 2);
    // The gaps around the length field, bytes 5 to 7 and 12 to 23, must be zero and not leftover
    // memory.
    EXPECT_EQ(Bytes(reply.begin() + 5, reply.begin() + 8), Bytes(3, 0));
    EXPECT_EQ(Bytes(reply.begin() + 12, reply.begin() + 24), Bytes(12, 0));
    EXPECT_EQ(reply[24], 0xCF);
    EXPECT_EQ(reply[25], 0xC2);
}

struct EncodeSizeCase
{
    size_t dataSize;
    uint8_t cc;
    size_t replySize;
};

// dataSize is what the handler answered; cc and replySize are what may go out on the wire.
class FrameEncodeSize : public testing::TestWithParam<EncodeSizeCase>
{};

TEST_P(FrameEncodeSize, RefusesMoreThanClientBuffer)
{
    const auto& c = GetParam();
    ipmid::dummy::RequestFrame request{0x2E, 0, 0x05, 0, {}};
    Bytes reply =
        ipmid::dummy::encodeReply(request, {0x00, Bytes(c.dataSize, 0x11)});
    EXPECT_EQ(reply[4], c.cc);
    EXPECT_EQ(reply.size(), c.replySize);
    int32_t dataLen = -1;
    std::memcpy(&dataLen, reply.data() + 8, sizeof(dataLen));
    // The length field must describe the data really sent: 1048 - 24 = 1024 for the largest reply,
    // and 0 once the data has been refused.
    EXPECT_EQ(static_cast<size_t>(dataLen), c.replySize - 24);
}

// 1024 data bytes is the most that goes out; one more and the reply is 0xCA with the header only.
// 65539 is 65536 + 3, so a size cut to 16 bits would look like 3 and slip under the limit.
INSTANTIATE_TEST_SUITE_P(Table, FrameEncodeSize,
                         testing::Values(EncodeSizeCase{0, 0x00, 24},
                                         EncodeSizeCase{1024, 0x00, 1048},
                                         EncodeSizeCase{1025, 0xCA, 24},
                                         EncodeSizeCase{65539, 0xCA, 24}));

using ipmid::execute::Option;

// An option is a key, its D-Bus type and the integer, if it holds one. privilege is compared only
// for accepted cases, so the refused rows leave it at its zero value.
struct ExecuteCase
{
    const char* name;
    std::vector<Option> options;
    bool accepted;
    ipmi::Privilege privilege;
};

class ExecuteArgs : public testing::TestWithParam<ExecuteCase>
{};

TEST_P(ExecuteArgs, PrivilegeOption)
{
    const auto& c = GetParam();
    auto parsed =
        ipmid::execute::parseRequest(0x06, 0x00, 0x01, {1, 2}, c.options);
    // An ASSERT, since the branch below dereferences the request. A refusal must also carry a text
    // to send back.
    ASSERT_EQ(parsed.request.has_value(), c.accepted) << parsed.error;
    if (c.accepted)
    {
        EXPECT_EQ(parsed.request->privilege, c.privilege);
        EXPECT_EQ(parsed.request->netFn, 0x06);
        EXPECT_EQ(parsed.request->cmd, 0x01);
        EXPECT_EQ(parsed.request->data, (Bytes{1, 2}));
    }
    else
    {
        EXPECT_FALSE(parsed.error.empty());
    }
}

// Without the option the request runs as Admin. The values 0 to 5 are the accepted range, with 6
// and -1 just outside it, and a privilege of another type is an error and not ignored, unlike an
// unknown key.
INSTANTIATE_TEST_SUITE_P(
    Table, ExecuteArgs,
    testing::Values(
        ExecuteCase{"Default", {}, true, ipmi::Privilege::Admin},
        ExecuteCase{
            "User", {{"privilege", "i", 2}}, true, ipmi::Privilege::User},
        ExecuteCase{
            "None", {{"privilege", "i", 0}}, true, ipmi::Privilege::None},
        ExecuteCase{"Oem", {{"privilege", "i", 5}}, true, ipmi::Privilege::Oem},
        ExecuteCase{"OtherKeysIgnored",
                    {{"rqSA", "y", std::nullopt}, {"privilege", "i", 3}},
                    true,
                    ipmi::Privilege::Operator},
        ExecuteCase{"TooHigh", {{"privilege", "i", 6}}, false, {}},
        ExecuteCase{"Negative", {{"privilege", "i", -1}}, false, {}},
        ExecuteCase{
            "WrongType", {{"privilege", "s", std::nullopt}}, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExecuteReply, NetFnIsResponseNetFn)
{
    ipmi::Request request;
    request.netFn = 0x2E;
    request.lun = 2;
    request.cmd = 0x05;
    auto reply = ipmid::execute::makeReply(request, {0xC1, {0xCF}});
    // The reply's NetFn is the request's plus one, 0x2E to 0x2F; LUN and command come back
    // unchanged.
    EXPECT_EQ(reply, (ipmid::execute::Reply{0x2F, 2, 0x05, 0xC1, {0xCF}}));
}

struct OptionsCase
{
    const char* name;
    std::vector<std::string> args;
    bool ok;
};

class OptionsParse : public testing::TestWithParam<OptionsCase>
{};

TEST_P(OptionsParse, AcceptsOnlyKnownOptionsWithValues)
{
    const auto& c = GetParam();
    auto parsed = ipmid::parseOptions(c.args);
    EXPECT_EQ(parsed.options.has_value(), c.ok) << parsed.error;
}

// An option that needs a value is refused both when the arguments end after it and when the value
// is an empty string.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionsParse,
    testing::Values(OptionsCase{"Empty", {}, true},
                    OptionsCase{"All",
                                {"--provider", "a.so", "--provider-dir", "/d",
                                 "--dummy-socket", "/s"},
                                true},
                    OptionsCase{"Help", {"--help"}, true},
                    OptionsCase{"Unknown", {"--verbose"}, false},
                    OptionsCase{"MissingValue", {"--provider"}, false},
                    OptionsCase{"EmptyValue", {"--dummy-socket", ""}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Options, ProvidersInOrderGivenAndDefaults)
{
    auto parsed = ipmid::parseOptions(
        {"--provider", "b.so", "--provider", "a.so", "--dummy-socket", "/s"});
    ASSERT_TRUE(parsed.options);
    // Load order is the order on the command line, so b.so stays ahead of a.so and nothing sorts
    // them.
    EXPECT_EQ(parsed.options->providers,
              (std::vector<std::string>{"b.so", "a.so"}));
    EXPECT_EQ(parsed.options->dummySocket, "/s");
    std::vector<std::string> errors;
    // Explicit files alone: the default directory is not scanned.
    EXPECT_EQ(ipmid::providerFiles(*parsed.options, errors),
              (std::vector<std::string>{"b.so", "a.so"}));
    EXPECT_TRUE(errors.empty());

    // With no arguments providerDir stays unset, which lets providerFiles tell a directory that
    // was asked for from the default one.
    auto defaults = ipmid::parseOptions({});
    ASSERT_TRUE(defaults.options);
    EXPECT_EQ(defaults.options->dummySocket, "/tmp/.ipmi_dummy");
    EXPECT_FALSE(defaults.options->providerDir);
}

// Gives each test a fresh directory under /tmp and removes it with its contents afterwards.
class ProviderDir : public testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp writes the name it chose over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/ipmid-dir-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        std::filesystem::remove_all(dir);
    }
    void touch(const std::string& name)
    {
        std::ofstream(dir / name) << "x";
    }
    std::filesystem::path dir;
};

TEST_F(ProviderDir, SortedRegularSoFilesOnly)
{
    // zeta is created before alpha, so creation order alone would not give the expected result.
    touch("zeta.so");
    touch("alpha.so");
    touch("libtarvex.so.0");
    touch("notes.txt");
    // Both names end in .so but are not regular files themselves. The link points at a regular one
    // and is still left out, so alpha.so is not listed twice.
    std::filesystem::create_directory(dir / "sub.so");
    std::filesystem::create_symlink(dir / "alpha.so", dir / "link.so");

    std::vector<std::string> errors;
    EXPECT_EQ(ipmid::listProviderDir(dir, errors),
              (std::vector<std::string>{(dir / "alpha.so").string(),
                                        (dir / "zeta.so").string()}));
    EXPECT_TRUE(errors.empty());
}

TEST_F(ProviderDir, MissingDirIsReportedNotThrown)
{
    std::vector<std::string> errors;
    EXPECT_TRUE(ipmid::listProviderDir(dir / "absent", errors).empty());
    EXPECT_EQ(errors.size(), 1U);
}

// Files named one by one load before those found in the directory, even when both are given.
TEST_F(ProviderDir, FilesThenDirectory)
{
    touch("b.so");
    auto parsed = ipmid::parseOptions(
        {"--provider", "/x/first.so", "--provider-dir", dir.string()});
    ASSERT_TRUE(parsed.options);
    std::vector<std::string> errors;
    EXPECT_EQ(
        ipmid::providerFiles(*parsed.options, errors),
        (std::vector<std::string>{"/x/first.so", (dir / "b.so").string()}));
}

// Holds a handler table with only the built-in commands and an empty OEM router. A new fixture
// object is made for each test, so a handler added in one test does not reach the next.
class Builtins : public testing::Test
{
  protected:
    void SetUp() override
    {
        ipmid::registerBuiltinCommands(table);
    }
    // Takes the same route as a daemon request after decoding. LUN and privilege keep the defaults
    // of ipmi::Request.
    ipmi::Response run(ipmi::NetFn netFn, ipmi::Cmd cmd, Bytes data)
    {
        ipmi::Request request;
        request.netFn = netFn;
        request.cmd = cmd;
        request.data = std::move(data);
        return ipmi::impl::executeRequest(table, router, request);
    }
    ipmi::impl::HandlerTable table;
    oem::Router router;
};

TEST_F(Builtins, GetDeviceIdIs15Bytes)
{
    ipmi::Response response = run(0x06, 0x01, {});
    EXPECT_EQ(response.cc, 0x00);
    ASSERT_EQ(response.data.size(), 15U);
    EXPECT_EQ(response.data[4], 0x02); // IPMI version
    // One byte too many must be refused by the length check before a device ID is built.
    EXPECT_EQ(run(0x06, 0x01, {0x00}).cc, ipmi::ccReqDataLenInvalid);
}

TEST_F(Builtins, GroupProbeEchoesGroup)
{
    // The answer is an error, yet the group byte has to come back with it; the comparison covers
    // code and data together.
    EXPECT_EQ(run(0x2C, 0x00, {0x00}), (ipmi::Response{0xC1, {0x00}}));
    EXPECT_EQ(run(0x2C, 0x00, {0x03}), (ipmi::Response{0xC1, {0x03}}));
    EXPECT_EQ(run(0x2C, 0x00, {}).cc, ipmi::ccReqDataLenInvalid);
}

TEST_F(Builtins, ProviderMayReplaceThem)
{
    // A handler may be added over a built-in one for the same NetFn and command. The answer then
    // shrinks from 15 bytes to the single 1, which shows which of the two ran.
    EXPECT_TRUE(table.add(ipmi::prioOpenBmcBase, 0x06, 0x01,
                          ipmi::Privilege::User,
                          ipmi::makeHandler([]() -> ipmi::RspType<uint8_t> {
                              return ipmi::responseSuccess(uint8_t{1});
                          })));
    EXPECT_EQ(run(0x06, 0x01, {}), (ipmi::Response{0x00, {1}}));
}

} // namespace
