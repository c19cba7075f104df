/*
 * Exercises the bus wrapper over real connections: calls and their failures, time-outs, name
 * ownership, and who closes the underlying sd_bus. Tests that need a second party build a Peer,
 * which answers on its own connection and thread, so the test thread can block in a call while the
 * worker produces the reply. The Peer's handlers give a success, a named error or no reply at all.
 * Failures are read back from the thrown SdBusError by name, description, errno or text.
 */
#include "private_bus.hpp"

#include <sdbusplus/bus.hpp>
#include <sdbusplus/exception.hpp>
#include <sdbusplus/message.hpp>
#include <sdbusplus/server/interface.hpp>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using sdbusplus::exception::SdBusError;

constexpr const char* peerName = "org.example.Peer";
constexpr const char* peerPath = "/org/example/peer";
constexpr const char* peerIface = "org.example.Peer";

// The text read from the message is borrowed from it, so it is used only while the message is
// alive and is not freed here. A negative return makes sd-bus answer the caller with an error.
int echo(sd_bus_message* m, void* /*userdata*/, sd_bus_error* /*error*/)
{
    const char* text = nullptr;
    int r = sd_bus_message_read(m, "s", &text);
    if (r < 0)
    {
        return r;
    }
    return sd_bus_reply_method_return(m, "s", text);
}

// sd_bus_error_set fills the error and returns a negative errno; returning that makes sd-bus send
// this name and message as the error reply.
int fail(sd_bus_message* /*m*/, void* /*userdata*/, sd_bus_error* error)
{
    return sd_bus_error_set(error, "org.example.Error.Denied", "no access");
}

int silent(sd_bus_message* /*m*/, void* /*userdata*/, sd_bus_error* /*error*/)
{
    // Never answers: the caller's time-out ends the call.
    return 1;
}

const sd_bus_vtable peerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Echo", "s", "s", echo, 0),
    SD_BUS_METHOD("Fail", "", "", fail, 0),
    SD_BUS_METHOD("Silent", "", "", silent, 0),
    SD_BUS_VTABLE_END,
};

/** A service on its own connection, processed on its own thread. */
class Peer
{
  public:
    // The name is requested before the worker starts, so a test can call the peer as soon as the
    // constructor returns. It also means the connection is used by one thread at a time: first
    // this one, then the worker.
    Peer() :
        bus(sdbusplus::bus::new_system()),
        served(bus, peerPath, peerIface, peerVtable, nullptr)
    {
        bus.request_name(peerName);
        worker = std::thread([this]() { run(); });
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer()
    {
        // The flag must be set before the join, or the worker would loop for ever. The worker sees
        // it after its current wait, about 20 ms at most when idle, and the join keeps the bus
        // alive until the thread has left it.
        stopping = true;
        worker.join();
    }

  private:
    void run()
    {
        while (!stopping)
        {
            // Messages already queued are drained first, because one wake-up can bring in several.
            while (bus.process_discard())
            {}
            // The limit is in microseconds, so an idle worker looks at the stop flag again every
            // 20 ms.
            bus.wait(20000);
        }
    }

    // Declared before the interface so that it is destroyed after it: the vtable registration
    // needs a live bus.
    sdbusplus::bus_t bus;
    sdbusplus::server::interface::interface served;
    std::atomic<bool> stopping = false;
    std::thread worker;
};

class BusTest : public sdbusplus::test::PrivateBusTest
{
  protected:
    sdbusplus::bus_t bus = sdbusplus::bus::new_system();
};

TEST_F(BusTest, CallReturnsTheReply)
{
    auto m =
        bus.new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "GetNameOwner");
    m.append("org.freedesktop.DBus");
    auto reply = bus.call(m);
    std::string owner;
    reply.read(owner);
    EXPECT_EQ(owner, "org.freedesktop.DBus");
}

TEST_F(BusTest, CallToPeerRoundTrips)
{
    Peer peer;
    auto m = bus.new_method_call(peerName, peerPath, peerIface, "Echo");
    m.append(std::string("hello"));
    auto reply = bus.call(m);
    EXPECT_EQ(reply.unpack<std::string>(), "hello");

    // The second call goes through call_noreply, which hands back no reply but must still succeed.
    auto again = bus.new_method_call(peerName, peerPath, peerIface, "Echo");
    again.append("x");
    EXPECT_NO_THROW(bus.call_noreply(again));
}

