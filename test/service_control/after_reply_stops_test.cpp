#include "after_reply_stops.hpp"
#include "service_control.hpp"
#include "systemctl.hpp"
#include "test_support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvex::ipmi
{
namespace
{

using Log = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Short figures, so the tests stay quick; the shipped ones are 1 s and
// 20 s.
constexpr auto delay = 200ms;
constexpr auto limit = 800ms;

const std::string eth0Socket = "phosphor-ipmi-net@eth0.socket";
const std::string eth0Service = "phosphor-ipmi-net@eth0.service";

std::string stop(const std::string& unit)
{
    return stopCommand(unit);
}

std::vector<std::string> lines(const std::string& path)
{
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
    {
        out.push_back(line);
    }
    return out;
}

class DeferredStopsOnIo : public ::testing::Test
{
  protected:
    DeferredStopsOnIo()
    {
        systemctl.setActive(eth0Socket, true);
        systemctl.setActive(eth0Service, true);
        stops = AfterReplyStops::create(
            io, [this](const std::string& unit) { reported.push_back(unit); },
            delay, limit);
    }

    // Runs the io context until the stops are idle or the time is up.
    void runUntilIdle(Clock::duration atMost)
    {
        auto until = Clock::now() + atMost;
        // At least past the delay, so that pending stops have begun.
        io.run_for(delay + 50ms);
        while (!stops->idle() && Clock::now() < until)
        {
            io.run_for(10ms);
        }
    }

    std::string hangingStop(const std::string& unit)
    {
        std::string pids = systemctl.file("hung-pids");
        systemctl.setScript("stop", unit,
                            "echo $$ >> " + pids + "; sleep 30 & echo $! >> " +
                                pids + "; wait");
        return pids;
    }

    boost::asio::io_context io;
    test::FakeSystemctl systemctl;
    std::vector<std::string> reported;
    std::shared_ptr<AfterReplyStops> stops;
};

TEST_F(DeferredStopsOnIo, RunAfterTheDelayInOrder)
{
    stops->stopLater({eth0Socket, eth0Service});
    io.run_for(delay / 2);
    EXPECT_EQ(systemctl.log(), Log{});
    runUntilIdle(5s);
    EXPECT_TRUE(stops->idle());
    EXPECT_EQ(systemctl.log(), (Log{stop(eth0Socket), stop(eth0Service)}));
    EXPECT_EQ(reported, Log{});
}

TEST_F(DeferredStopsOnIo, AFailedStopIsReportedAndTheNextStillRuns)
{
    systemctl.setFailing("stop", eth0Socket);
    stops->stopLater({eth0Socket, eth0Service});
    runUntilIdle(5s);
    EXPECT_EQ(systemctl.log(), (Log{stop(eth0Socket), stop(eth0Service)}));
    EXPECT_EQ(reported, Log{eth0Socket});
}

// A hung stop does not hold the io context: a timer due while it hangs
// fires on time. At the limit the stop is ended with its group, and it and
// the unit after it are reported.
TEST_F(DeferredStopsOnIo, AHungStopLeavesTheIoContextFree)
{
    auto pids = hangingStop(eth0Socket);
    stops->stopLater({eth0Socket, eth0Service});
    boost::asio::steady_timer probe(io, delay + 300ms);
    auto due = Clock::now() + delay + 300ms;
    Clock::duration late = Clock::duration::max();
    probe.async_wait(
        [&](const boost::system::error_code&) { late = Clock::now() - due; });
    runUntilIdle(5s);
    EXPECT_LT(late, 100ms);
    EXPECT_TRUE(stops->idle());
    EXPECT_EQ(systemctl.log(), Log{stop(eth0Socket)});
    EXPECT_EQ(reported, (Log{eth0Socket, eth0Service}));
    auto hung = lines(pids);
    ASSERT_EQ(hung.size(), 2u);
    for (const auto& pid : hung)
    {
        EXPECT_TRUE(test::endsWithin(pid, 5s)) << "left running: " << pid;
    }
}

// A later switch before the delay is over: nothing of the earlier stops
// runs, and nothing is reported as failed.
TEST_F(DeferredStopsOnIo, SettlingDropsStopsNotYetRun)
{
    stops->stopLater({eth0Socket, eth0Service});
    io.run_for(delay / 2);
    stops->settle(Deadline::after(5s));
    EXPECT_TRUE(stops->idle());
    io.run_for(delay * 3);
    EXPECT_EQ(systemctl.log(), Log{});
    EXPECT_EQ(reported, Log{});
}

// A later switch while a stop runs waits for it, so that what it then
// asks is the state the stop left; the units after it are not stopped.
TEST_F(DeferredStopsOnIo, SettlingWaitsForTheStopUnderWay)
{
    std::string started = systemctl.file("started");
    std::string done = systemctl.file("done");
    systemctl.setScript("stop", eth0Socket,
                        "touch " + started + "; sleep 0.3; touch " + done);
    stops->stopLater({eth0Socket, eth0Service});
    auto until = Clock::now() + 5s;
    while (!std::ifstream(started).good() && Clock::now() < until)
    {
        io.run_for(5ms);
    }
    ASSERT_TRUE(std::ifstream(started).good());
    auto before = Clock::now();
    stops->settle(Deadline::after(5s));
    auto took = Clock::now() - before;
    EXPECT_GT(took, 100ms);
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(stops->idle());
    // The stop ran to its end.
    EXPECT_TRUE(std::ifstream(done).good());
    io.run_for(delay * 3);
    EXPECT_EQ(systemctl.log(), Log{stop(eth0Socket)});
    EXPECT_EQ(reported, Log{});
}

// A hung stop under way is waited for no longer than the later request's
// deadline, then ended with its group and reported.
TEST_F(DeferredStopsOnIo, SettlingEndsAHungStopAtTheDeadline)
{
    auto pids = hangingStop(eth0Socket);
    stops->stopLater({eth0Socket, eth0Service});
    auto until = Clock::now() + 5s;
    while (lines(pids).size() < 2 && Clock::now() < until)
    {
        io.run_for(5ms);
    }
    ASSERT_EQ(lines(pids).size(), 2u);
    auto before = Clock::now();
    stops->settle(Deadline::after(200ms));
    auto took = Clock::now() - before;
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, limit);
    EXPECT_EQ(reported, Log{eth0Socket});
    for (const auto& pid : lines(pids))
    {
        EXPECT_TRUE(test::endsWithin(pid, 5s)) << "left running: " << pid;
    }
    io.run_for(limit);
    EXPECT_EQ(systemctl.log(), Log{stop(eth0Socket)});
}

// The provider torn down while a stop hangs: its group ends with it.
TEST_F(DeferredStopsOnIo, DestroyedWhileAStopHangsEndsIt)
{
    auto pids = hangingStop(eth0Socket);
    stops->stopLater({eth0Socket});
    auto until = Clock::now() + 5s;
    while (lines(pids).size() < 2 && Clock::now() < until)
    {
        io.run_for(5ms);
    }
    ASSERT_EQ(lines(pids).size(), 2u);
    stops.reset();
    for (const auto& pid : lines(pids))
    {
        EXPECT_TRUE(test::endsWithin(pid, 5s)) << "left running: " << pid;
    }
    // What was queued for the destroyed object does nothing.
    io.run_for(limit);
    EXPECT_EQ(reported, Log{});
}

// Through the back-end: switching off hands the active units over, and a
// switch on within the delay leaves IPMI over LAN on.
TEST_F(DeferredStopsOnIo, ASwitchOnWithinTheDelayIsTheStateThatStays)
{
    const std::string eth1Socket = "phosphor-ipmi-net@eth1.socket";
    const std::string eth1Service = "phosphor-ipmi-net@eth1.service";
    systemctl.setActive(eth1Socket, true);
    systemctl.setActive(eth1Service, true);
    setDeferredStops(stops);
    EXPECT_TRUE(setIpmiState(false));
    io.run_for(delay / 2);
    EXPECT_TRUE(setIpmiState(true));
    runUntilIdle(5s);
    setDeferredStops(nullptr);
    // The states were asked, twice; nothing was stopped.
    auto log = systemctl.log();
    EXPECT_EQ(log.size(), 8u);
    for (const auto& unit : {eth0Socket, eth0Service, eth1Socket, eth1Service})
    {
        EXPECT_EQ(std::count(log.begin(), log.end(), stop(unit)), 0) << unit;
    }
    EXPECT_EQ(reported, Log{});
}

// A client that reads the state back sees IPMI over LAN off only once every
// stop is over: here the first unit (the one asked) is stopped, the second
// hangs until the limit.
TEST_F(DeferredStopsOnIo, TheStateReadsOnUntilEveryStopIsOver)
{
    test::TempDir dir;
    auto files = unitFilesIn(dir.path());
    systemctl.setScript("stop", eth0Socket,
                        "printf 'inactive\\n' > " +
                            systemctl.file("state/" + eth0Socket));
    auto pids = hangingStop(eth0Service);
    setDeferredStops(stops);
    EXPECT_TRUE(setIpmiState(false));
    auto until = Clock::now() + 5s;
    while (lines(pids).size() < 2 && Clock::now() < until)
    {
        io.run_for(5ms);
    }
    ASSERT_EQ(lines(pids).size(), 2u);
    bool state = false;
    uint16_t port = 0;
    getIpmiInfo(&state, &port, files);
    EXPECT_TRUE(state);
    runUntilIdle(5s);
    getIpmiInfo(&state, &port, files);
    setDeferredStops(nullptr);
    EXPECT_FALSE(state);
    EXPECT_EQ(port, 623);
    EXPECT_EQ(reported, Log{eth0Service});
}

} // namespace
} // namespace tarvex::ipmi
