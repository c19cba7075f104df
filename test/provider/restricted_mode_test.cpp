#include "restricted_mode.hpp"

#include <cstdint>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

namespace
{

namespace mode = tarvex::ipmi::restricted_mode;

constexpr uint32_t iana = 0x7FFF01;
constexpr uint8_t oemCmd = 0x05;
constexpr int systemInterface = 0x0F;

struct ModeCase
{
    const char* name;
    int channel;
    uint8_t netFn;
    uint8_t cmd;
    std::vector<uint8_t> raw;
    bool dependsOnMode;
};

std::ostream& operator<<(std::ostream& os, const ModeCase& c)
{
    return os << c.name;
}

const std::vector<ModeCase> modeCases{
    {"setThreshold",
     systemInterface,
     0x2E,
     oemCmd,
     {0x01, 0xFF, 0x7F, 0x00, 0x2C, 0x01},
     true},
    {"factoryReset",
     systemInterface,
     0x2E,
     oemCmd,
     {0x01, 0xFF, 0x7F, 0x03, 0x00},
     true},
    {"setServiceState",
     systemInterface,
     0x2E,
     oemCmd,
     {0x01, 0xFF, 0x7F, 0x06, 0x00, 0x00},
     true},
    {"undefinedSubCommand",
     systemInterface,
     0x2E,
     oemCmd,
     {0x01, 0xFF, 0x7F, 0x0A},
     true},
    {"noSubCommand", systemInterface, 0x2E, oemCmd, {0x01, 0xFF, 0x7F}, true},
    {"getThreshold",
     systemInterface,
     0x2E,
     oemCmd,
     {0x01, 0xFF, 0x7F, 0x01},
     false},
    {"getPower",
     systemInterface,
     0x2E,
     oemCmd,
     {0x01, 0xFF, 0x7F, 0x02},
     false},
    {"getServiceState",
     systemInterface,
     0x2E,
     oemCmd,
     {0x01, 0xFF, 0x7F, 0x05, 0x01},
     false},
    {"getPasswordPolicy",
     systemInterface,
     0x2E,
     oemCmd,
     {0x01, 0xFF, 0x7F, 0x09},
     false},
    // Another channel, another IANA's command 05, another command or
    // NetFn: not ours to limit.
    {"lanChannel",
     0x01,
     0x2E,
     oemCmd,
     {0x01, 0xFF, 0x7F, 0x06, 0x00, 0x00},
     false},
    {"otherIana",
     systemInterface,
     0x2E,
     oemCmd,
     {0x02, 0xFF, 0x7F, 0x06, 0x00, 0x00},
     false},
    {"otherCommand",
     systemInterface,
     0x2E,
     0x06,
     {0x01, 0xFF, 0x7F, 0x06},
     false},
    {"appNetFn",
     systemInterface,
     0x06,
     oemCmd,
     {0x01, 0xFF, 0x7F, 0x06},
     false},
    {"shorterThanTheIana", systemInterface, 0x2E, oemCmd, {0x01, 0xFF}, false},
};

class ModeTest : public testing::TestWithParam<ModeCase>
{};

TEST_P(ModeTest, OnlyTheSystemInterfacesNonReadsDependOnTheMode)
{
    const ModeCase& c = GetParam();
    EXPECT_EQ(
        mode::dependsOnMode(c.channel, c.netFn, c.cmd, c.raw, iana, oemCmd),
        c.dependsOnMode);
}

INSTANTIATE_TEST_SUITE_P(Requests, ModeTest, testing::ValuesIn(modeCases),
                         [](const testing::TestParamInfo<ModeCase>& info) {
                             return std::string(info.param.name);
                         });

// The filtering mode under both of its names: current ipmid's filter
// restricts in Allowlist, the pinned one in Whitelist.
TEST(RestrictionMode, OnlyWhitelistRestricts)
{
    EXPECT_TRUE(mode::restricts(
        "xyz.openbmc_project.Control.Security.RestrictionMode.Modes.Whitelist"));
    EXPECT_TRUE(mode::restricts(
        "xyz.openbmc_project.Control.Security.RestrictionMode.Modes.Allowlist"));
    EXPECT_FALSE(mode::restricts(
        "xyz.openbmc_project.Control.Security.RestrictionMode.Modes.Blocklist"));
    EXPECT_FALSE(mode::restricts(
        "xyz.openbmc_project.Control.Security.RestrictionMode.Modes.None"));
    EXPECT_FALSE(mode::restricts("Whitelist"));
}

} // namespace
