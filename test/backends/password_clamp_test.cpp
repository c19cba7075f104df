/*
 * Checks that clampPasswordPolicy maps a requested pair of complexity level and minimum length to
 * a pair that may be written. A table pins exact results, mostly around the limits, and a sweep
 * over all 65,536 byte pairs checks that results stay in the allowed ranges. PrintTo has to sit in
 * the namespace of PasswordPolicy, where gtest finds it by argument-dependent lookup.
 */
#include "password_policy.hpp"

#include <cstdint>
#include <ostream>

#include <gtest/gtest.h>

namespace tarvex::ipmi
{

// Readable failures: "{level, length}".
void PrintTo(const PasswordPolicy& policy, std::ostream* os)
{
    *os << '{' << int{policy.complexity} << ", " << int{policy.minLength}
        << '}';
}

} // namespace tarvex::ipmi

namespace
{

using tarvex::ipmi::PasswordPolicy;

struct ClampCase
{
    PasswordPolicy requested;
    PasswordPolicy written;
};

class ClampPasswordPolicy : public ::testing::TestWithParam<ClampCase>
{};

TEST_P(ClampPasswordPolicy, WritesOnlySupportedPairs)
{
    const auto& [requested, written] = GetParam();
    EXPECT_EQ(tarvex::ipmi::clampPasswordPolicy(requested.complexity,
                                                requested.minLength),
              written);
}

// Levels 0 and 1 give {0, 1} whatever the length. Higher levels are capped at 4 and their length
// is held between 6 and 20: {9, 0} gives {4, 6} and {3, 25} gives {3, 20}.
INSTANTIATE_TEST_SUITE_P(
    Table, ClampPasswordPolicy,
    ::testing::Values(ClampCase{{0, 8}, {0, 1}}, ClampCase{{1, 12}, {0, 1}},
                      ClampCase{{2, 3}, {2, 6}}, ClampCase{{3, 25}, {3, 20}},
                      ClampCase{{4, 10}, {4, 10}}, ClampCase{{9, 0}, {4, 6}},
                      ClampCase{{0, 0}, {0, 1}}, ClampCase{{1, 255}, {0, 1}},
                      ClampCase{{2, 5}, {2, 6}}, ClampCase{{2, 6}, {2, 6}},
                      ClampCase{{3, 20}, {3, 20}}, ClampCase{{3, 21}, {3, 20}},
                      ClampCase{{4, 255}, {4, 20}}, ClampCase{{5, 8}, {4, 8}},
                      ClampCase{{200, 255}, {4, 20}},
                      ClampCase{{255, 7}, {4, 7}}));

// Every request lands on a pair the user manager is meant to hold.
TEST(ClampPasswordPolicyRange, EveryRequestGivesASupportedPair)
{
    // The counters are int because a uint8_t never exceeds 255, and the loop would not end.
    for (int level = 0; level <= 255; ++level)
    {
        for (int length = 0; length <= 255; ++length)
        {
            const auto written = tarvex::ipmi::clampPasswordPolicy(
                static_cast<uint8_t>(level), static_cast<uint8_t>(length));
            if (written.complexity == 0)
            {
                EXPECT_EQ(written.minLength, 1) << level << ',' << length;
                // Catches a request for level 2 or more that was lowered to no complexity at all.
                EXPECT_LE(level, 1);
            }
            else
            {
                EXPECT_GE(written.complexity, 2) << level << ',' << length;
                EXPECT_LE(written.complexity, 4) << level << ',' << length;
                EXPECT_GE(written.minLength, 6) << level << ',' << length;
                EXPECT_LE(written.minLength, 20) << level << ',' << length;
            }
        }
    }
}

} // namespace