// Runs three failures through both call and call_noreply: one raised by the daemon, one by the
// handler and one by sd-bus itself. Each must throw with the same name and the same text layout.
TEST_F(BusTest, CallFailuresCarryNameAndMessage)
{
    Peer peer;
    struct Case
    {
        const char* service;
        const char* member;
        const char* errorName;
        const char* description; // nullptr: sd-bus' or the daemon's text
    };
    const Case cases[] = {
        {"org.example.Absent", "Echo",
         "org.freedesktop.DBus.Error.ServiceUnknown", nullptr},
        {peerName, "Fail", "org.example.Error.Denied", "no access"},
        {peerName, "NoSuchMethod", "org.freedesktop.DBus.Error.UnknownMethod",
         nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.errorName);
        auto m = bus.new_method_call(c.service, peerPath, peerIface, c.member);
        // Echo is the one method here that declares a string argument. An argument appended for
        // Fail would be refused for its signature before the handler ran, and a different error
        // would come back.
        if (std::string(c.member) == "Echo")
        {
            m.append("x");
        }
        // The same message object is sent twice, first with call and then with call_noreply.
        for (bool noReply : {false, true})
        {
            try
            {
                if (noReply)
                {
                    bus.call_noreply(m);
                }
                else
                {
                    bus.call(m);
                }
                ADD_FAILURE() << "call did not throw";
            }
            catch (const SdBusError& e)
            {
                EXPECT_STREQ(e.name(), c.errorName);
                // The text is built as prefix, name, description. For Fail that gives
                // "sd_bus_call: org.example.Error.Denied: no access".
                std::string expected =
                    std::string("sd_bus_call: ") + c.errorName + ": ";
                if (c.description != nullptr)
                {
                    EXPECT_STREQ(e.description(), c.description);
                    expected += c.description;
                    EXPECT_EQ(std::string(e.what()), expected);
                }
                else
                {
                    // rfind with start position 0 can only match at the beginning, so this is a
                    // prefix test. The daemon's or sd-bus' own wording follows and is left open.
                    EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0U)
                        << e.what();
                }
            }
        }
    }
}

TEST_F(BusTest, CallTimesOut)
{
    Peer peer;
    struct Case
    {
        const char* envTimeout; // SYSTEMD_BUS_TIMEOUT, seconds
        uint64_t timeoutUs;     // 0: sd-bus' default
    };
    const Case cases[] = {
        {"1", 0},
        {nullptr, 300000},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.timeoutUs);
        // Declared outside the if so that the setting lasts until the end of this pass, beyond the
        // call that depends on it.
        std::optional<sdbusplus::test::ScopedEnv> env;
        if (c.envTimeout != nullptr)
        {
            env.emplace("SYSTEMD_BUS_TIMEOUT", c.envTimeout);
        }
        // sd-bus reads the variable when a connection makes its first call.
        auto caller = sdbusplus::bus::new_system();
        auto m =
            caller.new_method_call(peerName, peerPath, peerIface, "Silent");
        try
        {
            // The first case passes 0 and relies on the one second from the environment; the
            // second passes 300000 microseconds, 0.3 s, with no variable set by this test.
            caller.call(m, c.timeoutUs);
            ADD_FAILURE() << "call did not time out";
        }
        catch (const SdBusError& e)
        {
            EXPECT_EQ(e.get_errno(), ETIMEDOUT) << e.what();
        }
    }
}

TEST_F(BusTest, NewSystemClosesOnDestruction)
{
    sd_bus* raw = nullptr;
    {
        auto privateBus = sdbusplus::bus::new_system();
        // The extra reference keeps the object valid after the wrapper is gone, so its state can
        // still be asked. Closed rather than merely released is what the later check tells apart.
        raw = sd_bus_ref(privateBus.get());
        EXPECT_GT(sd_bus_is_open(raw), 0);
    }
    EXPECT_EQ(sd_bus_is_open(raw), 0);
    sd_bus_unref(raw);
}

TEST_F(BusTest, NewDefaultOnlyDropsItsReference)
{
    sd_bus* shared = nullptr;
    // sd_bus_default returns a reference to the calling thread's shared connection, which this
    // test owns and gives back at the end.
    ASSERT_GE(sd_bus_default(&shared), 0);
    {
        auto wrapped = sdbusplus::bus::new_default();
        EXPECT_EQ(wrapped.get(), shared);
    }
    EXPECT_GT(sd_bus_is_open(shared), 0);
    sdbusplus::bus_t again(shared);
    auto m =
        again.new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "GetId");
    EXPECT_NO_THROW(again.call(m));
    sd_bus_unref(shared);
}

TEST_F(BusTest, RequestNameAndUniqueName)
{
    // Unique names are given out by the daemon and start with a colon, as in ":1.42".
    EXPECT_EQ(bus.get_unique_name().rfind(':', 0), 0U);
    EXPECT_NO_THROW(bus.request_name("org.example.Owned"));

    auto other = sdbusplus::bus::new_system();
    EXPECT_NE(other.get_unique_name(), bus.get_unique_name());
    try
    {
        other.request_name("org.example.Owned");
        ADD_FAILURE() << "second owner accepted";
    }
    catch (const SdBusError& e)
    {
        // A name that already has an owner is refused with EEXIST, since the request neither
        // replaces the owner nor waits in a queue.
        EXPECT_EQ(e.get_errno(), EEXIST);
        EXPECT_EQ(std::string(e.what()).rfind("sd_bus_request_name: ", 0), 0U);
    }
}

TEST_F(BusTest, MoveKeepsTheConnection)
{
    sd_bus* raw = bus.get();
    sdbusplus::bus_t moved = std::move(bus);
    EXPECT_EQ(moved.get(), raw);
    // Reading the moved-from wrapper is deliberate: a null pointer shows that one wrapper alone
    // now holds the connection.
    EXPECT_EQ(bus.get(), nullptr);
    EXPECT_EQ(moved.get_unique_name().rfind(':', 0), 0U);
}

} // namespace
