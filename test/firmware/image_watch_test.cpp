/*
 * Tests the decisions behind the image watch as plain functions, with no bus and no running timer.
 * They cover which interface name counts, which service may be used, what a timer's completion
 * does to the watch, how a failed wait is worded and how a limit in seconds becomes nanoseconds.
 */
#include "watch_decisions.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <climits>
#include <string>

#include <gtest/gtest.h>

namespace tarvex::ipmi
{
namespace
{

struct InterfaceCase
{
    const char* name;
    bool activation;
};

class InterfaceSelection : public testing::TestWithParam<InterfaceCase>
{};

TEST_P(InterfaceSelection, OnlyTheExactNameIsTheActivationInterface)
{
    EXPECT_EQ(isActivationInterface(GetParam().name), GetParam().activation)
        << GetParam().name;
}

// Each false row is a near miss: changed case, one character more or less, a leading space, or a
// longer name that starts with the right one. A prefix or case-blind comparison would let some
// through.
INSTANTIATE_TEST_SUITE_P(
    Names, InterfaceSelection,
    testing::Values(
        InterfaceCase{"xyz.openbmc_project.Software.Activation", true},
        InterfaceCase{"xyz.openbmc_project.software.Activation", false},
        InterfaceCase{"xyz.openbmc_project.Software.activation", false},
        InterfaceCase{"XYZ.OPENBMC_PROJECT.SOFTWARE.ACTIVATION", false},
        InterfaceCase{"xyz.openbmc_project.Software.Activation2", false},
        InterfaceCase{"xyz.openbmc_project.Software.Activatio", false},
        InterfaceCase{" xyz.openbmc_project.Software.Activation", false},
        InterfaceCase{"xyz.openbmc_project.Software.ActivationBlocksTransition",
                      false},
        InterfaceCase{"xyz.openbmc_project.Software.Version", false},
        InterfaceCase{"", false}));

TEST(InterfaceSelection, NameIsThirtyNineBytes)
{
    // Pins the length, so a stray character or a counted terminator in the constant shows up here.
    EXPECT_EQ(activationInterface.size(), 39U);
}

TEST(SoleService, NamesTheOneServiceOnly)
{
    const std::vector<std::string> ifaces{std::string(activationInterface)};
    // No owner and several owners both give nullopt; the caller gets a name only when there is no
    // choice to make.
    EXPECT_EQ(soleService({}), std::nullopt);
    EXPECT_EQ(
        soleService({{"xyz.openbmc_project.Software.BMC.Updater", ifaces}}),
        "xyz.openbmc_project.Software.BMC.Updater");
    // The interfaces it lists there do not matter, even none.
    EXPECT_EQ(soleService({{"a.b", {}}}), "a.b");
    EXPECT_EQ(soleService({{"a.b", ifaces}, {"c.d", ifaces}}), std::nullopt);
    EXPECT_EQ(soleService({{"a.b", ifaces}, {"c.d", ifaces}, {"e.f", ifaces}}),
              std::nullopt);
}

// One completion of the timer: whether it belongs to the current watch, the error code it came
// with, and the two actions expected.
struct ExpiryCase
{
    const char* what;
    bool ownWatch;
    boost::system::error_code ec;
    bool endWatch;
    bool report;
};

class Expiry : public testing::TestWithParam<ExpiryCase>
{};

TEST_P(Expiry, EndsOnlyItsOwnWatchAndReportsOnlyRealFailures)
{
    const auto& c = GetParam();
    const ExpiryAction action = expiryAction(c.ownWatch, c.ec);
    EXPECT_EQ(action.endWatch, c.endWatch) << c.what;
    EXPECT_EQ(action.report, c.report) << c.what;
}

// A default error_code has value 0, which is how asio reports a timer that ran to its end.
const boost::system::error_code expired{};
const boost::system::error_code cancelled =
    boost::asio::error::operation_aborted;
// As asio reports an errno: in the system category.
const boost::system::error_code invalid = boost::asio::error::invalid_argument;

// In these rows endWatch follows ownWatch whatever the code is, and report is set for the real
// failure alone. A stale timer that failed is therefore still reported, but must leave the newer
// watch running.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, Expiry,
    testing::Values(ExpiryCase{"limit ran out", true, expired, true, false},
                    ExpiryCase{"cancelled", true, cancelled, true, false},
                    ExpiryCase{"failed", true, invalid, true, true},
                    ExpiryCase{"stale, ran out", false, expired, false, false},
                    ExpiryCase{"stale, cancelled", false, cancelled, false,
                               false},
                    ExpiryCase{"stale, failed", false, invalid, false, true}));

TEST(AsyncWaitFailedLine, TextThenCategoryColonNumberWithoutSeparator)
{
    // EINVAL is 22 on Linux. The category follows "failed" with no space, and the test holds the
    // text to exactly that.
    EXPECT_EQ(asyncWaitFailedLine(invalid), "Async_wait failedsystem:22");
    EXPECT_EQ(asyncWaitFailedLine(boost::asio::error::misc_errors::eof),
              "Async_wait failedasio.misc:2");
}

TEST(WatchLimit, SecondsInSixtyFourBitNanoseconds)
{
    using std::chrono::nanoseconds;
    EXPECT_EQ(watchLimit(600), nanoseconds(600'000'000'000));
    EXPECT_EQ(watchLimit(1), nanoseconds(1'000'000'000));
    EXPECT_EQ(watchLimit(0), nanoseconds(0));
    EXPECT_EQ(watchLimit(-3), nanoseconds(-3'000'000'000));
    // A 32-bit product would wrap here.
    EXPECT_EQ(watchLimit(INT_MAX), nanoseconds(2'147'483'647'000'000'000));
}

} // namespace
} // namespace tarvex::ipmi
