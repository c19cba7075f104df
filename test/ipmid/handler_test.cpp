/*
 * Checks what ipmi::makeHandler builds around a callable: request bytes are unpacked into its
 * parameters, and the completion code and fields it returns are packed into a Response. The
 * handlers are called directly, with no table in between. A request of the wrong length is refused
 * before the callable runs, while an exception escaping the callable becomes ccUnspecifiedError
 * plus one journal record. Tests that inspect the journal clear the captured records first,
 * because those outlive a single test.
 */
#include "journal_capture.hpp"

#include <ipmid/handler.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using Bytes = std::vector<uint8_t>;

// The default netFn and cmd serve wherever the answer does not depend on them; the exception test
// passes its own because both appear in the log record.
ipmi::Response callWith(const std::shared_ptr<ipmi::HandlerBase>& handler,
                        Bytes data, ipmi::NetFn netFn = 0x06,
                        ipmi::Cmd cmd = 0x65)
{
    ipmi::Request request;
    request.netFn = netFn;
    request.cmd = cmd;
    request.data = std::move(data);
    return handler->call(request);
}

// Records the unpacked parameters of the last call.
struct Calls
{
    // Tells a refused request from one that was called with zeros, which last alone could not.
    int count = 0;
    std::tuple<uint8_t, uint16_t, uint32_t> last{};
};

struct UnpackCase
{
    Bytes data;
    bool called;
    // Compared only when called is true, so the refused rows leave it zeroed.
    std::tuple<uint8_t, uint16_t, uint32_t> expected;
};

class HandlerUnpack : public testing::TestWithParam<UnpackCase>
{};

TEST_P(HandlerUnpack, DecodesLittleEndianFieldsOrRefusesLength)
{
    const auto& c = GetParam();
    Calls calls;
    auto handler = ipmi::makeHandler(
        [&calls](uint8_t a, uint16_t b, uint32_t d) -> ipmi::RspType<> {
            ++calls.count;
            calls.last = {a, b, d};
            return ipmi::responseSuccess();
        });

    ipmi::Response response = callWith(handler, c.data);

    if (c.called)
    {
        EXPECT_EQ(response, (ipmi::Response{ipmi::ccSuccess, {}}));
        EXPECT_EQ(calls.count, 1);
        EXPECT_EQ(calls.last, c.expected);
    }
    else
    {
        EXPECT_EQ(response, (ipmi::Response{ipmi::ccReqDataLenInvalid, {}}));
        EXPECT_EQ(calls.count, 0);
    }
}

// The three parameters need exactly 1 + 2 + 4 = 7 bytes. In the first row 0x34, 0x12 becomes
// 0x1234 because the low byte comes first. Six bytes and eight bytes are both refused, so neither
// a partly filled last field nor a trailing byte is tolerated.
INSTANTIATE_TEST_SUITE_P(
    Table, HandlerUnpack,
    testing::Values(UnpackCase{{0x01, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12},
                               true,
                               {0x01, 0x1234, 0x12345678}},
                    UnpackCase{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                               true,
                               {0xFF, 0xFFFF, 0xFFFFFFFF}},
                    UnpackCase{{}, false, {}}, UnpackCase{{0x01}, false, {}},
                    UnpackCase{{0x01, 0x34, 0x12, 0x78, 0x56, 0x34}, false, {}},
                    UnpackCase{{0x01, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0x00},
                               false,
                               {}}));

TEST(Handler, NoParametersTakesNoBytes)
{
    int count = 0;
    auto handler = ipmi::makeHandler([&count]() -> ipmi::RspType<uint8_t> {
        ++count;
        return ipmi::responseSuccess(uint8_t{0x42});
    });
    EXPECT_EQ(callWith(handler, {}), (ipmi::Response{0x00, {0x42}}));
    // With no parameters the only valid length is zero, so even one zero byte is too much. The
    // count below stays at 1 from the first call.
    EXPECT_EQ(callWith(handler, {0x00}),
              (ipmi::Response{ipmi::ccReqDataLenInvalid, {}}));
    EXPECT_EQ(count, 1);
}

