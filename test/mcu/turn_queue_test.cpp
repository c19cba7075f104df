#include "detached_spawn.hpp"
#include "turn_queue.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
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
    TurnQueue queue{2};
    std::vector<std::string> events;

    void pause(boost::asio::yield_context yield,
               std::chrono::milliseconds time = 20ms)
    {
        // Suspends only the calling coroutine, so others on the same io context run meanwhile. The
        // error goes into ec instead of being thrown.
        boost::asio::steady_timer timer(io, time);
        boost::system::error_code ec;
        timer.async_wait(yield[ec]);
    }

    // A sequence of two steps with waits between, under a turn; one that
    // gets no turn records that instead.
    void sequence(const std::string& name,
                  std::chrono::milliseconds patience = 10s,
                  std::chrono::milliseconds length = 20ms)
    {
        spawnDetached(io, [this, name, patience,
                           length](boost::asio::yield_context yield) {
            auto turn = queue.take(io, yield, patience);
            if (!turn)
            {
                events.push_back(name + " refused");
                return;
            }
            events.push_back(name + " begins");
            pause(yield, length);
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
    // It starts after "a" has begun its wait and takes no timer of its
    // own, so no scheduling delay on a loaded machine can reorder it.
    spawnDetached(
        io, [this](boost::asio::yield_context) { events.push_back("other"); });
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
            auto turn = queue.take(io, yield, 10s);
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

TEST_F(Turns, OneBeyondTheLineIsRefusedAtOnce)
{
    // "a" holds the turn, "b" and "c" fill the line of two.
    for (const char* name : {"a", "b", "c", "d"})
    {
        sequence(name);
    }
    io.run();
    EXPECT_EQ(events, (std::vector<std::string>{"a begins", "d refused",
                                                "a ends", "b begins", "b ends",
                                                "c begins", "c ends"}));
    EXPECT_EQ(queue.waitingCount(), 0U);
    EXPECT_FALSE(queue.busy());
}

TEST_F(Turns, AWaiterPastItsPatienceLeavesAndFreesItsPlace)
{
    sequence("a", 10s, 100ms);
    sequence("b", 30ms);
    sequence("c");
    // Asks once "b" has given up: its place is free again.
    spawnDetached(io, [this](boost::asio::yield_context yield) {
        pause(yield, 60ms);
        EXPECT_EQ(queue.waitingCount(), 1U);
        events.push_back("d asks");
        sequence("d");
    });
    io.run();
    EXPECT_EQ(events, (std::vector<std::string>{
                          "a begins", "b refused", "d asks", "a ends",
                          "c begins", "c ends", "d begins", "d ends"}));
    EXPECT_FALSE(queue.busy());
}

TEST_F(Turns, ATurnThatComesAsPatienceEndsIsTaken)
{
    // "b"'s patience ends at the moment "a" ends: whichever wakes it, it
    // either has the turn or is out of the line, never both or neither.
    sequence("a", 10s, 20ms);
    sequence("b", 20ms);
    sequence("c");
    io.run();
    using Events = std::vector<std::string>;
    const std::vector<Events> outcomes{
        {"a begins", "a ends", "b begins", "b ends", "c begins", "c ends"},
        {"a begins", "b refused", "a ends", "c begins", "c ends"},
        {"a begins", "a ends", "b refused", "c begins", "c ends"},
    };
    EXPECT_NE(std::find(outcomes.begin(), outcomes.end(), events),
              outcomes.end());
    EXPECT_FALSE(queue.busy());
    EXPECT_EQ(queue.waitingCount(), 0U);
}

} // namespace
