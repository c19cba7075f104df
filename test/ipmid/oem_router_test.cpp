/*
 * Checks how oem::Router matches a request to a handler and frames the answer. The fixture
 * registers one handler that records its calls, and each fixture test sends raw bytes through
 * route() and compares the completion code and data. A request starts with a three-byte number,
 * which the router strips before the call and puts in front of the handler's data afterwards. The
 * journal records are shared by the tests in the process, so they are cleared during set-up,
 * before a test can count them.
 */
#include "journal_capture.hpp"

#include <ipmid/oemrouter.hpp>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using Bytes = std::vector<uint8_t>;
using ipmi::Privilege;

// 49871 is 0xC2CF, so the lowest byte CF goes first and the unused top byte is 00.
constexpr oem::Number iana = 49871; // CF C2 00 on the wire
const Bytes ianaBytes = {0xCF, 0xC2, 0x00};

// Builds both requests and expected answers, because the router uses the same prefix in the two
// directions.
Bytes withIana(const Bytes& rest)
{
    Bytes out = ianaBytes;
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// Registers cmd 5 under `iana`, echoing its request reversed behind a
// marker byte, and remembers what it was called with.
class RouterTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        // The records outlive a single test. Without this, the tests that expect exactly one
        // record would also count those left by earlier ones.
        journal_capture::records().clear();
        router.registerHandler(iana, 0x05,
                               [this](ipmi_cmd_t cmd, const unsigned char* req,
                                      unsigned char* rsp,
                                      unsigned int* len) -> ipmi_ret_t {
                                   ++calls;
                                   seenCmd = cmd;
                                   // Copies the bytes so that a test can compare them after the
                                   // handler has returned.
                                   seenRequest.assign(req, req + *len);
                                   rsp[0] = 0xEE;
                                   // Here *len is still the request length, so the loop must come
                                   // before the increment below. For 01 02 03 it writes 03 02 01
                                   // behind the marker, and the length then grows from 3 to 4.
                                   for (unsigned int i = 0; i < *len; ++i)
                                   {
                                       rsp[1 + i] = req[*len - 1 - i];
                                   }
                                   *len += 1;
                                   return 0x00;
                               });
    }

    // Admin is the default so that only the cases about privilege can be turned away for it.
    ipmi::Response route(ipmi::Cmd cmd, const Bytes& data,
                         Privilege priv = Privilege::Admin)
    {
        return router.route(cmd, data, priv);
    }

    oem::Router router;
    int calls = 0;
    ipmi_cmd_t seenCmd = 0;
    Bytes seenRequest;
};

TEST_F(RouterTest, StripsIanaAndPutsItBackOnSuccess)
{
    EXPECT_EQ(route(0x05, withIana({0x01, 0x02, 0x03})),
              (ipmi::Response{0x00, withIana({0xEE, 0x03, 0x02, 0x01})}));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seenCmd, 0x05);
    EXPECT_EQ(seenRequest, (Bytes{0x01, 0x02, 0x03}));
}

TEST_F(RouterTest, EmptyRequestAfterIanaHasLengthZero)
{
    // The request is the prefix alone, so the handler sees *len as 0, its loop does not run, and
    // only the marker byte comes back.
    EXPECT_EQ(route(0x05, ianaBytes), (ipmi::Response{0x00, withIana({0xEE})}));
    EXPECT_TRUE(seenRequest.empty());
}

struct RejectCase
{
    const char* name;
    ipmi::Cmd cmd;
    Bytes data;
    Privilege priv;
    ipmi::Response expected;
};

// Inherits the registered handler, so a count of zero calls shows that the router itself gave the
// answer.
class RouterReject :
    public RouterTest,
    public testing::WithParamInterface<RejectCase>
{};

TEST_P(RouterReject, AnswersWithoutCallingHandler)
{
    const auto& c = GetParam();
    EXPECT_EQ(route(c.cmd, c.data, c.priv), c.expected);
    EXPECT_EQ(calls, 0);
}

