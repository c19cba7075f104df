/*
 * Checks that an asio connection lets an io_context drive an sd_bus: incoming calls, replies and
 * sd-bus' own time-outs. The tests open a raw bus, wrap it, and run the io_context either by
 * pumping it in turn with the client or while a second thread blocks in a call. A counter passed
 * as userdata shows how often the served method ran. The remaining tests destroy connections and
 * check that the bus stays open, which makes reference ownership of the raw pointer the thing to
 * watch.
 */
#include "async_helpers.hpp"
#include "private_bus.hpp"

#include <fcntl.h>

#include <boost/asio/io_context.hpp>
#include <sdbusplus/asio/connection.hpp>
#include <sdbusplus/bus.hpp>
#include <sdbusplus/message.hpp>
#include <sdbusplus/server/interface.hpp>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace
{

constexpr const char* objPath = "/org/example/counter";
constexpr const char* ifaceName = "org.example.Counter";

// The userdata is the int given to the interface, so that int must outlive the registration. The
// new value is both stored and returned: the first call answers 1.
int increment(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/)
{
    auto* count = static_cast<int*>(userdata);
    ++*count;
    return sd_bus_reply_method_return(m, "i", *count);
}

const sd_bus_vtable counterVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Increment", "", "i", increment, 0),
    SD_BUS_VTABLE_END,
};

// The caller owns the returned reference and must release it or hand it on.
sd_bus* openSystem()
{
    sd_bus* raw = nullptr;
    if (sd_bus_open_system(&raw) < 0)
    {
        throw std::runtime_error("sd_bus_open_system failed");
    }
    return raw;
}

class ConnectionTest : public sdbusplus::test::PrivateBusTest
{
  protected:
    boost::asio::io_context io;
    sdbusplus::bus_t client = sdbusplus::bus::new_system();
};

TEST_F(ConnectionTest, IoContextDispatchesIncomingCalls)
{
    sd_bus* raw = openSystem();
    auto conn = std::make_shared<sdbusplus::asio::connection>(io, raw);
    // Drops the reference from openSystem straight away; the connection stays usable because it
    // holds one of its own.
    sd_bus_unref(raw);
    EXPECT_EQ(&conn->get_io_context(), &io);

    int count = 0;
    sdbusplus::server::interface::interface served(*conn, objPath, ifaceName,
                                                   counterVtable, &count);
    std::string name = conn->get_unique_name();

    // Only the io_context processes the served connection here.
    for (int expected = 1; expected <= 3; ++expected)
    {
        auto m = client.new_method_call(name.c_str(), objPath, ifaceName,
                                        "Increment");
        auto reply = sdbusplus::test::callPumping(io, client, m);
        ASSERT_TRUE(reply);
        // callPumping returns a method error as a message instead of throwing, so it has to be
        // ruled out before the number is unpacked.
        ASSERT_FALSE(reply.is_method_error());
        EXPECT_EQ(reply.unpack<int32_t>(), expected);
    }
    EXPECT_EQ(count, 3);
}

TEST_F(ConnectionTest, RunForServesABlockingClientThread)
{
    sd_bus* raw = openSystem();
    sdbusplus::asio::connection conn(io, raw);
    sd_bus_unref(raw);
    int count = 0;
    sdbusplus::server::interface::interface served(conn, objPath, ifaceName,
                                                   counterVtable, &count);
    std::string name = conn.get_unique_name();

    int32_t answer = 0;
    // While this thread runs it is the sole user of the client, and the main thread the sole user
    // of the served connection. Stopping the io_context is allowed from another thread and ends
    // run_for as soon as the answer is in.
    std::thread caller([&name, &answer, this]() {
        auto m = client.new_method_call(name.c_str(), objPath, ifaceName,
                                        "Increment");
        answer = client.call(m).unpack<int32_t>();
        io.stop();
    });
    // Ten seconds is the upper bound for a call that gets no answer, not the usual duration.
    io.run_for(std::chrono::seconds(10));
    // The join must come before the answer is read, as it orders the caller's write before that
    // read.
    caller.join();
    EXPECT_EQ(answer, 1);
}

