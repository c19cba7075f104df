#include "systemctl.hpp"
#include "test_support.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvex::ipmi
{
namespace
{

using Log = std::vector<std::string>;

TEST(CommandLines, AreFixed)
{
    EXPECT_EQ(isActiveCommand("dropbear.socket"),
              "systemctl is-active dropbear.socket");
    EXPECT_EQ(startCommand("bmcweb.service"),
              "systemctl start bmcweb.service > /dev/null");
    EXPECT_EQ(stopCommand("snmpd.service"),
              "systemctl stop snmpd.service > /dev/null");
    EXPECT_STREQ(daemonReloadCommand, "systemctl daemon-reload > /dev/null");
}

TEST(IsActiveAnswer, NeedsTheWordActiveFirst)
{
    struct Case
    {
        const char* line;
        bool active;
    };
    const Case cases[] = {
        {"active\n", true},      {"active", true},      {"activeX", true},
        {"activating\n", false}, {"inactive\n", false}, {"failed\n", false},
        {"activ", false},        {"", false},           {" active\n", false},
        {"Active\n", false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(isActiveAnswer(c.line), c.active) << c.line;
    }
}

TEST(CommandSucceeded, OnlyAZeroExit)
{
    struct Case
    {
        const char* command;
        bool succeeded;
    };
    const Case cases[] = {
        {"exit 0", true},
        {"exit 1", false},
        {"exit 5", false},
        {"kill -TERM $$", false},
        {"no-such-command-here 2>/dev/null", false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(commandSucceeded(std::system(c.command)), c.succeeded)
            << c.command;
    }
    // std::system's answer when no shell could be started.
    EXPECT_FALSE(commandSucceeded(-1));
}

class Systemctl : public ::testing::Test
{
  protected:
    test::FakeSystemctl systemctl;
};

TEST_F(Systemctl, IsUnitActiveReadsTheFirstLine)
{
    struct Case
    {
        std::string answer;
        bool active;
    };
    const Case cases[] = {
        {"active\n", true},
        {"active", true},
        {"activating\n", false},
        {"inactive\n", false},
        {"", false},
        {"inactive\nactive\n", false},
        // Only the first 15 characters are read, so a long first line
        // does not spill into the next.
        {"xxxxxxxxxxxxxxxactive\n", false},
    };
    for (const auto& c : cases)
    {
        systemctl.setAnswer("dropbear.socket", c.answer);
        EXPECT_EQ(isUnitActive("dropbear.socket"), c.active) << c.answer;
    }
    EXPECT_EQ(systemctl.log().front(), "systemctl is-active dropbear.socket");
}

TEST_F(Systemctl, UnknownUnitIsInactive)
{
    EXPECT_FALSE(isUnitActive("start-ipkvm.service"));
    EXPECT_EQ(systemctl.log(), Log{"systemctl is-active start-ipkvm.service"});
}

TEST_F(Systemctl, SetUnitStateRunsACommandOnlyOnADifference)
{
    struct Case
    {
        std::string answer;
        bool wanted;
        Log log;
    };
    const std::string query = "systemctl is-active snmpd.service";
    const Case cases[] = {
        {"active\n", true, {query}},
        {"inactive\n", false, {query}},
        {"inactive\n",
         true,
         {query, "systemctl start snmpd.service > /dev/null"}},
        {"activating\n",
         true,
         {query, "systemctl start snmpd.service > /dev/null"}},
        {"", true, {query, "systemctl start snmpd.service > /dev/null"}},
        {"active\n",
         false,
         {query, "systemctl stop snmpd.service > /dev/null"}},
        {"", false, {query}},
    };
    for (const auto& c : cases)
    {
        systemctl.clearLog();
        systemctl.setAnswer("snmpd.service", c.answer);
        setUnitState("snmpd.service", c.wanted);
        EXPECT_EQ(systemctl.log(), c.log) << c.answer << " " << c.wanted;
    }
}

// The result says whether the unit got where it was asked to: untouched
// when it was there already, else by a command that exited 0.
TEST_F(Systemctl, SetUnitStateReportsAFailedCommand)
{
    struct Case
    {
        bool active;
        bool wanted;
        const char* failingVerb;
        bool result;
    };
    const Case cases[] = {
        {false, true, nullptr, true}, {false, true, "start", false},
        {true, false, nullptr, true}, {true, false, "stop", false},
        {true, true, "start", true},  {false, false, "stop", true},
        {false, true, "stop", true},  {true, false, "start", true},
    };
    int n = 0;
    for (const auto& c : cases)
    {
        // A unit of its own per case, so no failure set earlier applies.
        std::string unit = "unit" + std::to_string(n++) + ".service";
        systemctl.setActive(unit, c.active);
        if (c.failingVerb != nullptr)
        {
            systemctl.setFailing(c.failingVerb, unit);
        }
        EXPECT_EQ(setUnitState(unit, c.wanted), c.result) << unit;
    }
}

TEST_F(Systemctl, ReloadDiscardsItsOutput)
{
    reloadUnitFiles();
    EXPECT_EQ(systemctl.log(), Log{"systemctl daemon-reload > /dev/null"});
}

} // namespace
} // namespace tarvex::ipmi