// Fewer than three bytes cannot hold the prefix and give C7 with no data. Once the prefix is
// complete it is echoed even in a refusal: C1 when no handler matches the number or the command,
// D4 when one matches but the caller is below Admin.
INSTANTIATE_TEST_SUITE_P(
    Table, RouterReject,
    testing::Values(
        RejectCase{"NoData", 0x05, {}, Privilege::Admin, {0xC7, {}}},
        RejectCase{"OneByte", 0x05, {0xCF}, Privilege::Admin, {0xC7, {}}},
        RejectCase{
            "TwoBytes", 0x05, {0xCF, 0xC2}, Privilege::Admin, {0xC7, {}}},
        RejectCase{"UnknownIana",
                   0x05,
                   {0xCF, 0xC2, 0x01, 0x09},
                   Privilege::Admin,
                   {0xC1, {0xCF, 0xC2, 0x01}}},
        RejectCase{"UnknownCommand",
                   0x06,
                   {0xCF, 0xC2, 0x00, 0x09},
                   Privilege::Admin,
                   {0xC1, {0xCF, 0xC2, 0x00}}},
        RejectCase{"Operator",
                   0x05,
                   {0xCF, 0xC2, 0x00, 0x09},
                   Privilege::Operator,
                   {0xD4, {0xCF, 0xC2, 0x00}}},
        RejectCase{"User",
                   0x05,
                   {0xCF, 0xC2, 0x00},
                   Privilege::User,
                   {0xD4, {0xCF, 0xC2, 0x00}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RouterTest, HandlerCompletionCodeIsPassedOnWithData)
{
    // A non-zero code from a handler does not drop its data: C1 arrives together with the prefix
    // and the byte 55. This differs from the router's own C1, which carries the prefix alone.
    router.registerHandler(iana, 0x07,
                           [](ipmi_cmd_t, const unsigned char*,
                              unsigned char* rsp,
                              unsigned int* len) -> ipmi_ret_t {
                               rsp[0] = 0x55;
                               *len = 1;
                               return 0xC1;
                           });
    EXPECT_EQ(route(0x07, withIana({})),
              (ipmi::Response{0xC1, withIana({0x55})}));
}

TEST_F(RouterTest, ExceptionIsLoggedAnswered0xFFWithIana)
{
    router.registerHandler(
        iana, 0x08,
        [](ipmi_cmd_t, const unsigned char*, unsigned char*,
           unsigned int*) -> ipmi_ret_t { throw std::runtime_error("boom"); });
    EXPECT_EQ(route(0x08, withIana({0x01})), (ipmi::Response{0xFF, ianaBytes}));
    // An assertion rather than an expectation, because the next line indexes the first record.
    ASSERT_EQ(journal_capture::records().size(), 1U);
    const auto& r = journal_capture::records()[0];
    EXPECT_EQ(journal_capture::field(r, "MESSAGE"),
              "Handler failed to catch exception");
    EXPECT_EQ(journal_capture::field(r, "PRIORITY"), "3");
    EXPECT_EQ(journal_capture::field(r, "EXCEPTION"), "boom");
    // The value is hexadecimal text in lower case without a 0x prefix.
    EXPECT_EQ(journal_capture::field(r, "NETFN"), "2e");
    EXPECT_EQ(journal_capture::field(r, "CMD"), "8");
}

TEST_F(RouterTest, NonStandardExceptionIsAnswered0xFFWithIana)
{
    // An int does not derive from std::exception, so a catch clause for that type alone would let
    // it through. There is no what() text here, hence only the message is compared.
    router.registerHandler(iana, 0x0A,
                           [](ipmi_cmd_t, const unsigned char*, unsigned char*,
                              unsigned int*) -> ipmi_ret_t { throw 42; });
    EXPECT_EQ(route(0x0A, withIana({})), (ipmi::Response{0xFF, ianaBytes}));
    ASSERT_EQ(journal_capture::records().size(), 1U);
    EXPECT_EQ(journal_capture::field(journal_capture::records()[0], "MESSAGE"),
              "Handler failed to catch exception");
}

TEST_F(RouterTest, ResponseBufferHolds64KiB)
{
    // Fills the largest answer a handler may give. The prefix is added on top of it, so the
    // response has 3 + 65536 = 65539 bytes, and index 3 is the first byte the handler wrote.
    router.registerHandler(iana, 0x09,
                           [](ipmi_cmd_t, const unsigned char*,
                              unsigned char* rsp,
                              unsigned int* len) -> ipmi_ret_t {
                               std::memset(rsp, 0xA5, 64 * 1024);
                               *len = 64 * 1024;
                               return 0x00;
                           });
    ipmi::Response response = route(0x09, withIana({}));
    EXPECT_EQ(response.cc, 0x00);
    ASSERT_EQ(response.data.size(), 3U + 64 * 1024);
    EXPECT_EQ(response.data[3], 0xA5);
    EXPECT_EQ(response.data.back(), 0xA5);
}

TEST_F(RouterTest, LengthBeyondBufferIsAnError)
{
    // The handler writes nothing and only claims 65537 bytes, one more than the buffer holds. Its
    // success code must be replaced by FF, with no handler data behind the prefix.
    router.registerHandler(iana, 0x0A,
                           [](ipmi_cmd_t, const unsigned char*, unsigned char*,
                              unsigned int* len) -> ipmi_ret_t {
                               *len = 64 * 1024 + 1;
                               return 0x00;
                           });
    EXPECT_EQ(route(0x0A, withIana({})), (ipmi::Response{0xFF, ianaBytes}));
}

TEST_F(RouterTest, LaterRegistrationReplaces)
{
    // Uses the same number and command as the fixture's handler. The answer 42 comes from the new
    // one, and the untouched call count shows that the old one no longer runs.
    router.registerHandler(iana, 0x05,
                           [](ipmi_cmd_t, const unsigned char*, unsigned char*,
                              unsigned int* len) -> ipmi_ret_t {
                               *len = 0;
                               return 0x42;
                           });
    EXPECT_EQ(route(0x05, withIana({0x01})), (ipmi::Response{0x42, ianaBytes}));
    EXPECT_EQ(calls, 0);
}

TEST(OemRouter, IanaUsesOnlyThreeBytesLsbFirst)
{
    oem::Router router;
    // 0x7FFF01 travels as 01 FF 7F. The reversed bytes 7F FF 01 read as 0x01FF7F, which has no
    // handler, so the second request gets C1.
    router.registerHandler(0x7FFF01, 0x05,
                           [](ipmi_cmd_t, const unsigned char*, unsigned char*,
                              unsigned int* len) -> ipmi_ret_t {
                               *len = 0;
                               return 0x00;
                           });
    EXPECT_EQ(router.route(0x05, Bytes{0x01, 0xFF, 0x7F}, Privilege::Admin),
              (ipmi::Response{0x00, {0x01, 0xFF, 0x7F}}));
    EXPECT_EQ(router.route(0x05, Bytes{0x7F, 0xFF, 0x01}, Privilege::Admin),
              (ipmi::Response{0xC1, {0x7F, 0xFF, 0x01}}));
}

TEST(OemRouter, MutableRouterIsOneObject)
{
    EXPECT_NE(oem::mutableRouter(), nullptr);
    // Both calls must give the same pointer, or handlers registered through one call would be
    // absent from the router got by another.
    EXPECT_EQ(oem::mutableRouter(), oem::mutableRouter());
}

} // namespace
