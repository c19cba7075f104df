#include "detached_spawn.hpp"
#include "joined_requests.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using namespace std::chrono_literals;
using tarvex::test::spawnDetached;

// Requests as coroutines on one io context, as the host runs them.
class Joined : public ::testing::Test
{
  protected:
    boost::asio::io_context io;
    tarvex::ipmi::JoinedRequests<int, std::string> requests;
    std::vector<std::string> answers;
    int runs = 0;

    void pause(boost::asio::yield_context yield, std::chrono::milliseconds time)
    {
        boost::asio::steady_timer timer(io, time);
        boost::system::error_code ec;
        timer.async_wait(yield[ec]);
    }

    // A request of `key` that takes 50 ms when it runs, sent `after` the
    // start; its answer (or "fallback") is recorded under `name`.
    void send(const std::string& name, int key, std::chrono::milliseconds after,
              std::chrono::milliseconds patience = 10s, bool fails = false)
    {
        spawnDetached(io, [=, this](boost::asio::yield_context yield) {
            pause(yield, after);
            try
            {
                answers.push_back(
                    name + ": " +
                    requests.run(key, io, yield, patience, "fallback", [&] {
                        ++runs;
                        pause(yield, 50ms);
                        if (fails)
                        {
                            throw std::runtime_error("failed");
                        }
                        return "answer of " + name;
                    }));
            }
            catch (const std::runtime_error&)
            {
                answers.push_back(name + ": threw");
            }
        });
    }
};

TEST_F(Joined, RepeatsOfARequestUnderWayShareItsAnswer)
{
    send("first", 1, 0ms);
    send("resend", 1, 10ms);
    send("other", 2, 10ms);
    send("again", 1, 20ms);
    io.run();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(answers, (std::vector<std::string>{"first: answer of first",
                                                 "resend: answer of first",
                                                 "again: answer of first",
                                                 "other: answer of other"}));
    EXPECT_FALSE(requests.underWayFor(1));
}

TEST_F(Joined, AfterTheRunEndsTheSameKeyRunsAnew)
{
    send("first", 1, 0ms);
    send("later", 1, 80ms);
    io.run();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(answers, (std::vector<std::string>{"first: answer of first",
                                                 "later: answer of later"}));
}

TEST_F(Joined, AFollowerPastItsPatienceOrOfAFailedRunGetsTheFallback)
{
    send("first", 1, 0ms);
    send("impatient", 1, 10ms, 10ms);
    send("failing", 2, 0ms, 10s, true);
    send("follower", 2, 10ms);
    io.run();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(answers, (std::vector<std::string>{
                           "impatient: fallback", "first: answer of first",
                           "failing: threw", "follower: fallback"}));
    EXPECT_FALSE(requests.underWayFor(2));
}

} // namespace
