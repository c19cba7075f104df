// The shared connection of the D-Bus operations against a private
// dbus-daemon of the test's own, stopped and started again under it.
#include "operation_bus.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <sdbusplus/exception.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace
{

using tarvex::ipmi::operationBus;
using namespace std::chrono_literals;

// One dbus-daemon at a fixed socket path, ended by its pid.
class BusDaemon
{
  public:
    explicit BusDaemon(const std::filesystem::path& socket) : socket(socket)
    {
        std::filesystem::remove(socket);
        const std::string address = "--address=unix:path=" + socket.string();
        pid = fork();
        if (pid == 0)
        {
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork",
                   "--nopidfile", address.c_str(), nullptr);
            _exit(127);
        }
        for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i)
        {
            std::this_thread::sleep_for(10ms);
        }
    }
    BusDaemon(const BusDaemon&) = delete;
    BusDaemon& operator=(const BusDaemon&) = delete;
    ~BusDaemon()
    {
        if (pid > 0)
        {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }

  private:
    std::filesystem::path socket;
    pid_t pid = -1;
};

class SharedOperationBus : public ::testing::Test
{
  protected:
    std::filesystem::path dir;
    std::filesystem::path socket;

    void SetUp() override
    {
        char pattern[] = "/tmp/operation-bus-XXXXXX";
        dir = mkdtemp(pattern);
        socket = dir / "bus";
        setenv("DBUS_SYSTEM_BUS_ADDRESS",
               ("unix:path=" + socket.string()).c_str(), 1);
    }

    void TearDown() override
    {
        std::filesystem::remove_all(dir);
    }

    // One operation: the bus daemon's own GetId on the operation's
    // connection. None when the call fails; the connection's unique name
    // otherwise.
    static std::optional<std::string> operation()
    {
        auto bus = operationBus();
        try
        {
            auto call = bus.new_method_call("org.freedesktop.DBus",
                                            "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "GetId");
            bus.call(call, 2s);
            return bus.get_unique_name();
        }
        catch (const std::exception&)
        {
            return std::nullopt;
        }
    }
};

TEST_F(SharedOperationBus, OperationsShareOneConnection)
{
    BusDaemon daemon(socket);
    const auto first = operation();
    ASSERT_TRUE(first);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(operation(), first);
    }
}

TEST_F(SharedOperationBus, TheFirstOperationAfterABusRestartSucceeds)
{
    std::optional<std::string> before;
    {
        BusDaemon daemon(socket);
        before = operation();
        ASSERT_TRUE(before);
    }
    BusDaemon restarted(socket);
    const auto after = operation();
    ASSERT_TRUE(after) << "the operation ran on the closed connection";
    // A unique name of the new daemon's (both start counting at :1.0, so
    // the test's own connections are the only ones; equal names would be a
    // coincidence of the numbering, not the old connection).
    EXPECT_EQ(operation(), after);
}

TEST_F(SharedOperationBus, NoBusFailsEachOperationUntilOneIsThere)
{
    {
        BusDaemon daemon(socket);
        ASSERT_TRUE(operation());
    }
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(operation());
    EXPECT_FALSE(operation());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s)
        << "a missing bus must fail at once, not wait for a reply";
    BusDaemon back(socket);
    EXPECT_TRUE(operation());
}

TEST_F(SharedOperationBus, AReplyAfterItsTimeOutIsNotLeftQueued)
{
    BusDaemon daemon(socket);
    sd_bus* server = nullptr;
    ASSERT_GE(sd_bus_open_system(&server), 0);
    const char* serverName = nullptr;
    ASSERT_GE(sd_bus_get_unique_name(server, &serverName), 0);

    {
        auto bus = operationBus();
        auto call =
            bus.new_method_call(serverName, "/", "org.example.Slow", "Answer");
        EXPECT_THROW(bus.call(call, 100ms), sdbusplus::exception_t);
    }
    // The server answers only now, after the caller gave up.
    bool answered = false;
    for (int i = 0; i < 100 && !answered; ++i)
    {
        sd_bus_message* message = nullptr;
        if (sd_bus_process(server, &message) > 0 && message != nullptr)
        {
            if (sd_bus_message_is_method_call(message, nullptr, "Answer") > 0)
            {
                sd_bus_reply_method_return(message, "");
                answered = true;
            }
            sd_bus_message_unref(message);
        }
        else
        {
            sd_bus_wait(server, 20000);
        }
    }
    ASSERT_TRUE(answered);
    sd_bus_flush(server);
    std::this_thread::sleep_for(50ms);

    for (int i = 0; i < 3; ++i)
    {
        auto bus = operationBus();
        auto call =
            bus.new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "GetId");
        auto reply = bus.call(call, 2s);
        uint64_t queued = 0;
        ASSERT_GE(sd_bus_get_n_queued_read(sd_bus_message_get_bus(reply.get()),
                                           &queued),
                  0);
        EXPECT_EQ(queued, 0U) << "operation " << i;
    }
    sd_bus_flush_close_unref(server);
}

} // namespace