TEST_F(ConnectionTest, SdBusTimeoutsFireFromTheIoContext)
{
    // A name owned by a connection that never reads: no reply will come.
    auto deaf = sdbusplus::bus::new_system();
    deaf.request_name("org.example.Deaf");

    sd_bus* raw = openSystem();
    sdbusplus::asio::connection conn(io, raw);
    sd_bus_unref(raw);

    auto m = conn.new_method_call("org.example.Deaf", "/", "org.example.Deaf",
                                  "Anything");
    struct State
    {
        int error = 0;
        bool done = false;
        boost::asio::io_context* io;
    } state{0, false, &io};
    auto onReply = [](sd_bus_message* reply, void* userdata,
                      sd_bus_error* /*error*/) -> int {
        auto* s = static_cast<State*>(userdata);
        // sd-bus reports an expired call by passing the callback an error message in place of a
        // reply, so the errno is taken from that message.
        s->error = sd_bus_message_get_errno(reply);
        s->done = true;
        s->io->stop();
        return 0;
    };
    sd_bus_slot* slot = nullptr;
    // The time-out is 200000 microseconds, 0.2 s. It is far below the 10 s of run_for, so the
    // callback should stop the loop long before that.
    ASSERT_GE(
        sd_bus_call_async(conn.get(), &slot, m.get(), onReply, &state, 200000),
        0);
    io.run_for(std::chrono::seconds(10));
    // Released after the loop: dropping the slot earlier would cancel the pending call. It also
    // ends any use of the state on this stack frame.
    sd_bus_slot_unref(slot);
    ASSERT_TRUE(state.done);
    EXPECT_EQ(state.error, ETIMEDOUT);
}

TEST_F(ConnectionTest, DestructionLeavesTheBusOpen)
{
    sd_bus* raw = openSystem();
    {
        sdbusplus::asio::connection conn(io, raw);
        io.poll();
    }
    // Handlers cancelled by the destruction are still queued in the io_context; running them now
    // shows that they cope with the connection being gone.
    io.poll();
    int fd = sd_bus_get_fd(raw);
    ASSERT_GE(fd, 0);
    // F_GETFD fails on a closed descriptor, so this checks that the descriptor, which belongs to
    // sd-bus, was not closed along with the connection.
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    EXPECT_GT(sd_bus_is_open(raw), 0);

    // The false_type tag makes the wrapper take over the reference from openSystem without adding
    // one, so no unref follows.
    sdbusplus::bus_t stillUsable(raw, std::false_type{});
    auto m = stillUsable.new_method_call("org.freedesktop.DBus",
                                         "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", "GetId");
    EXPECT_NO_THROW(stillUsable.call(m));
}

TEST_F(ConnectionTest, TwoConnectionsShareOneBusAndIoContext)
{
    sd_bus* raw = openSystem();
    int count = 0;
    {
        auto first = std::make_shared<sdbusplus::asio::connection>(io, raw);
        auto second = std::make_shared<sdbusplus::asio::connection>(io, raw);
        sdbusplus::server::interface::interface served(
            *second, objPath, ifaceName, counterVtable, &count);
        // Both connections wrap the same bus and so share one unique name. The count of 1 below
        // shows that the call was handled once, not once for each connection.
        auto m = client.new_method_call(second->get_unique_name().c_str(),
                                        objPath, ifaceName, "Increment");
        auto reply = sdbusplus::test::callPumping(io, client, m);
        ASSERT_TRUE(reply);
        EXPECT_FALSE(reply.is_method_error());
    }
    io.poll();
    EXPECT_EQ(count, 1);
    EXPECT_GT(sd_bus_is_open(raw), 0);
    // The test kept its own reference throughout, so it closes and releases the bus here, after
    // both connections are gone.
    sd_bus_flush_close_unref(raw);
}

} // namespace
