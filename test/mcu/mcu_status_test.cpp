/*
 * Tests two pieces of MCU logic without hardware: mapping a button read to an answer byte, and
 * polling until the MCU confirms. The polling takes its read and sleep steps as callables, so a
 * script can supply the bytes and no real time passes. The recorded string of S and R then shows
 * both the order and the number of steps.
 */
#include "mcu_status.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mcu = tarvex::ipmi::mcu;

namespace
{

struct ButtonCase
{
    uint8_t readResult;
    uint8_t value;
    uint8_t expected;
};

class PowerButtonStatus : public testing::TestWithParam<ButtonCase>
{};

TEST_P(PowerButtonStatus, MapsTheReadToTheAnswerByte)
{
    const auto& c = GetParam();
    EXPECT_EQ(mcu::powerButtonStatusByte(c.readResult, c.value), c.expected);
}

// After a successful read (00) only the value 0 gives 02, and the non-zero values tried, from 1 to
// FF, give 00.
INSTANTIATE_TEST_SUITE_P(
    Table, PowerButtonStatus,
    testing::Values(ButtonCase{0x00, 0, 0x02}, ButtonCase{0x00, 1, 0x00},
                    ButtonCase{0x00, 2, 0x00}, ButtonCase{0x00, 0x80, 0x00},
                    ButtonCase{0x00, 0xFF, 0x00},
                    // An unreadable button is reported like a 0, whatever
                    // the byte held.
                    ButtonCase{0xC1, 0, 0x02}, ButtonCase{0xC1, 1, 0x02},
                    ButtonCase{0xC1, 0xFF, 0x02}));

// One scripted MCU: each read either fails (nullopt, byte untouched) or
// stores the next value; every sleep and read is recorded in order.
class ScriptedMcu
{
  public:
    explicit ScriptedMcu(std::vector<std::optional<uint8_t>> script) :
        script(std::move(script))
    {}

    bool run()
    {
        return mcu::awaitConfirmation([this](uint8_t& byte) { read(byte); },
                                      [this] { events += 'S'; });
    }

    std::string events;

  private:
    void read(uint8_t& byte)
    {
        // ASSERT_LT returns from this function only, which is why it has to be void. The test is
        // marked failed, and the polling goes on with the byte unchanged.
        ASSERT_LT(next, script.size()) << "read past the script";
        events += 'R';
        const auto& step = script[next++];
        if (step)
        {
            // Skipped for a failed read, so the caller's byte keeps what it held before.
            byte = *step;
        }
    }

    std::vector<std::optional<uint8_t>> script;
    size_t next = 0;
};

struct ConfirmCase
{
    const char* name;
    std::vector<std::optional<uint8_t>> script;
    bool confirmed;
    const char* events;
};

class Confirmation : public testing::TestWithParam<ConfirmCase>
{};

TEST_P(Confirmation, SleepsBeforeEachReadAndStopsAtTheFirstOne)
{
    const auto& c = GetParam();
    ScriptedMcu mcuService(c.script);
    EXPECT_EQ(mcuService.run(), c.confirmed);
    EXPECT_EQ(mcuService.events, c.events);
}

constexpr std::nullopt_t fails = std::nullopt;

// With {0, 1} the first sleep and read give 0, the second pair gives 1 and polling stops, leaving
// "SRSR". Without a 1 it gives up after three reads.
INSTANTIATE_TEST_SUITE_P(
    Table, Confirmation,
    testing::Values(
        ConfirmCase{"AtOnce", {1}, true, "SR"},
        ConfirmCase{"AtTheSecondRead", {0, 1}, true, "SRSR"},
        ConfirmCase{"AtTheThirdRead", {0, 0, 1}, true, "SRSRSR"},
        ConfirmCase{"NeverZero", {0, 0, 0}, false, "SRSRSR"},
        // Only 1 confirms: any other non-zero value does not.
        ConfirmCase{"NeverTwo", {2, 2, 2}, false, "SRSRSR"},
        ConfirmCase{"NeverAllOnes", {0xFF, 0xFF, 0xFF}, false, "SRSRSR"},
        ConfirmCase{"Unreadable", {fails, fails, fails}, false, "SRSRSR"},
        ConfirmCase{"AfterFailedReads", {fails, fails, 1}, true, "SRSRSR"},
        // A failed read keeps the earlier byte, which was not 1.
        ConfirmCase{"FailKeepsTwo", {2, fails, fails}, false, "SRSRSR"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
