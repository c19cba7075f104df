/*
 * Checks how a sum of sensor readings becomes a 16-bit power value and which sensor names count
 * towards input power. Each function has its own table of cases run through a parameterised test,
 * and the two halves share no state.
 */
#include "power.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace
{

struct SumCase
{
    double sum;
    uint16_t power;
};

class PowerFromSum : public ::testing::TestWithParam<SumCase>
{};

TEST_P(PowerFromSum, TruncatesThenKeepsTheLow16Bits)
{
    EXPECT_EQ(tarvex::ipmi::powerFromSum(GetParam().sum), GetParam().power);
}

// The fraction is dropped towards zero and the low 16 bits are kept: 70000 - 65536 = 4464, and
// -1.5 becomes -1, whose low bits are 0xFFFF, or 65535. -2147483647.5 becomes -2147483647, which
// is 0x80000001 and leaves 1.
INSTANTIATE_TEST_SUITE_P(
    Table, PowerFromSum,
    ::testing::Values(
        SumCase{635.9, 635}, SumCase{635.3, 635}, SumCase{0.4, 0},
        SumCase{0.0, 0}, SumCase{-0.0, 0}, SumCase{65535.99, 65535},
        SumCase{65536.0, 0}, SumCase{70000.0, 4464}, SumCase{-1.5, 65535},
        SumCase{-0.9, 0}, SumCase{-65536.0, 0},
        // Beyond the 32-bit range the integer saturates first: 0x7FFFFFFF
        // and 0x80000000 keep 0xFFFF and 0x0000.
        SumCase{2147483647.0, 65535}, SumCase{2147483647.9, 65535},
        SumCase{3.0e9, 65535}, SumCase{1.0e300, 65535},
        SumCase{std::numeric_limits<double>::infinity(), 65535},
        SumCase{-2147483648.0, 0}, SumCase{-2147483647.5, 1},
        SumCase{-3.0e9, 0},
        SumCase{-std::numeric_limits<double>::infinity(), 0},
        // A sensor with no reading publishes NaN; the field is then 0.
        SumCase{std::nan(""), 0},
        SumCase{-std::numeric_limits<double>::quiet_NaN(), 0}));

struct NameCase
{
    std::string name;
    bool counted;
};

class InputPowerSensor : public ::testing::TestWithParam<NameCase>
{};

TEST_P(InputPowerSensor, CountsNamesHoldingInputInThatCase)
{
    EXPECT_EQ(tarvex::ipmi::isInputPowerSensor(GetParam().name),
              GetParam().counted);
}

// "Input" may stand anywhere in the name but must match in case and be unbroken, so
// "PSU1_PowerInput" counts while "PSU0_input_Power", "In put" and the empty name do not.
INSTANTIATE_TEST_SUITE_P(Table, InputPowerSensor,
                         ::testing::Values(NameCase{"PSU0_Input_Power", true},
                                           NameCase{"Input", true},
                                           NameCase{"InputPower", true},
                                           NameCase{"PSU1_PowerInput", true},
                                           NameCase{"PSU0_input_Power", false},
                                           NameCase{"PSU0_INPUT_Power", false},
                                           NameCase{"PSU0_Output_Power", false},
                                           NameCase{"Inpu", false},
                                           NameCase{"In put", false},
                                           NameCase{"", false}));

} // namespace
