#include "systemctl.hpp"
#include "test_support.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvex::ipmi
{
namespace
{

using Log = std::vector<std::string>;
using End = RunResult::End;
using namespace std::chrono_literals;

// Long enough for any shell to start on a loaded machine, short enough to
// keep the tests quick.
constexpr auto shortLimit = 500ms;

// Every pid listed in the file ends within a few seconds.
void expectAllEnded(const std::string& pidFile)
{
    std::ifstream in(pidFile);
    std::vector<std::string> pids;
    for (std::string pid; std::getline(in, pid);)
    {
        pids.push_back(pid);
    }
    ASSERT_FALSE(pids.empty()) << pidFile;
    for (const auto& pid : pids)
    {
        EXPECT_TRUE(test::endsWithin(pid, 5s)) << "left running: " << pid;
    }
}

TEST(RunCommand, TellsHowTheShellEnded)
{
    struct Case
    {
        const char* command;
        bool readLine;
        End end;
        int status;
        const char* line;
    };
    const Case cases[] = {
        {"exit 0", false, End::exited, 0, ""},
        {"exit 3", false, End::exited, 3, ""},
        {"kill -KILL $$", false, End::signalled, -1, ""},
        {"no-such-command-here 2>/dev/null", true, End::exited, 127, ""},
        {"printf 'active\\nmore\\n'; exit 3", true, End::exited, 3, "active\n"},
        // At most 15 characters, as fgets into 16 bytes.
        {"printf abcdefghijklmnopqrstuvwxyz", true, End::exited, 0,
         "abcdefghijklmno"},
        // Output past the first line is read away, so the command does not
        // die of a closed pipe.
        {"yes | head -c 300000; exit 0", true, End::exited, 0, "y\n"},
        // Standard output is the daemon's own unless the line is read.
        {"echo active > /dev/null", true, End::exited, 0, ""},
    };
    for (const auto& c : cases)
    {
        auto run = runCommand(c.command, Deadline::after(10s), c.readLine);
        EXPECT_EQ(run.end, c.end) << c.command;
        if (c.end == End::exited)
        {
            EXPECT_EQ(run.exitStatus, c.status) << c.command;
        }
        EXPECT_EQ(run.firstLine, c.line) << c.command;
    }
}

TEST(RunCommand, EndsTheWholeProcessGroupAtTheDeadline)
{
    test::TempDir dir;
    struct Case
    {
        const char* what;
        std::string body;
        bool readLine;
    };
    // Each hangs a different way: in its own wait, with its output pipe
    // open and nothing written, and after its answer.
    const Case cases[] = {
        {"waiting", "wait", false},
        {"silent", "wait", true},
        {"answered", "echo active; wait", true},
    };
    for (const auto& c : cases)
    {
        std::string pids = dir.file(std::string(c.what) + ".pids");
        std::string command = "echo $$ > " + pids + "; sleep 30 & echo $! >> " +
                              pids + "; " + c.body;
        auto start = std::chrono::steady_clock::now();
        auto run = runCommand(command, Deadline::after(shortLimit), c.readLine);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(run.end, End::timedOut) << c.what;
        EXPECT_GE(took, shortLimit) << c.what;
        EXPECT_LT(took, shortLimit + 2s) << c.what;
        expectAllEnded(pids);
    }
}

TEST(RunCommand, RunsNothingOnceTheDeadlineHasPassed)
{
    test::TempDir dir;
    std::string marker = dir.file("ran");
    auto run =
        runCommand("touch " + marker, Deadline(Deadline::Clock::now() - 1ms));
    EXPECT_EQ(run.end, End::timedOut);
    EXPECT_FALSE(std::ifstream(marker).good());
}

TEST(ActiveState, OnlyACompletedQueryIsAState)
{
    auto result = [](End end, int status, const char* line) {
        RunResult r;
        r.end = end;
        r.exitStatus = status;
        r.firstLine = line;
        return r;
    };
    struct Case
    {
        RunResult run;
        std::optional<bool> state;
    };
    const Case cases[] = {
        {result(End::exited, 0, "active\n"), true},
        {result(End::exited, 3, "inactive\n"), false},
        {result(End::exited, 3, "failed\n"), false},
        {result(End::exited, 3, "deactivating\n"), false},
        {result(End::exited, 3, "maintenance\n"), false},
        // The status of a run reaped elsewhere is lost; its answer stands.
        {result(End::exited, -1, "active\n"), true},
        // systemctl that cannot reach the service manager: exit 1, nothing
        // on standard output.
        {result(End::exited, 1, ""), std::nullopt},
        // Any other exit is no state, whatever it printed.
        {result(End::exited, 1, "active\n"), std::nullopt},
        {result(End::exited, 4, "inactive\n"), std::nullopt},
        // An exit of 0 or 3 without a state word is none either.
        {result(End::exited, 0, ""), std::nullopt},
        {result(End::exited, 3, ""), std::nullopt},
        {result(End::exited, 0, "Failed to conne"), std::nullopt},
        {result(End::exited, 127, ""), std::nullopt},
        {result(End::exited, 126, ""), std::nullopt},
        // The shell's answer for a systemctl that SIGKILL ended.
        {result(End::exited, 137, "active\n"), std::nullopt},
        {result(End::signalled, -1, "active\n"), std::nullopt},
        {result(End::timedOut, -1, "active\n"), std::nullopt},
        {result(End::notStarted, -1, ""), std::nullopt},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(activeState(c.run), c.state)
            << static_cast<int>(c.run.end) << " " << c.run.exitStatus << " "
            << c.run.firstLine;
    }
}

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

// The states systemctl lists (systemctl --state=help) and nothing else.
TEST(AnsweredState, OnlyAStateWord)
{
    struct Case
    {
        const char* line;
        std::optional<bool> state;
    };
    const Case cases[] = {
        {"active\n", true},         {"active", true},
        {"inactive\n", false},      {"failed\n", false},
        {"activating\n", false},    {"deactivating\n", false},
        {"reloading\n", false},     {"maintenance\n", false},
        {"refreshing\n", false},    {"activeX", std::nullopt},
        {"activ", std::nullopt},    {"", std::nullopt},
        {"\n", std::nullopt},       {" active\n", std::nullopt},
        {"Active\n", std::nullopt}, {"unknown\n", std::nullopt},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(answeredState(c.line), c.state) << c.line;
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

// The daemon is killed while a run of its hangs: the shell and what it
// started end with it, though they are in a process group of their own.
TEST(RunCommand, NothingOutlivesTheDaemon)
{
    test::TempDir dir;
    std::string pids = dir.file("pids");
    std::string ready = dir.file("ready");
    std::string command = "echo $$ > " + pids + "; sleep 30 & echo $! >> " +
                          pids + "; touch " + ready + "; wait";
    pid_t daemon = ::fork();
    ASSERT_GE(daemon, 0);
    if (daemon == 0)
    {
        runCommand(command, Deadline::after(60s));
        ::_exit(0);
    }
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!std::ifstream(ready).good() &&
           std::chrono::steady_clock::now() < until)
    {
        std::this_thread::sleep_for(10ms);
    }
    ::kill(daemon, SIGKILL);
    int status = 0;
    ::waitpid(daemon, &status, 0);
    ASSERT_TRUE(std::ifstream(ready).good()) << "the run never started";
    expectAllEnded(pids);
}

// The real systemctl, where it is installed, when the service manager
// cannot be reached: its bus is a path that does not exist, and it may
// not use the manager's private socket. Exit 1, nothing on standard
// output: no state.
TEST(RealSystemctl, UnreachableServiceManagerGivesNoState)
{
    const char* real = "/usr/bin/systemctl";
    if (::access(real, X_OK) != 0)
    {
        GTEST_SKIP() << "no " << real;
    }
    test::TempDir dir;
    auto run = runCommand(
        std::string(
            "SYSTEMCTL_FORCE_BUS=1 DBUS_SYSTEM_BUS_ADDRESS=unix:path=") +
            dir.file("no-bus") + " " + real +
            " is-active dropbear.socket 2>/dev/null",
        Deadline::after(10s), true);
    EXPECT_EQ(run.end, End::exited);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.firstLine, "");
    EXPECT_EQ(activeState(run), std::nullopt);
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
        // No state word: no state, nothing run, in either direction.
        {"", true, {query}},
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
    EXPECT_TRUE(reloadUnitFiles());
    EXPECT_EQ(systemctl.log(), Log{"systemctl daemon-reload > /dev/null"});
}

// Only a reload that does not finish in time fails: the file holds the
// port, and a reload that failed otherwise is not reported.
TEST_F(Systemctl, ReloadFailsOnlyWhenItHangs)
{
    systemctl.setFailing("daemon-reload", "");
    EXPECT_TRUE(reloadUnitFiles(Deadline::after(10s)));
    systemctl.setScript("daemon-reload", "", "sleep 30");
    EXPECT_FALSE(reloadUnitFiles(Deadline::after(shortLimit)));
}

// A state query that gives no state leaves the unit as it is and counts
// as not switched, in both directions; an active answer printed before
// the query hung is no state either.
TEST_F(Systemctl, SetUnitStateFailsWhenTheQueryGivesNoState)
{
    struct Case
    {
        const char* script;
        bool active;
    };
    const Case cases[] = {
        {"sleep 30", true},
        {"sleep 30", false},
        {"echo active; sleep 30", false},
        {"kill -KILL $$", true},
        {"kill -KILL $$", false},
        {"exit 127", true},
        {"exit 126", false},
        // What systemctl does when it cannot reach the service manager.
        {"echo 'Failed to connect to bus: Host is down' >&2; exit 1", true},
        {"echo 'Failed to connect to bus: Host is down' >&2; exit 1", false},
        {"echo active; exit 1", false},
        {"echo inactive; exit 4", true},
        {"echo; exit 3", true},
    };
    const std::string unit = "bmcweb.socket";
    for (const auto& c : cases)
    {
        systemctl.clearLog();
        systemctl.setActive(unit, c.active);
        systemctl.setScript("is-active", unit, c.script);
        EXPECT_FALSE(setUnitState(unit, !c.active, Deadline::after(shortLimit)))
            << c.script << " " << c.active;
        EXPECT_EQ(systemctl.log(), Log{isActiveCommand(unit)}) << c.script;
        // For the state read it is inactive, its fallback (a hung one
        // would hold this test for the whole limit).
        if (std::string_view(c.script).find("sleep") == std::string_view::npos)
        {
            EXPECT_FALSE(isUnitActive(unit)) << c.script;
        }
    }
}

TEST_F(Systemctl, AStartThatHangsFails)
{
    const std::string unit = "snmpd.service";
    systemctl.setActive(unit, false);
    systemctl.setScript("start", unit, "sleep 30");
    EXPECT_FALSE(setUnitState(unit, true, Deadline::after(shortLimit)));
    EXPECT_EQ(systemctl.log(),
              (Log{"systemctl is-active snmpd.service",
                   "systemctl start snmpd.service > /dev/null"}));
}

// With no descriptor left, no query can run: the state read falls back to
// inactive, and a switch in either direction fails without a command.
TEST_F(Systemctl, AFullDescriptorTable)
{
    const std::string unit = "start-ipkvm.service";
    systemctl.setActive(unit, true);
    systemctl.clearLog();
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    // The lowest free descriptor: every one below it is in use.
    int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit full = old;
    full.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &full), 0);
    bool read = isUnitActive(unit);
    bool stopped = setUnitState(unit, false);
    bool started = setUnitState("bmcweb.service", true);
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_FALSE(read);
    EXPECT_FALSE(stopped);
    EXPECT_FALSE(started);
    EXPECT_EQ(systemctl.log(), Log{});
    // Once descriptors are free again, the query runs.
    EXPECT_TRUE(isUnitActive(unit));
}

} // namespace
} // namespace tarvex::ipmi
