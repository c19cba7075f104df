/*
 * Checks that signal matches deliver what their rule selects, stop when destroyed, survive a move,
 * and do not let an exception escape. Signals go out on one connection and come back through the
 * daemon to another, whose queue is processed only while the test pumps it. Absence is proved by
 * order: a later signal that does arrive shows that an earlier one was not delivered. The rule
 * strings themselves are compared literally.
 */
#include "private_bus.hpp"

#include <sdbusplus/bus.hpp>
#include <sdbusplus/bus/match.hpp>
#include <sdbusplus/message.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

namespace rules = sdbusplus::bus::match::rules;

constexpr const char* iface = "org.example.Signals";

class MatchTest : public sdbusplus::test::PrivateBusTest
{
  protected:
    sdbusplus::bus_t listener = sdbusplus::bus::new_system();
    sdbusplus::bus_t sender = sdbusplus::bus::new_system();

    void emit(const char* member, const std::string& text)
    {
        auto m = sender.new_signal("/org/example/obj", iface, member);
        m.append(text);
        m.signal_send();
        // Flushing writes the signal out now; the sender is not processed elsewhere in these
        // tests, so a queued signal could otherwise stay behind.
        sender.flush();
    }

    // Processes the listener until the condition holds and returns whether it did. Callbacks run
    // inside process_discard on this thread, so the counters they change need no locking.
    bool pumpUntil(const std::function<bool()>& done)
    {
        return sdbusplus::test::pumpUntil(done, [this]() {
            while (listener.process_discard())
            {}
            listener.wait(20000);
        });
    }

    // Joins the parts by plain concatenation, as each ends in a comma. For "Ping" the result is
    // "type='signal',interface='org.example.Signals',member='Ping',".
    static std::string ruleFor(const char* member)
    {
        return rules::type::signal() + rules::interface(iface) +
               rules::member(member);
    }
};

TEST_F(MatchTest, DeliversMatchingSignals)
{
    std::vector<std::string> got;
    sdbusplus::bus::match_t match(
        listener, ruleFor("Ping"), [&got](sdbusplus::message_t& m) {
            got.push_back(m.get_member() + std::string(":") +
                          m.unpack<std::string>());
        });
    // Sent first on purpose: if the rule let it through, it would be in the list ahead of
    // "Ping:one" and the comparison would fail.
    emit("Other", "ignored");
    emit("Ping", "one");
    emit("Ping", "two");
    ASSERT_TRUE(pumpUntil([&got]() { return got.size() >= 2; }));
    EXPECT_EQ(got, (std::vector<std::string>{"Ping:one", "Ping:two"}));
}

TEST_F(MatchTest, DestroyedMatchDeliversNothing)
{
    int pings = 0;
    int pongs = 0;
    auto match = std::make_unique<sdbusplus::bus::match_t>(
        listener, ruleFor("Ping"),
        [&pings](sdbusplus::message_t&) { ++pings; });
    emit("Ping", "first");
    ASSERT_TRUE(pumpUntil([&pings]() { return pings == 1; }));

    // The old match has to go before the second Ping is sent, and the marker has to be installed
    // before the Pong, or the wait below would time out.
    match.reset();
    sdbusplus::bus::match_t marker(
        listener, ruleFor("Pong"),
        [&pongs](sdbusplus::message_t&) { ++pongs; });
    // Signals from one sender arrive in order: once the Pong is in, a
    // Ping still matched would have arrived before it.
    emit("Ping", "second");
    emit("Pong", "marker");
    ASSERT_TRUE(pumpUntil([&pongs]() { return pongs == 1; }));
    EXPECT_EQ(pings, 1);
}

TEST_F(MatchTest, MovedMatchStaysInstalled)
{
    int pings = 0;
    sdbusplus::bus::match_t original(
        listener, ruleFor("Ping"),
        [&pings](sdbusplus::message_t&) { ++pings; });
    // The callback must still be reachable through the new object, although it was registered
    // while the match lived in the old one.
    sdbusplus::bus::match_t moved = std::move(original);
    emit("Ping", "x");
    ASSERT_TRUE(pumpUntil([&pings]() { return pings == 1; }));
}

TEST_F(MatchTest, RulesOfTheSoftwareWatch)
{
    EXPECT_EQ(rules::interfacesAdded("/xyz/openbmc_project/software"),
              "type='signal',interface='org.freedesktop.DBus.ObjectManager',"
              "member='InterfacesAdded',path='/xyz/openbmc_project/software',");
    EXPECT_EQ(rules::propertiesChanged("/p", "xyz.I"),
              "type='signal',member='PropertiesChanged',path='/p',"
              "interface='org.freedesktop.DBus.Properties',arg0='xyz.I',");
}

using MatchDeathTest = MatchTest;

// The statement runs in a child process, which passes if it dies with the exception's text on
// stderr. It opens its own bus because sd-bus refuses to use a connection inherited across a fork,
// and that bus receives the signal it sends itself.
TEST_F(MatchDeathTest, ExceptionFromCallbackTerminates)
{
    EXPECT_DEATH(
        {
            auto own = sdbusplus::bus::new_system();
            sdbusplus::bus::match_t match(
                own, ruleFor("Ping"), [](sdbusplus::message_t&) {
                    throw std::runtime_error("escaped the callback");
                });
            auto m = own.new_signal("/org/example/obj", iface, "Ping");
            m.append("boom");
            m.signal_send();
            for (int i = 0; i < 500; ++i)
            {
                while (own.process_discard())
                {}
                // With 500 rounds of at most 20 ms the child waits about 10 s. If no callback ends
                // it by then, the statement returns and the death test fails.
                own.wait(20000);
            }
        },
        "escaped the callback");
}

} // namespace