ipmi::RspType<uint8_t, uint8_t> plainFunction(uint8_t id, uint8_t state)
{
    // The additions are done in int, so the casts bring the results back to the one-byte fields of
    // the return type. Adding one proves the values passed through the function: 0x10, 0x20 comes
    // back as 0x11, 0x21.
    return ipmi::responseSuccess(static_cast<uint8_t>(id + 1),
                                 static_cast<uint8_t>(state + 1));
}

TEST(Handler, WrapsPlainFunctions)
{
    auto handler = ipmi::makeHandler(plainFunction);
    EXPECT_EQ(callWith(handler, {0x10, 0x20}),
              (ipmi::Response{0x00, {0x11, 0x21}}));
}

TEST(Handler, PacksFieldsLittleEndianAfterCompletionCode)
{
    auto handler =
        ipmi::makeHandler([]() -> ipmi::RspType<uint8_t, uint16_t, uint32_t> {
            // The explicit types fix the width of each field, giving 1 + 2 + 4 = 7 payload bytes
            // with no padding between them.
            return ipmi::responseSuccess(uint8_t{0xAB}, uint16_t{0x1234},
                                         uint32_t{0xDEADBEEF});
        });
    EXPECT_EQ(
        callWith(handler, {}),
        (ipmi::Response{0x00, {0xAB, 0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE}}));
}

TEST(Handler, CompletionCodeWithoutFieldsHasNoData)
{
    auto handler = ipmi::makeHandler([]() -> ipmi::RspType<uint8_t, uint8_t> {
        // A bare completion code converts to a return type that declares fields; the payload is
        // then empty, not two zero bytes.
        return ipmi::response(ipmi::ccInvalidCommand);
    });
    EXPECT_EQ(callWith(handler, {}), (ipmi::Response{0xC1, {}}));
}

TEST(Handler, ErrorCodeMayCarryFields)
{
    auto handler = ipmi::makeHandler([]() -> ipmi::RspType<uint8_t> {
        // A code other than success does not suppress the payload: the 7 still follows 0xFF.
        return ipmi::response(ipmi::ccUnspecifiedError, uint8_t{7});
    });
    EXPECT_EQ(callWith(handler, {}), (ipmi::Response{0xFF, {7}}));
}

TEST(Handler, EscapedExceptionIsLoggedAndAnswered0xFF)
{
    journal_capture::records().clear();
    auto handler = ipmi::makeHandler([](uint8_t) -> ipmi::RspType<uint8_t> {
        throw std::runtime_error("bus went away");
    });

    // One byte satisfies the uint8_t parameter, so the length check passes and the lambda really
    // runs and throws.
    EXPECT_EQ(callWith(handler, {0x01}, 0x06, 0x7A),
              (ipmi::Response{ipmi::ccUnspecifiedError, {}}));

    ASSERT_EQ(journal_capture::records().size(), 1U);
    const auto& r = journal_capture::records()[0];
    EXPECT_EQ(journal_capture::field(r, "MESSAGE"),
              "Handler failed to catch exception");
    EXPECT_EQ(journal_capture::field(r, "PRIORITY"), "3");
    EXPECT_EQ(journal_capture::field(r, "EXCEPTION"), "bus went away");
    // Both numbers are logged in lowercase hex without prefix or padding: 0x06 gives 6 and 0x7A
    // gives 7a.
    EXPECT_EQ(journal_capture::field(r, "NETFN"), "6");
    EXPECT_EQ(journal_capture::field(r, "CMD"), "7a");
}

TEST(Handler, LengthErrorIsNotAnException)
{
    journal_capture::records().clear();
    auto handler = ipmi::makeHandler(
        [](uint16_t) -> ipmi::RspType<> { return ipmi::responseSuccess(); });
    // One byte is short of the two a uint16_t needs. Such a request is the sender's mistake, so it
    // is answered without a journal record.
    EXPECT_EQ(callWith(handler, {0x01}).cc, ipmi::ccReqDataLenInvalid);
    EXPECT_TRUE(journal_capture::records().empty());
}

} // namespace
