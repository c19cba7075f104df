#include "detached_spawn.hpp"
#include "turn_queue.hpp"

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

using tarvex::ipmi::TurnQueue;
using tarvex::test::spawnDetached;
using namespace std::chrono_literals;

// Coroutines on one io context, as the host runs its requests.
class Turns : public ::testing::Test
{
  protected:
    boost::asio::io_context io;
    TurnQueue queue;
    std::vector<std::string> events;

    void pause(boost::asio::yield_context yield,
               std::chrono::milliseconds time = 20ms)
    {
        boost::asio::steady_timer timer(io, time);
        boost::system::error_code ec;
        timer.async_wait(yield[ec]);
    }

    // A sequence of two steps with waits between, under a turn.
    void sequence(const std::string& name)
    {
        spawnDetached(io, [this, name](boost::asio::yield_context yield) {
            auto turn = queue.take(io, yield);
            events.push_back(name + " begins");
            pause(yield);
            events.push_back(name + " ends");
        });
    }
};

TEST_F(Turns, SequencesNeverInterleaveAndKeepTheirOrder)
{
    for (const char* name : {"a", "b", "c"})
    {
        sequence(name);
    }
    // Runs during the waits, with no turn: the thread is free meanwhile.
    spawnDetached(io, [this](boost::asio::yield_context yield) {
        pause(yield, 1ms);
        events.push_back("other");
    });
    io.run();
    EXPECT_EQ(events, (std::vector<std::string>{"a begins", "other", "a ends",
                                                "b begins", "b ends",
                                                "c begins", "c ends"}));
    EXPECT_FALSE(queue.busy());
}

TEST_F(Turns, TryTakeOnlyWhenNoneIsHeldOrAwaited)
{
    {
        auto turn = queue.tryTake();
        ASSERT_TRUE(turn);
        EXPECT_TRUE(queue.busy());
        EXPECT_FALSE(queue.tryTake());
    }
    EXPECT_FALSE(queue.busy());
    sequence("a");
    sequence("b");
    bool refused = false;
    spawnDetached(io, [this, &refused](boost::asio::yield_context) {
        // "a" holds the turn and "b" waits for it.
        refused = !queue.tryTake();
    });
    io.run();
    EXPECT_TRUE(refused);
    EXPECT_TRUE(queue.tryTake());
}

TEST_F(Turns, ATurnLeftByAnExceptionIsPassedOn)
{
    spawnDetached(io, [this](boost::asio::yield_context yield) {
        try
        {
            auto turn = queue.take(io, yield);
            pause(yield);
            throw std::runtime_error("handler failed");
        }
        catch (const std::runtime_error&)
        {
            events.push_back("failed");
        }
    });
    sequence("next");
    io.run();
    EXPECT_EQ(events,
              (std::vector<std::string>{"failed", "next begins", "next ends"}));
}

} // namespace
